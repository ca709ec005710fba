// The analog-output card's exports: register access, output, read-back and
// calibration.
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "ao_card.h"

using namespace kovq::ao;

namespace {

constexpr int32_t kRefused = -1;        // a slot, channel or range the tables do not hold
// Returned by WriteAO and WriteAOHex for a refused write; not to be confused with the slot's
// watchdog status, which is 1 after a trip.
constexpr int32_t kWatchdogTripped = -7;
constexpr int32_t kLibVersion = 0x1101;
constexpr char kLibDate[] = "May 12 2020";

// The module watchdog rule of the two output functions: false when the
// write must be refused; a trip with recover-on-write is reset first.
bool WatchdogLetsWrite(int32_t slot) {
  Slot& s = State(slot);
  if (s.watchdog_status != 1) return true;
  if (!s.recover_on_write) return false;
  // The reset clears the watchdog status, so the second check, when WriteAO goes on to WriteAOHex,
  // passes at once. It also leaves the watchdog's enable byte in card memory at 0.
  kov_quedd05U_ResetModuleWDT(slot);
  return true;
}

// The channel has no upper check here because the callers lower it with LimitChannel; they must do
// so before they index a table with it.
bool ValidOutput(int32_t slot, int32_t channel, int16_t range) {
  return ValidSlot(slot) && channel >= 0 && ValidRange(range);
}

// Calibration record index of a channel and range; false outside the tables.
bool CalibrationIndex(int32_t slot, int32_t channel, int16_t range, uint8_t* index) {
  // Channels past the table are refused, not lowered as for outputs, so a calibration never lands
  // on another channel. The index is 8 * range + channel, 26 for range 3, channel 2, and 47 at the
  // most.
  if (!ValidSlot(slot) || channel < 0 || channel >= kChannels || !ValidRange(range)) return false;
  *index = static_cast<uint8_t>(8 * range + channel);
  return true;
}

// Words lie high byte first. The two reads may run in either order, since each selects its own
// address.
uint16_t ReadWord(int32_t slot, uint8_t area, uint8_t address) {
  return static_cast<uint16_t>(ReadMemory(slot, area, address) << 8 |
                               ReadMemory(slot, area, static_cast<uint8_t>(address + 1)));
}

void WriteWord(int32_t slot, uint8_t area, uint8_t address, uint16_t value) {
  WriteMemory(slot, area, address, static_cast<uint8_t>(value >> 8));
  WriteMemory(slot, area, static_cast<uint8_t>(address + 1), static_cast<uint8_t>(value));
}

// Gains fill the lower half of the area and offsets start at 128: index 26 has its gain at 52 and
// its offset at 180. With null pointers the call still loads the slot's table, which is how Init
// uses it.
int32_t LoadGainOffset(uint8_t area, int32_t slot, int32_t channel, int16_t range, uint16_t* gain, int16_t* offset) {
  uint8_t i = 0;
  if (!CalibrationIndex(slot, channel, range, &i)) return kRefused;
  const uint16_t g = ReadWord(slot, area, static_cast<uint8_t>(2 * i));
  const auto o = static_cast<int16_t>(ReadWord(slot, area, static_cast<uint8_t>(2 * i + 128)));
  if (gain != nullptr) *gain = g;
  if (offset != nullptr) *offset = o;
  // Only the user calibration goes into the slot's table, where CodeToDa and DaToCode find it;
  // reading the factory calibration just reports it.
  if (area == kUserCalibration) {
    State(slot).gain[channel][range] = g;
    State(slot).offset[channel][range] = o;
  }
  return 0;
}

// Writes card memory only. The conversions keep using the old gain and offset until LoadGainOffset
// reads the user area again.
int32_t SaveGainOffset(uint8_t area, int32_t slot, int32_t channel, int16_t range, uint16_t gain, int16_t offset) {
  uint8_t i = 0;
  if (!CalibrationIndex(slot, channel, range, &i)) return kRefused;
  WriteWord(slot, area, static_cast<uint8_t>(2 * i), gain);
  WriteWord(slot, area, static_cast<uint8_t>(2 * i + 128), static_cast<uint16_t>(offset));
  return 0;
}

// A date record has four bytes: year high, year low, month, day. Index 26 starts at 104, and the
// last index, 47, ends at 191, so the byte address cannot overflow.
int32_t LoadDate(uint8_t area, int32_t slot, int32_t channel, int16_t range, uint16_t* year, uint16_t* month,
                 uint16_t* day) {
  uint8_t i = 0;
  if (!CalibrationIndex(slot, channel, range, &i)) return kRefused;
  const auto at = static_cast<uint8_t>(4 * i);
  const uint16_t y = ReadWord(slot, area, at);
  const uint8_t m = ReadMemory(slot, area, static_cast<uint8_t>(at + 2));
  const uint8_t d = ReadMemory(slot, area, static_cast<uint8_t>(at + 3));
  if (year != nullptr) *year = y;
  if (month != nullptr) *month = m;
  if (day != nullptr) *day = d;
  return 0;
}

// The date is stored as given, with no check of month or day.
int32_t SaveDate(uint8_t area, int32_t slot, int32_t channel, int16_t range, uint16_t year, uint8_t month,
                 uint8_t day) {
  uint8_t i = 0;
  if (!CalibrationIndex(slot, channel, range, &i)) return kRefused;
  const auto at = static_cast<uint8_t>(4 * i);
  WriteWord(slot, area, at, year);
  WriteMemory(slot, area, static_cast<uint8_t>(at + 2), month);
  WriteMemory(slot, area, static_cast<uint8_t>(at + 3), day);
  return 0;
}

// One of the read family: the output of a table as range code and code or value.
template <class T>
int32_t ReadOutput(Output (Slot::*table)[kChannels], int32_t slot, int32_t channel, int16_t* range, T* out) {
  // LimitChannel works on this function's own copy of the channel; the caller is not told that 9
  // was read as 7.
  if (!ValidSlot(slot) || !LimitChannel(slot, &channel)) return kRefused;
  const Output& o = (State(slot).*table)[channel];
  if (range != nullptr) *range = o.range;
  if (out != nullptr) {
    // The type of the out pointer decides: float gets the value, int16_t the raw code, which for
    // unipolar ranges must be read as unsigned.
    if constexpr (std::is_same_v<T, float>) {
      *out = o.value;
    } else {
      *out = o.code;
    }
  }
  return 0;
}

// The commands go out in array order, off, data, on, and each waits for the card before the next.
void SendAll(int32_t slot, const Command (&commands)[3]) {
  for (const Command& c : commands) SendCardCommand(slot, c);
}

// Lays the words down in the order SendAll sends them: channel 2 has off at 32, data at 36 and on
// at 40.
void StoreAll(int32_t slot, uint8_t area, int32_t channel, const Command (&commands)[3]) {
  StoreScriptEntry(slot, area, OffEntry(channel), commands[0]);
  StoreScriptEntry(slot, area, DataEntry(channel), commands[1]);
  StoreScriptEntry(slot, area, OnEntry(channel), commands[2]);
}

// A normal output while power-on values follow the output: script areas 3
// and 4 are completed one after the other, each with its marker, so one
// complete copy always exists.
void FollowingOutput(int32_t slot, int32_t channel, int16_t range, uint16_t da, const Command (&commands)[3]) {
  Slot& s = State(slot);
  // With the range unchanged only the data word is needed, and the output is not switched off and
  // on for a new value. Both conditions are needed: last_range belongs to the channel, configured
  // to the whole slot.
  if (s.last_range[channel] == range && s.configured) {
    // A finished call leaves the marker on area 4, so area 3 can be rewritten here while the
    // marker still names a complete copy.
    StoreScriptEntry(slot, kFollowScript3, DataEntry(channel), commands[1]);
    SendCardCommand(slot, commands[1]);
    StoreOutputRecord(slot, channel, range, da, kFollowScript3);
    // Must come after the script entry and the record of area 3 and before the first write to area
    // 4; moved either way, the marker could name a half-written copy after a power loss.
    WriteMemory(slot, 0, kPowerOnMarker, kFollowArea3);
    StoreScriptEntry(slot, kFollowScript4, DataEntry(channel), commands[1]);
    StoreOutputRecord(slot, channel, range, da, kFollowScript4);
    WriteMemory(slot, 0, kPowerOnMarker, kFollowArea4);
    return;
  }
  // A channel's first output or a new range needs all three words, in both script areas as well as
  // on the card.
  StoreAll(slot, kFollowScript3, channel, commands);
  SendAll(slot, commands);
  StoreOutputRecord(slot, channel, range, da, kFollowScript3);
  WriteMemory(slot, 0, kPowerOnMarker, kFollowArea3);
  StoreAll(slot, kFollowScript4, channel, commands);
  StoreOutputRecord(slot, channel, range, da, kFollowScript4);
  WriteMemory(slot, 0, kPowerOnMarker, kFollowArea4);
  // Remembered only after the full sequence, since it lets the next output on this range send the
  // data word alone.
  s.last_range[channel] = range;
  s.configured = true;
}

}  // namespace

