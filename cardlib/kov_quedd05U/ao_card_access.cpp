// The analog-output card's registers, command words and card memory, the
// value conversion with calibration, and the library's tables of the slots.
#include <cmath>

#include "ao_card.h"

namespace kovq::ao {
namespace {

// One table per slot for the life of the program, reached through State(), which checks no bounds.
// The conversions below take calibration and firmware version from it; until Init has filled it,
// gains and firmware are 0.
Slot slots[kSlots];

constexpr int kIdleReads = 200;     // status reads after the first while a command runs
constexpr int kWakeCommands = 201;  // no-ops sent while the card memory is not ready
constexpr uint8_t kBusyBit = 0x02, kWritableBit = 0x04;
constexpr uint8_t kCardReady = 3;
constexpr Command kNoOp{0xFF, 0xFF, 0xFF};

struct RangeScale {
  double low, high;  // engineering limits
  double to_code;    // code per unit above the low end (4-20 mA) or zero
  double to_value;   // unit per code
  bool bipolar;      // signed codes
  double origin;     // the value of code 0 for 4-20 mA, else 0
};

// One row per range code. to_code spreads 65536 codes over the span, 65536 / 5 = 13107.2 on range
// 0 and 65536 / 20 = 3276.8 on range 3, and to_value is its reciprocal, so the two must change
// together.
constexpr RangeScale kScales[kRanges] = {
    {0.0, 5.0, 13107.2, 0.0000762939453125, false, 0.0},  {0.0, 10.0, 6553.6, 0.000152587890625, false, 0.0},
    {-5.0, 5.0, 6553.6, 0.000152587890625, true, 0.0},    {-10.0, 10.0, 3276.8, 0.00030517578125, true, 0.0},
    {4.0, 20.0, 4096.0, 0.000244140625, false, 4.0},      {0.0, 20.0, 3276.8, 0.00030517578125, false, 0.0},
};

// Ranges 4 and 5 share converter code 5 from firmware 2 on; firmware 1 takes the range code
// unchanged, and firmware 0 gets 0 for every range.
uint8_t ConverterRange(int32_t slot, int16_t range) {
  const uint16_t firmware = State(slot).firmware;
  if (firmware >= 2) return static_cast<uint8_t>(range == 4 ? 5 : range);
  return firmware == 1 ? static_cast<uint8_t>(range) : 0;
}

uint8_t ControlAddress(int32_t channel) {
  return static_cast<uint8_t>(channel < 4 ? 0x1C + channel : 0x3C + (channel - 4));
}

// The wait is bounded to 201 status reads, so a card that stays busy cannot hang the caller.
void WaitCardIdle(int32_t slot) {
  bool busy = (ReadRegister(slot, kRegStatus) & kBusyBit) != 0;
  for (int i = 0; i < kIdleReads && busy; ++i) busy = (ReadRegister(slot, kRegStatus) & kBusyBit) != 0;
}

// The data register works on the byte selected here, so each memory access must select its own
// area and address first. Only the low 5 bits of the area are used.
void SelectMemory(int32_t slot, uint8_t area, uint8_t address) {
  WriteRegister(slot, kRegMemoryArea, area & 0x1F);
  WriteRegister(slot, kRegMemoryAddress, address);
}

}  // namespace

bool ValidSlot(int32_t slot) { return slot >= 0 && slot < kSlots; }
bool ValidRange(int16_t range) { return range >= 0 && range < kRanges; }
Slot& State(int32_t slot) { return slots[slot]; }

bool LimitChannel(int32_t slot, int32_t* channel) {
  if (*channel < 0) return false;
  const int32_t count = State(slot).channels;
  if (*channel >= count) *channel = count - 1;
  return true;
}

uint8_t ReadRegister(int32_t slot, uint16_t reg) { return Read8(SlotOffset(static_cast<uint8_t>(slot)) + reg); }
void WriteRegister(int32_t slot, uint16_t reg, uint8_t value) {
  Write8(SlotOffset(static_cast<uint8_t>(slot)) + reg, value);
}
uint8_t CardState(int32_t slot) { return (ReadRegister(slot, kRegStatus) >> 2) & 3; }

void SendCardCommand(int32_t slot, Command command) {
  WriteRegister(slot, kRegCommand1, command.first);
  WriteRegister(slot, kRegCommand2, command.second);
  WriteRegister(slot, kRegCommand3, command.third);
  WaitCardIdle(slot);
}

uint8_t ReadMemory(int32_t slot, uint8_t area, uint8_t address) {
  // A read needs both state bits set; no-ops are sent until they are, 201 at the most.
  for (int i = 0; i < kWakeCommands && CardState(slot) != kCardReady; ++i) SendCardCommand(slot, kNoOp);
  SelectMemory(slot, area, address);
  return ReadRegister(slot, kRegMemoryData);
}

void WriteMemory(int32_t slot, uint8_t area, uint8_t address, uint8_t value) {
  // Bit 2 alone is enough for a write, so card states 1 and 3 both pass, where a read waits for 3.
  for (int i = 0; i < kWakeCommands && (ReadRegister(slot, kRegStatus) & kWritableBit) == 0; ++i)
    SendCardCommand(slot, kNoOp);
  SelectMemory(slot, area, address);
  WriteRegister(slot, kRegMemoryData, value);
  // Reading the power-on marker back makes the caller wait for card state 3; the byte itself is
  // dropped.
  if (area == 0 && address == kPowerOnMarker) ReadMemory(slot, 0, kPowerOnMarker);
}

// An entry takes four bytes, the three command words and a closing 0xFF, which is why the script
// addresses of a channel lie 4 apart.
void StoreScriptEntry(int32_t slot, uint8_t area, uint8_t address, Command command) {
  WriteMemory(slot, area, address, command.first);
  WriteMemory(slot, area, static_cast<uint8_t>(address + 1), command.second);
  WriteMemory(slot, area, static_cast<uint8_t>(address + 2), command.third);
  WriteMemory(slot, area, static_cast<uint8_t>(address + 3), 0xFF);
}

namespace {
// Each mode has 30 bytes and each channel 3 of them: mode 3, channel 7 starts at 10 + 90 + 21 =
// 121. Modes 0 to 4 end at 153 at the latest, below the marks that start at 253.
uint8_t RecordAddress(int32_t mode, int32_t channel) { return static_cast<uint8_t>(10 + 30 * mode + 3 * channel); }
}  // namespace

// The record keeps the calibrated converter value, not the code, so turning it back into a code
// needs the slot's gain and offset loaded first.
void StoreOutputRecord(int32_t slot, int32_t channel, int16_t range, uint16_t da, int32_t mode) {
  const uint8_t at = RecordAddress(mode, channel);
  WriteMemory(slot, 0, at, static_cast<uint8_t>(range));
  WriteMemory(slot, 0, static_cast<uint8_t>(at + 1), static_cast<uint8_t>(da >> 8));
  WriteMemory(slot, 0, static_cast<uint8_t>(at + 2), static_cast<uint8_t>(da));
}

// The range comes back as the raw byte, 0 to 255, so a caller must check it before using it as a
// table index, as LoadOutputRecords does.
void ReadOutputRecord(int32_t slot, int32_t mode, int32_t channel, int16_t* range, uint16_t* da) {
  const uint8_t at = RecordAddress(mode, channel);
  *range = ReadMemory(slot, 0, at);
  *da = static_cast<uint16_t>(ReadMemory(slot, 0, static_cast<uint8_t>(at + 1)) << 8 |
                              ReadMemory(slot, 0, static_cast<uint8_t>(at + 2)));
}

// On firmware 2, channel 5 in range 3 gives 0x3D, 0x40, 0x13; its OnCommand gives 0x3D, 0x41,
// 0x53.
Command OffCommand(int32_t slot, int32_t channel, int16_t range) {
  return {ControlAddress(channel), 0x40, static_cast<uint8_t>(0x10 | ConverterRange(slot, range))};
}

// Data addresses lie 0x1C below the control addresses: channel 5 takes its data at 0x21 and its
// control words at 0x3D.
Command DataCommand(int32_t channel, uint16_t da) {
  const auto address = static_cast<uint8_t>(channel < 4 ? channel : 0x20 + (channel - 4));
  return {address, static_cast<uint8_t>(da >> 8), static_cast<uint8_t>(da)};
}

Command OnCommand(int32_t slot, int32_t channel, int16_t range) {
  return {ControlAddress(channel), 0x41, static_cast<uint8_t>(0x50 | ConverterRange(slot, range))};
}

Command DcDcCommand(int32_t group) { return {static_cast<uint8_t>(group == 0 ? 0x1C : 0x3C), 0x60, 0x04}; }

// The two entries fill script addresses 0 to 7, just ahead of OffEntry(0) at 8.
void StoreDcDcEntries(int32_t slot, uint8_t area) {
  StoreScriptEntry(slot, area, 0, DcDcCommand(0));
  StoreScriptEntry(slot, area, 4, DcDcCommand(1));
}

float ClampToRange(int16_t range, float value) {
  if (!ValidRange(range)) return value;
  const RangeScale& s = kScales[range];
  if (std::isnan(value) || value < s.low) return static_cast<float>(s.low);  // NaN has no code: the low end
  return value > s.high ? static_cast<float>(s.high) : value;
}

int16_t ValueToCode(int16_t range, float value) {
  if (!ValidRange(range) || std::isnan(value)) return 0;
  const RangeScale& s = kScales[range];
  // The fraction is cut, not rounded. On range 4, 12 mA gives (12 - 4) * 4096 = 32768, which the
  // unsigned branch returns as the int16_t -32768; CodeToValue reads the same bits as 32768 again.
  const double code = std::trunc((static_cast<double>(value) - s.origin) * s.to_code);
  // The limits matter at full scale: 10 V on range 3 gives 32768, one more than int16_t holds, and
  // becomes 32767.
  if (s.bipolar) return static_cast<int16_t>(std::fmin(std::fmax(code, -32768.0), 32767.0));
  return static_cast<int16_t>(static_cast<uint16_t>(std::fmin(std::fmax(code, 0.0), 65535.0)));
}

uint16_t CodeToDa(int32_t slot, int32_t channel, int16_t range, int16_t code) {
  const Slot& s = State(slot);
  // Bipolar codes are shifted to start at 0, so that one gain formula serves both kinds: code 0 on
  // range 3 becomes 32768.
  const uint32_t u = kScales[range].bipolar ? static_cast<uint32_t>(code + 32768) : static_cast<uint16_t>(code);
  // The gain is a fraction of 65536: a gain of 32768 halves the code, so code 200 on range 0 gives
  // 100, and an offset of 10 makes it 110.
  const uint32_t scaled = (static_cast<uint32_t>(s.gain[channel][range]) * u) >> 16;
  return static_cast<uint16_t>(scaled + static_cast<uint32_t>(static_cast<int32_t>(s.offset[channel][range])));
}

int16_t DaToCode(int32_t slot, int32_t channel, int16_t range, uint16_t da) {
  const Slot& s = State(slot);
  const uint32_t gain = s.gain[channel][range];
  if (gain == 0) return 0;  // an uncalibrated channel has no inverse
  const auto above_offset = static_cast<uint16_t>(da - static_cast<uint16_t>(s.offset[channel][range]));
  // Undoes CodeToDa, rounding to the nearest code: 110 less the offset 10 is 100, and (100 * 65536
  // + 16384) / 32768 gives 200 again. The sum fits 32 bits even for 65535 with the largest gain.
  const auto code = static_cast<uint16_t>((static_cast<uint32_t>(above_offset) * 65536u + gain / 2) / gain);
  return static_cast<int16_t>(kScales[range].bipolar ? code - 32768 : code);
}

float CodeToValue(int16_t range, int16_t code) {
  if (!ValidRange(range)) return 0.0f;
  const RangeScale& s = kScales[range];
  const double n = s.bipolar ? static_cast<double>(code) : static_cast<double>(static_cast<uint16_t>(code));
  return static_cast<float>(n * s.to_value + s.origin);
}

}  // namespace kovq::ao
