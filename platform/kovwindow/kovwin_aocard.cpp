// The simulated analog-output card: registers, card memory, converters, the
// scripts it runs itself and its module watchdog.
#include "kovwin_aocard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "files/fresh_file.h"
#include "kovwin_state.h"

namespace kovwin::detail {
namespace {

// A command word is collected in registers 1 and 2 and launched by the write to register 3, so 3
// must come last.
constexpr uint32_t kRegId = 0, kRegCommand3 = 1, kRegCommand2 = 2, kRegCommand1 = 3, kRegVariant = 4;
constexpr uint32_t kRegAddress = 5, kRegArea = 6, kRegData = 7, kRegStatus = 11;
constexpr uint32_t kRegWatchdogCount = 15, kRegWatchdogInterrupt = 17, kRegRefresh = 18, kRegFirmware = 19;
constexpr uint8_t kCardId = 5;
constexpr uint8_t kBusy = 0x02;
constexpr uint64_t kWatchdogStepUs = 43200;

// The channel a control (A) or data (D) address names; -1 for none.
int ControlChannel(uint8_t a) { return a >= 0x1C && a < 0x20 ? a - 0x1C : a >= 0x3C && a < 0x40 ? a - 0x3C + 4 : -1; }
// The second group of four continues the numbering: 0x21 gives 0x21 - 0x20 + 4 = channel 5.
int DataChannel(uint8_t d) { return d < 4 ? d : d >= 0x20 && d < 0x24 ? d - 0x20 + 4 : -1; }

}  // namespace

AoCard::AoCard(uint32_t slot, const sim::AoCardSetup& setup) : slot_(slot), setup_(setup) {
  if (!setup_.memory_file.empty()) {
    // Written in place: only a file of its own name, never through a link.
    const int fd = velmora::OpenOwnFile(setup_.memory_file, O_RDWR | O_CREAT, 0666);
    file_ = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    // When fdopen fails the descriptor is still ours to close; the card then runs on memory alone.
    if (fd >= 0 && file_ == nullptr) close(fd);
    // A new or short file is card memory that was never written: zeros.
    if (file_ != nullptr && std::fseek(file_, 0, SEEK_END) == 0) {
      // Pads from the current end to 8192 bytes: a 100-byte file gains 8092 zeros. A failed ftell
      // gives -1 and skips the loop.
      for (long at = std::ftell(file_); at >= 0 && at < static_cast<long>(memory_.size()); ++at) std::fputc(0, file_);
      std::fflush(file_);
    }
  }
  PowerCycle();
}

AoCard::~AoCard() {
  if (file_ != nullptr) std::fclose(file_);
}

void AoCard::SetMemory(uint32_t area, uint32_t address, uint8_t value) {
  // Both parts wrap: area 33, address 256 lands on area 1, address 0, which is byte 256.
  const uint32_t at = (area & 31) * 256 + (address & 255);
  memory_[at] = value;
  if (file_ != nullptr && std::fseek(file_, static_cast<long>(at), SEEK_SET) == 0) {
    std::fputc(value, file_);
    std::fflush(file_);
  }
}

void AoCard::PowerCycle() {
  // The card memory is non-volatile: what lies in its file, or as it was.
  if (file_ != nullptr && std::fseek(file_, 0, SEEK_SET) == 0) {
    const size_t got = std::fread(memory_.data(), 1, memory_.size(), file_);
    std::fill(memory_.begin() + static_cast<long>(got), memory_.end(), 0);
  }
  // The command log and the trip count are left alone, so they span power cycles. The deadline
  // needs no reset because nothing reads it while armed_ is false.
  channels = {};
  armed_ = false;
  busy_left_ = 0;
  registers_ = {};
  const uint8_t marker = Memory(0, 0);
  const uint32_t script = marker == 0x11 ? 1 : marker == 0x22 ? 3 : marker == 0x62 ? 4 : 0;
  if (script == 0) {
    state = 0;
    return;
  }
  RunScript(script);
  // Area 0 address 1 records the script that ran last: 1 for power-on, 2 for a watchdog trip.
  SetMemory(0, 1, 1);
  state = 1;
}

uint8_t AoCard::Read(uint32_t reg) {
  switch (reg) {
    case kRegId: return kCardId;
    case kRegVariant: return setup_.variant;
    case kRegFirmware: return setup_.firmware;
    case kRegData: return Memory(registers_[kRegArea], registers_[kRegAddress]);
    case kRegStatus: {
      uint8_t status = static_cast<uint8_t>((state & 3) << 2);
      if (busy_left_ > 0) {
        // Each status read uses up one busy answer: with busy_reads 2, two reads show busy and the
        // third does not.
        --busy_left_;
        status |= kBusy;
      }
      return status;
    }
    default: return registers_[reg & 2047];
  }
}

void AoCard::Write(Platform& p, uint32_t reg, uint8_t value) {
  // Stored before the switch, so the cases below work on current registers. Identity registers
  // store a write too, but Read never returns it.
  registers_[reg & 2047] = value;
  switch (reg) {
    case kRegCommand3: {
      const sim::CommandWord word{registers_[kRegCommand1], registers_[kRegCommand2], value};
      commands.push_back(word);
      Execute(word);
      busy_left_ = setup_.busy_reads;
      break;
    }
    case kRegData: SetMemory(registers_[kRegArea], registers_[kRegAddress], value); break;
    case kRegRefresh:
      if (value == 0x55) {
        // A refresh also disarms when the count or the enable byte is zero.
        armed_ = registers_[kRegWatchdogCount] != 0 && Memory(0, 2) != 0;
        // Count 10 gives 10 x 43200 us, a deadline 432 ms after this refresh.
        deadline_us_ = p.clock_us + kWatchdogStepUs * registers_[kRegWatchdogCount];
      }
      break;
    default: break;
  }
}

void AoCard::Execute(const sim::CommandWord& word) {
  const auto [a, b, c] = word;
  if (a == 0xFF && b == 0xFF && c == 0xFF) {
    state = 3;  // the no-op wakes the card's memory interface
    return;
  }
  if (b == 0x60) return;  // DC-DC converter on
  // Example: 3D 41 03 switches channel 5 on with range 3; 40 in the middle sets the range and
  // switches it off.
  if (const int k = ControlChannel(a); k >= 0 && (b == 0x40 || b == 0x41)) {
    channels[static_cast<size_t>(k)].range = c & 0x0F;
    channels[static_cast<size_t>(k)].on = b == 0x41;
    return;
  }
  // Here b and c are the code's high and low bytes: 02 12 34 sets channel 2 to 0x1234.
  if (const int k = DataChannel(a); k >= 0) channels[static_cast<size_t>(k)].da = static_cast<uint16_t>(b << 8 | c);
}

void AoCard::RunScript(uint32_t area) {
  for (uint32_t at = 0; at < 256; at += 4) {
    const sim::CommandWord word{Memory(area, at), Memory(area, at + 1), Memory(area, at + 2)};
    // An entry is four bytes and counts only when the last is 0xFF, so zeroed memory runs nothing.
    // Skipped entries do not end the script, and script words do not enter the command log.
    if (Memory(area, at + 3) != 0xFF || (word[0] == 0xFF && word[1] == 0xFF && word[2] == 0xFF)) continue;
    Execute(word);
  }
}

void AoCard::Advance(Platform& p, uint64_t now_us) {
  if (armed_ && now_us >= deadline_us_) Trip(p);
}

void AoCard::Trip(Platform& p) {
  // Disarming first limits a missed refresh to one trip; only a new 0x55 refresh arms it again.
  armed_ = false;
  ++trips;
  RunScript(2);
  SetMemory(0, 1, 2);
  state = 2;
  if (registers_[kRegWatchdogInterrupt] == 2) RaiseInterrupt(p, slot_);
}

}  // namespace kovwin::detail
