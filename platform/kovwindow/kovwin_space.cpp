// The simulated register space: port and window access, the PCI
// configuration ports, the backplane's interrupt registers, the cards.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kovwin_aocard.h"
#include "kovwin_state.h"

namespace kovwin::detail {
namespace {

constexpr uint32_t kPciAddressPort = 0xCF8, kPciDataPort = 0xCFC;
constexpr uint32_t kMaskRegisters[] = {0x7008, 0x700A, 0x700C};
constexpr uint32_t kAcknowledgeRegisters[] = {0x7009, 0x700B, 0x700D};
constexpr uint32_t kCommonEnable = 0x7022;
// Fresh stores the seven in the low half of the first byte (0x07) and the high half of the second
// (0x70).
constexpr uint32_t kSlotCountPort = 0x7023, kSlotCountMapped = 0x7065;
constexpr size_t kWriteLogSize = 65536;

Platform* Fresh() {
  auto* p = new Platform;
  // The setting is read again on each Reset, so a changed environment takes effect there.
  p->device_record = DeviceRecordOf(sim::ConfiguredPlatform());
  p->space[kSlotCountPort] = 0x07;
  p->space[kSlotCountMapped] = 0x70;
  return p;
}

AoCard* CardAt(Platform& p, uint32_t offset, uint32_t* reg) {
  if (offset < kSlotWindow) return nullptr;
  // Offset 14347 is 8192 + 3 x 2048 + 11: slot 3, register 11. `reg` is set only when that slot
  // holds a card.
  const uint32_t slot = (offset - kSlotWindow) / kSlotStride;
  const auto it = p.cards.find(slot);
  if (it == p.cards.end()) return nullptr;
  *reg = (offset - kSlotWindow) % kSlotStride;
  return it->second.get();
}

bool IsAcknowledge(uint32_t offset) {
  for (uint32_t r : kAcknowledgeRegisters)
    if (r == offset) return true;
  return false;
}

}  // namespace

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// Waited on with Lock(); signalled when an acknowledge register is written.
std::condition_variable& Changed() {
  static std::condition_variable changed;
  return changed;
}

Platform& State() {
  static Platform* platform = Fresh();  // kept to the end: library threads may still reach it
  return *platform;
}

// The single read path for ports and the register window; the caller holds Lock(). The order of
// the tests decides who owns an offset: PCI ports, then cards, then plain bytes.
uint8_t ReadByte(Platform& p, uint32_t offset) {
  ++p.accesses;
  offset %= sim::kRegisterSpaceSize;
  if (offset >= kPciAddressPort && offset < kPciAddressPort + 4)
    return static_cast<uint8_t>(p.pci_address >> (8 * (offset - kPciAddressPort)));
  if (offset >= kPciDataPort && offset < kPciDataPort + 4) {
    // The low two bits are dropped to find the dword. find() keeps a read of an unset address from
    // creating an entry.
    const auto it = p.pci.find(p.pci_address & ~3u);
    return it == p.pci.end() ? 0 : static_cast<uint8_t>(it->second >> (8 * (offset - kPciDataPort)));
  }
  uint32_t reg = 0;
  if (AoCard* card = CardAt(p, offset, &reg)) return card->Read(reg);
  return p.space[offset];
}

// Counterpart of ReadByte with the same order of owners. Bytes for the PCI ports and for cards are
// logged but do not reach the plain space.
void WriteByte(Platform& p, uint32_t offset, uint8_t value) {
  ++p.accesses;
  offset %= sim::kRegisterSpaceSize;
  // Dropping the oldest entry first holds the log at 65536. Offsets are logged after the wrap to
  // the size of the space.
  if (p.writes.size() == kWriteLogSize) p.writes.pop_front();
  p.writes.push_back({offset, value});
  if (offset >= kPciAddressPort && offset < kPciAddressPort + 4) {
    const uint32_t shift = 8 * (offset - kPciAddressPort);
    // Replaces one byte of the latch: with 0x80000000 in it, writing 0x48 to port 0xCF9 gives
    // 0x80004800.
    p.pci_address = (p.pci_address & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
    return;
  }
  if (offset >= kPciDataPort && offset < kPciDataPort + 4) {
    const uint32_t shift = 8 * (offset - kPciDataPort);
    // An address written for the first time starts from 0, and a partial write keeps the other
    // bytes of the dword.
    uint32_t& dword = p.pci[p.pci_address & ~3u];
    dword = (dword & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
    return;
  }
  uint32_t reg = 0;
  if (AoCard* card = CardAt(p, offset, &reg)) {
    card->Write(p, reg, value);
    return;
  }
  p.space[offset] = value;
  if (IsAcknowledge(offset)) {
    // The value is a bit mask: 0x05 counts one acknowledge each for slots 0 and 2.
    for (uint32_t slot = 0; slot < 8; ++slot)
      if (value & (1u << slot)) ++p.acknowledges[slot];
    // Wakes all waiters because they may watch different slots; each one checks its own count
    // again.
    Changed().notify_all();
  }
}

// Needs the slot's bit in at least one mask register and in the common enable. The registers hold
// eight bits, so slots above 7 cannot interrupt. Slot 2 tests bit 0x04 and sets "KOV_EVENT_SLOT2".
bool RaiseInterrupt(Platform& p, uint32_t slot) {
  if (slot > 7) return false;
  const uint8_t bit = static_cast<uint8_t>(1u << slot);
  bool masked_in = false;
  for (uint32_t r : kMaskRegisters) masked_in = masked_in || (p.space[r] & bit) != 0;
  if (!masked_in || (p.space[kCommonEnable] & bit) == 0) return false;
  char name[32];
  std::snprintf(name, sizeof name, "KOV_EVENT_SLOT%u", slot);
  // Takes the event lock while the platform's lock is held. Code holding the event lock must
  // therefore not ask for the platform's lock, or the two can deadlock.
  return SetEventByName(name);
}

}  // namespace kovwin::detail

namespace kovwin {

using detail::Lock;
using detail::State;

namespace {

template <int Bytes>
uint32_t PortIn(uint16_t port) {
  // Held for the whole transfer, so no other thread's access falls between the bytes of a wide
  // read.
  std::lock_guard guard(Lock());
  uint32_t value = 0;
  // The port number wraps at 16 bits: a two-byte read at 0xFFFF takes its second byte from port 0.
  for (int i = 0; i < Bytes; ++i)
    value |= static_cast<uint32_t>(detail::ReadByte(State(), static_cast<uint16_t>(port + i))) << (8 * i);
  return value;
}

template <int Bytes>
void PortOut(uint16_t port, uint32_t value) {
  std::lock_guard guard(Lock());
  // Ascending order matters for devices: a 32-bit write at a card's register 0 fills registers 1
  // and 2 before register 3 launches the command.
  for (int i = 0; i < Bytes; ++i)
    detail::WriteByte(State(), static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

// What a window address reaches: the register space, SRAM or nothing.
enum class Target { None, Registers, Sram };
Target Locate(const detail::Platform& p, uint32_t address, uint32_t* offset) {
  // The unsigned subtraction covers both ends of the window: 0x3FFFFFFF minus the base wraps to
  // 0xFFFFFFFF and fails the comparison.
  if (p.register_window_mapped && address - sim::kRegisterWindowBase < sim::kRegisterSpaceSize) {
    *offset = address - sim::kRegisterWindowBase;
    return Target::Registers;
  }
  if (p.sram_window_mapped && address - sim::kSramWindowBase < sim::kSramSize) {
    *offset = address - sim::kSramWindowBase;
    return Target::Sram;
  }
  return Target::None;
}

uint8_t MemRead(detail::Platform& p, uint32_t address) {
  uint32_t offset = 0;
  switch (Locate(p, address, &offset)) {
    case Target::Registers: return detail::ReadByte(p, offset);
    // SRAM is plain memory: its accesses are neither counted nor logged.
    case Target::Sram: return p.sram[offset];
    case Target::None: break;
  }
  return 0xFF;
}

void MemWrite(detail::Platform& p, uint32_t address, uint8_t value) {
  uint32_t offset = 0;
  switch (Locate(p, address, &offset)) {
    // Goes through WriteByte, so cards, PCI ports and the log treat a window write like a port
    // write.
    case Target::Registers: detail::WriteByte(p, offset, value); break;
    case Target::Sram: p.sram[offset] = value; break;
    case Target::None: break;
  }
}

}  // namespace

uint8_t PortIn8(uint16_t port) { return static_cast<uint8_t>(PortIn<1>(port)); }
uint16_t PortIn16(uint16_t port) { return static_cast<uint16_t>(PortIn<2>(port)); }
uint32_t PortIn32(uint16_t port) { return PortIn<4>(port); }
void PortOut8(uint16_t port, uint8_t value) { PortOut<1>(port, value); }
void PortOut16(uint16_t port, uint16_t value) { PortOut<2>(port, value); }
void PortOut32(uint16_t port, uint32_t value) { PortOut<4>(port, value); }

uint8_t MemRead8(uint32_t address) {
  std::lock_guard guard(Lock());
  return MemRead(State(), address);
}

uint16_t MemRead16(uint32_t address) {
  std::lock_guard guard(Lock());
  // Each half is located on its own: at 0x400FFFFF the low byte comes from the last register and
  // the high byte, outside the window, is 0xFF.
  return static_cast<uint16_t>(MemRead(State(), address) | MemRead(State(), address + 1) << 8);
}

void MemWrite8(uint32_t address, uint8_t value) {
  std::lock_guard guard(Lock());
  MemWrite(State(), address, value);
}

void MemWrite16(uint32_t address, uint16_t value) {
  std::lock_guard guard(Lock());
  MemWrite(State(), address, static_cast<uint8_t>(value));
  MemWrite(State(), address + 1, static_cast<uint8_t>(value >> 8));
}

}  // namespace kovwin

namespace kovwin::sim {

using detail::AoCard;

void Reset() {
  std::lock_guard guard(Lock());
  detail::Platform& p = State();
  const bool register_window = p.register_window_mapped, sram_window = p.sram_window_mapped;
  // Destroys the cards, which closes their memory files, before the rest is replaced.
  p.cards.clear();
  // Moves the new state into the existing object, so references from State() stay valid.
  p = std::move(*std::unique_ptr<detail::Platform>(detail::Fresh()));
  // What a process mapped stays mapped.
  p.register_window_mapped = register_window;
  p.sram_window_mapped = sram_window;
}

// Shows the stored byte and counts no access. Within a card's window this is the plain byte
// underneath, not the card's register.
uint8_t Peek(uint32_t offset) {
  std::lock_guard guard(Lock());
  return State().space[offset % kRegisterSpaceSize];
}

void Poke(uint32_t offset, uint8_t value) {
  std::lock_guard guard(Lock());
  // Poking an acknowledge register counts nothing and wakes nobody. Poking mask or enable bytes
  // does take effect, because RaiseInterrupt reads them here.
  State().space[offset % kRegisterSpaceSize] = value;
}

uint8_t PeekSram(uint32_t offset) {
  std::lock_guard guard(Lock());
  return State().sram[offset % kSramSize];
}

std::vector<Write> Writes() {
  std::lock_guard guard(Lock());
  return {State().writes.begin(), State().writes.end()};
}

std::vector<uint8_t> WritesTo(uint32_t offset) {
  std::vector<uint8_t> values;
  // Writes() takes the lock and returns a copy; locking here as well would deadlock, since the
  // mutex is not recursive. `offset` is not wrapped, so one beyond the space matches nothing.
  for (const Write& w : Writes())
    if (w.offset == offset) values.push_back(w.value);
  return values;
}

void ClearWrites() {
  std::lock_guard guard(Lock());
  State().writes.clear();
}

uint64_t Accesses() {
  std::lock_guard guard(Lock());
  return State().accesses;
}

void SetPciDword(uint32_t address, uint32_t value) {
  std::lock_guard guard(Lock());
  // Rounds to the same key as the data port, so the value is visible there at once.
  State().pci[address & ~3u] = value;
}

uint32_t PciDword(uint32_t address) {
  std::lock_guard guard(Lock());
  const auto it = State().pci.find(address & ~3u);
  return it == State().pci.end() ? 0 : it->second;
}

bool RaiseSlotInterrupt(uint32_t slot) {
  std::lock_guard guard(Lock());
  return detail::RaiseInterrupt(State(), slot);
}

uint32_t Acknowledges(uint32_t slot) {
  std::lock_guard guard(Lock());
  return State().acknowledges[slot];
}

bool WaitAcknowledges(uint32_t slot, uint32_t count, uint32_t timeout_ms) {
  std::unique_lock guard(Lock());
  // The wait releases the lock, which lets other threads write the acknowledge. `count` is a
  // running total: to await the next one, pass Acknowledges(slot) + 1.
  return detail::Changed().wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return State().acknowledges[slot] >= count; });
}

void InsertAoCard(uint32_t slot, const AoCardSetup& setup) {
  if (slot > detail::kMaxCardSlot) return;
  std::lock_guard guard(Lock());
  State().cards[slot].reset();  // a card's memory file is closed before the next opens it
  // The constructor powers the card up, so its script has run before the call returns. The lock
  // hides the empty entry that exists until then.
  State().cards[slot] = std::make_unique<AoCard>(slot, setup);
}

void RemoveCard(uint32_t slot) {
  std::lock_guard guard(Lock());
  // Destroys the card and closes its file; the slot's offsets then reach the plain bytes again.
  State().cards.erase(slot);
}

namespace {

// Runs `work` on the slot's card under the lock; `otherwise` without a card.
template <class Work, class Result = std::invoke_result_t<Work, AoCard&>>
Result OnCard(uint32_t slot, Work work, Result otherwise = {}) {
  // The result is returned by value, so callers keep no reference into a card that another thread
  // may remove.
  std::lock_guard guard(Lock());
  const auto it = State().cards.find(slot);
  return it == State().cards.end() ? otherwise : work(*it->second);
}

}  // namespace

void PowerCycleCard(uint32_t slot) {
  // The 0 is a dummy: OnCard's default argument needs a result type other than void.
  OnCard(slot, [](AoCard& card) { card.PowerCycle(); return 0; });
}

std::vector<CommandWord> CardCommands(uint32_t slot) {
  return OnCard(slot, [](AoCard& card) { return card.commands; });
}

void ClearCardCommands(uint32_t slot) {
  OnCard(slot, [](AoCard& card) { card.commands.clear(); return 0; });
}

ConverterChannel CardChannel(uint32_t slot, uint32_t channel) {
  // The channel number wraps: 9 reads channel 1.
  return OnCard(slot, [&](AoCard& card) { return card.channels[channel & 7]; });
}

uint8_t CardMemory(uint32_t slot, uint32_t area, uint32_t address) {
  return OnCard(slot, [&](AoCard& card) { return card.Memory(area, address); }, uint8_t{0});
}

void SetCardMemory(uint32_t slot, uint32_t area, uint32_t address, uint8_t value) {
  // Also reaches the card's file. A new script marker at area 0 address 0 acts only at the next
  // power cycle.
  OnCard(slot, [&](AoCard& card) { card.SetMemory(area, address, value); return 0; });
}

uint8_t CardState(uint32_t slot) {
  return OnCard(slot, [](AoCard& card) { return card.state; }, uint8_t{0});
}

void SetCardState(uint32_t slot, uint8_t state) {
  // Cut to the two bits the status register can show.
  OnCard(slot, [&](AoCard& card) { card.state = state & 3; return 0; });
}

uint32_t WatchdogTrips(uint32_t slot) {
  return OnCard(slot, [](AoCard& card) { return card.trips; }, 0u);
}

void AdvanceClockMs(uint32_t milliseconds) {
  std::lock_guard guard(Lock());
  detail::Platform& p = State();
  // Widened before multiplying: in 32 bits the product would overflow from 4294968 ms on.
  p.clock_us += static_cast<uint64_t>(milliseconds) * 1000;
  // A trip disarms its card, so one large step trips each card at most once.
  for (auto& [slot, card] : p.cards) card->Advance(p, p.clock_us);
}

}  // namespace kovwin::sim