uint16_t In(int32_t slot, uint16_t reg) { return ReadRegister(slot, reg); }
// Only the low byte reaches the register: 0x1234 writes 0x34.
void Ou(int32_t slot, uint16_t reg, int16_t value) { WriteRegister(slot, reg, static_cast<uint8_t>(value)); }

extern "C" {

int32_t kov_quedd05U_GetFirmwareVersion(int32_t slot, uint16_t* version) {
  if (!ValidSlot(slot)) return kRefused;
  // Reads the card and leaves the slot's stored firmware alone; the range codes in the command
  // words follow the version stored by Init.
  if (version != nullptr) *version = ReadRegister(slot, kRegFirmware);
  return 0;
}

int32_t kov_quedd05U_GetLibVersion(void) { return kLibVersion; }

void kov_quedd05U_GetLibDate(char* text) {
  // The copy includes the closing zero, so the caller's buffer needs 12 bytes.
  if (text != nullptr) std::memcpy(text, kLibDate, sizeof kLibDate);
}

// Blocks for at least 20 ms, 10 ms after each group's command. Both groups are commanded whatever
// the card's channel count.
void kov_quedd05U_InitDC2DC(int32_t slot) {
  if (!ValidSlot(slot)) return;
  SendCardCommand(slot, DcDcCommand(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SendCardCommand(slot, DcDcCommand(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int32_t kov_quedd05U_FRAM_ReadByte(int32_t slot, int32_t area, int32_t address, uint8_t* value) {
  if (!ValidSlot(slot)) return kRefused;
  // Area and address are cut to their low 8 bits, so address 260 reads byte 4.
  const uint8_t byte = ReadMemory(slot, static_cast<uint8_t>(area), static_cast<uint8_t>(address));
  if (value != nullptr) *value = byte;
  return 0;
}

int32_t kov_quedd05U_FRAM_WriteByte(int32_t slot, int32_t area, int32_t address, uint8_t value) {
  if (!ValidSlot(slot)) return kRefused;
  // Goes straight to card memory: the slot's tables are not updated, so a calibration or output
  // record changed this way is not seen until it is loaded again.
  WriteMemory(slot, static_cast<uint8_t>(area), static_cast<uint8_t>(address), value);
  return 0;
}

int32_t kov_quedd05U_WriteAO(int32_t slot, int32_t channel, int16_t range, float value) {
  if (!ValidOutput(slot, channel, range)) return kRefused;
  const float clamped = ClampToRange(range, value);
  if (!WatchdogLetsWrite(slot)) return kWatchdogTripped;
  LimitChannel(slot, &channel);
  // WriteAOHex replaces this entry with the code and the value worked back from it, so 5 V on
  // range 0 becomes code 65535 and reads back as about 4.99992.
  Output& current = State(slot).current[channel];
  current.value = clamped;
  current.range = range;
  return kov_quedd05U_WriteAOHex(slot, channel, range, ValueToCode(range, clamped));
}

int32_t kov_quedd05U_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t code) {
  if (!ValidOutput(slot, channel, range)) return kRefused;
  if (!WatchdogLetsWrite(slot)) return kWatchdogTripped;
  LimitChannel(slot, &channel);
  Slot& s = State(slot);
  s.current[channel] = {range, code, CodeToValue(range, code)};
  // While power-on follows the output, the power-on table must match what FollowingOutput stores
  // in areas 3 and 4.
  if (s.follows_output) s.power_on[channel] = s.current[channel];
  return kov_quedd05U_DA(slot, channel, range, CodeToDa(slot, channel, range, code), kModeNormal);
}

// Takes the converter value after calibration; the code and value tables are the callers'
// business, and ReadAO does not show a value sent by calling this directly.
int32_t kov_quedd05U_DA(int32_t slot, int32_t channel, int16_t range, uint16_t da, int32_t mode) {
  if (!ValidOutput(slot, channel, range)) return kRefused;
  LimitChannel(slot, &channel);
  const Command commands[3] = {OffCommand(slot, channel, range), DataCommand(channel, da),
                               OnCommand(slot, channel, range)};
  Slot& s = State(slot);
  switch (mode) {
    // Sends the words and nothing else: no record, no script, no change to the slot's table.
    case kModeDirect:
      SendAll(slot, commands);
      break;
    case kModePowerOn:
    case kModeSafe:
      // Nothing reaches the output here. The mode number serves twice, as record group and as
      // script area, so kModePowerOn and kModeSafe must stay equal to kPowerOnScript and
      // kSafeScript.
      StoreOutputRecord(slot, channel, range, da, mode);
      StoreAll(slot, static_cast<uint8_t>(mode), channel, commands);
      break;
    case kModeNormal:
      // Init reads this status to tell a card that a program was driving from one that put out its
      // power-on or safe values.
      WriteMemory(slot, 0, kLastOutputStatus, kOutputProgram);
      s.watchdog_status = 0;
      if (s.follows_output) {
        FollowingOutput(slot, channel, range, da, commands);
        break;
      }
      StoreOutputRecord(slot, channel, range, da, kModeNormal);
      // The same shortcut as in FollowingOutput: an unchanged range needs the data word alone.
      if (s.last_range[channel] == range && s.configured) {
        ReadRegister(slot, kRegStatus);
        SendCardCommand(slot, commands[1]);
        break;
      }
      SendAll(slot, commands);
      s.last_range[channel] = range;
      s.configured = true;
      break;
    default:
      break;
  }
  return 0;
}

int32_t kov_quedd05U_ReadAO(int32_t slot, int32_t channel, int16_t* range, float* value) {
  return ReadOutput(&Slot::current, slot, channel, range, value);
}
int32_t kov_quedd05U_ReadAOHex(int32_t slot, int32_t channel, int16_t* range, int16_t* code) {
  return ReadOutput(&Slot::current, slot, channel, range, code);
}
int32_t kov_quedd05U_ReadPowerOn_AO(int32_t slot, int32_t channel, int16_t* range, float* value) {
  return ReadOutput(&Slot::power_on, slot, channel, range, value);
}
int32_t kov_quedd05U_ReadPowerOnHex_AO(int32_t slot, int32_t channel, int16_t* range, int16_t* code) {
  return ReadOutput(&Slot::power_on, slot, channel, range, code);
}
int32_t kov_quedd05U_ReadSafe_AO(int32_t slot, int32_t channel, int16_t* range, float* value) {
  return ReadOutput(&Slot::safe, slot, channel, range, value);
}
int32_t kov_quedd05U_ReadSafeHex_AO(int32_t slot, int32_t channel, int16_t* range, int16_t* code) {
  return ReadOutput(&Slot::safe, slot, channel, range, code);
}

int32_t kov_quedd05U_ReadAO_GainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t* gain,
                                       int16_t* offset) {
  return LoadGainOffset(kUserCalibration, slot, channel, range, gain, offset);
}
// The new values apply to outputs only after kov_quedd05U_ReadAO_GainOffset has loaded them into
// the slot's table.
int32_t kov_quedd05U_WriteAO_GainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t gain, int16_t offset) {
  return SaveGainOffset(kUserCalibration, slot, channel, range, gain, offset);
}
int32_t kov_quedd05U_LoadAO_DefaultGainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t* gain,
                                              int16_t* offset) {
  return LoadGainOffset(kFactoryCalibration, slot, channel, range, gain, offset);
}
int32_t kov_quedd05U_SaveAO_DefaultGainOffset(int32_t slot, int32_t channel, int16_t range, uint16_t gain,
                                              int16_t offset) {
  return SaveGainOffset(kFactoryCalibration, slot, channel, range, gain, offset);
}

// Copies the factory gains and offsets over the user ones for the card's own channels and returns
// their number, 0 for a bad slot. The dates are not copied, and the slot's table keeps its old
// calibration until it is read again.
int32_t kov_quedd05U_RecoverAODefaultSetting(int32_t slot) {
  if (!ValidSlot(slot)) return 0;
  const int32_t count = State(slot).channels;
  for (int32_t channel = 0; channel < count; ++channel) {
    for (int16_t range = 0; range < kRanges; ++range) {
      const auto i = static_cast<uint8_t>(8 * range + channel);
      // The two addresses are the gain and offset words of LoadGainOffset, and the areas share one
      // layout, so a word is copied to the address it came from.
      for (const uint8_t at : {static_cast<uint8_t>(2 * i), static_cast<uint8_t>(2 * i + 128)})
        WriteWord(slot, kUserCalibration, at, ReadWord(slot, kFactoryCalibration, at));
    }
  }
  return count < 1 ? 0 : count;
}

// User and factory dates differ only in their area; both use the record layout of LoadDate.
int32_t kov_quedd05U_LoadUserDate(int32_t slot, int32_t channel, int16_t range, uint16_t* year, uint16_t* month,
                                  uint16_t* day) {
  return LoadDate(kUserDate, slot, channel, range, year, month, day);
}
int32_t kov_quedd05U_SaveUserDate(int32_t slot, int32_t channel, int16_t range, uint16_t year, uint8_t month,
                                  uint8_t day) {
  return SaveDate(kUserDate, slot, channel, range, year, month, day);
}
int32_t kov_quedd05U_LoadDefaultDate(int32_t slot, int32_t channel, int16_t range, uint16_t* year, uint16_t* month,
                                     uint16_t* day) {
  return LoadDate(kFactoryDate, slot, channel, range, year, month, day);
}
int32_t kov_quedd05U_SaveDefaultDate(int32_t slot, int32_t channel, int16_t range, uint16_t year, uint8_t month,
                                     uint8_t day) {
  return SaveDate(kFactoryDate, slot, channel, range, year, month, day);
}

}  // extern "C"
