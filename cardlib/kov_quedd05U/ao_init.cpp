// The analog-output card's initialisation, power-on and safe values, and
// module watchdog.
#include <chrono>
#include <cmath>
#include <thread>

#include "ao_card.h"

using namespace kovq::ao;

namespace {

constexpr int16_t kNoCard = -1;
constexpr uint8_t kWatchdogInterruptOn = 2, kWatchdogInterruptOff = 0, kRefresh = 0x55;
constexpr uint8_t kLayoutMarkValue = 0x90, kEightChannelMark = 0x28, kFourChannelMark = 0x24;
constexpr uint8_t kPrepared = 0xAA;
constexpr int32_t kWatchdogThreadPriority = 50;
constexpr uint32_t kWatchdogTriggerType = 1;

// What the card did at its last power-up: the card state, bits 2 and 3 of the
// status register. Its values are those of the last-output status in card
// memory (kOutputPowerOn, kOutputSafe, kOutputProgram), so that a card that
// ran normally can take the last output status in its place.
constexpr uint8_t kCardWithoutState = 0;  // new card memory: nothing put out yet
constexpr uint8_t kCardPutOutPowerOn = kOutputPowerOn;
constexpr uint8_t kCardPutOutSafe = kOutputSafe;
constexpr uint8_t kCardRanNormally = kOutputProgram;

// The power-on status a program reads and sets.
constexpr int16_t kPowerOnFixed = 1, kPowerOnFollowsOutput = 2;
// Output records beyond kModeNormal, kModePowerOn and kModeSafe: the copies of
// the last output kept with script areas 3 and 4, which load into both the
// current and the power-on table.
constexpr int32_t kModeFollow3 = kFollowScript3, kModeFollow4 = kFollowScript4;
// The range SetPowerOnEnStatus puts every channel in (at 0 V).
constexpr int16_t kRangeMinus10To10V = 3;
// Watchdog status: 1 after a trip, until the watchdog is configured or reset.
constexpr int16_t kWatchdogClear = 0, kWatchdogTripped = 1;

// A script area holds each channel's three command words from OffEntry(0) on;
// past the last channel's words, the card finds 0xFF up to the area's end.
constexpr uint32_t kLastScriptAddress = 255;
constexpr uint8_t kNoScript = 0xFF;

uint8_t ScriptTail(int32_t slot) { return OffEntry(State(slot).channels); }

void FillScriptTails(int32_t slot) {
  for (uint8_t area = kPowerOnScript; area <= kFollowScript4; ++area)
    for (uint32_t at = ScriptTail(slot); at <= kLastScriptAddress; ++at)
      WriteMemory(slot, area, static_cast<uint8_t>(at), kNoScript);
}

void CheckFramLayout(int32_t slot) {
  if (ReadMemory(slot, 0, kScriptsPrepared) != kPrepared) {
    FillScriptTails(slot);
    WriteMemory(slot, 0, kScriptsPrepared, kPrepared);
  }
  const uint8_t mark = ReadMemory(slot, 0, kChannelMark);
  if (ReadMemory(slot, 0, kLayoutMark) == kLayoutMarkValue && (mark == kEightChannelMark || mark == kFourChannelMark)) {
    if (State(slot).channels == 4 && mark == kEightChannelMark) {
      WriteMemory(slot, 0, kChannelMark, kFourChannelMark);
      FillScriptTails(slot);
    }
    return;
  }
  WriteMemory(slot, 0, kLayoutMark, kLayoutMarkValue);
  WriteMemory(slot, 0, kChannelMark, State(slot).channels == 4 ? kFourChannelMark : kEightChannelMark);
  ReadMemory(slot, 0, kLayoutMark);
  ReadMemory(slot, 0, kChannelMark);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ReadMemory(slot, 0, kLayoutMark);
  ReadMemory(slot, 0, kChannelMark);
}

// The output records the power-on values come from: kModePowerOn for fixed
// values, or the copy of the last output that the marker says is complete.
int32_t ReadPowerOnMode(int32_t slot) {
  int32_t mode = kModePowerOn;
  switch (ReadMemory(slot, 0, kPowerOnMarker)) {
    case kFixedPowerOn: break;
    case kFollowArea3: mode = kModeFollow3; break;
    case kFollowArea4: mode = kModeFollow4; break;
    default: WriteMemory(slot, 0, kPowerOnMarker, kFixedPowerOn); break;
  }
  ReadRegister(slot, kRegMemoryArea);
  return mode;
}

void LoadOutputRecords(int32_t slot, int32_t mode) {
  Slot& s = State(slot);
  for (int32_t channel = 0; channel < s.channels; ++channel) {
    int16_t range = 0;
    uint16_t da = 0;
    ReadOutputRecord(slot, mode, channel, &range, &da);
    if (range >= kRanges) range = 0;
    const int16_t code = DaToCode(slot, channel, range, da);
    const Output output{range, code, CodeToValue(range, code)};
    const bool follow_copy = mode == kModeFollow3 || mode == kModeFollow4;
    if (mode == kModeNormal || follow_copy) s.current[channel] = output;
    if (mode == kModePowerOn || follow_copy) s.power_on[channel] = output;
    if (mode == kModeSafe) s.safe[channel] = output;
  }
}

// The current output becomes the safe output the card put out.
Output SafeAsCurrent(const Output& safe) { return {safe.range, safe.code, CodeToValue(safe.range, safe.code)}; }

void InitCardState(int32_t slot) {
  Slot& s = State(slot);
  uint8_t state = CardState(slot);
  if (state == kCardPutOutSafe) {
    WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
    kov_EnableSlotInterrupt(static_cast<uint32_t>(slot), 0);
  }
  if (state == kCardWithoutState) {
    WriteMemory(slot, 0, kPowerOnMarker, kFixedPowerOn);
    WriteMemory(slot, 0, kLastOutputStatus, kOutputPowerOn);
    state = kCardPutOutPowerOn;
  } else {
    const uint8_t last = ReadMemory(slot, 0, kLastOutputStatus);
    if (state == kCardRanNormally && (last == kOutputPowerOn || last == kOutputSafe)) state = last;
  }
  CheckFramLayout(slot);
  if (state < kCardRanNormally) {
    WriteMemory(slot, 0, kLastOutputStatus, state);
  } else {
    WriteMemory(slot, 0, kLastOutputStatus, kOutputProgram);
    state = kCardRanNormally;
  }
  for (int32_t channel = 0; channel < s.channels; ++channel)
    for (int16_t range = 0; range < kRanges; ++range)
      kov_quedd05U_ReadAO_GainOffset(slot, channel, range, nullptr, nullptr);
  const int32_t p = ReadPowerOnMode(slot);
  s.power_on_status = p == kModePowerOn ? kPowerOnFixed : kPowerOnFollowsOutput;
  s.follows_output = p != kModePowerOn;
  LoadOutputRecords(slot, kModeSafe);
  if (state == kCardPutOutPowerOn) {
    if (s.power_on_status == kPowerOnFixed) {
      LoadOutputRecords(slot, kModePowerOn);
      for (int32_t channel = 0; channel < s.channels; ++channel) s.current[channel] = s.power_on[channel];
    } else {
      LoadOutputRecords(slot, kModeNormal);
      LoadOutputRecords(slot, p);
    }
  } else if (state == kCardPutOutSafe) {
    LoadOutputRecords(slot, kModePowerOn);
    for (int32_t channel = 0; channel < s.channels; ++channel) s.current[channel] = SafeAsCurrent(s.safe[channel]);
  } else {
    s.watchdog_status = kWatchdogClear;
    if (s.follows_output) {
      LoadOutputRecords(slot, p);
    } else {
      LoadOutputRecords(slot, kModeNormal);
      LoadOutputRecords(slot, kModePowerOn);
    }
  }
}

void RegisterWatchdogInterrupt(int32_t slot);

template <int32_t N>
int32_t WatchdogService() {
  OnWatchdogTrip(N);
  return 0;  // the interrupt thread acknowledges
}

constexpr kov_SlotService kWatchdogServices[kSlots] = {
    WatchdogService<0>, WatchdogService<1>, WatchdogService<2>, WatchdogService<3>,
    WatchdogService<4>, WatchdogService<5>, WatchdogService<6>, WatchdogService<7>,
};

void RegisterWatchdogInterrupt(int32_t slot) {
  const auto n = static_cast<uint32_t>(slot);
  WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOn);
  kov_SetTriggerType(n, kWatchdogTriggerType);
  kov_RegisterSlotInterrupt(n, kWatchdogServices[slot]);
  kov_SetSlotInterruptPriority(n, kWatchdogThreadPriority);
  kov_EnableSlotInterrupt(n, 1);
  WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOn);
}

// The card counts its module watchdog down in steps of 43.2 ms (the card
// simulator of platform/kovwindow runs the same step), and a program gives
// the time in tenths of a second: one unit is 100 / 43.2 = 1 / 0.432 counts,
// so that a time of 10 is 23 counts, 993.6 ms. Written as the card's library
// writes it; for every time the count takes (0 to 255) it gives the same
// counts as 1.0 / 0.432, also where the product is whole (54 units, 125).
constexpr double kCountsPerTimeUnit = 2.314814814814815;
// Half a count in time units (21.6 ms of 100), meant to round the count to
// the nearest step. It is added before the time is cut to its low 8 bits and
// before the factor applies, so for the whole times a program passes it
// changes nothing; kept so that every count stays as the card's library
// computes it.
constexpr double kHalfCountInTimeUnits = 0.216;

// The count register's value of a watchdog time: only the time's low 8 bits
// count, and so does the low byte of the product (a time of 111 gives 0).
uint8_t WatchdogCount(int32_t time) {
  const auto t =
      static_cast<uint8_t>(static_cast<uint64_t>(std::trunc(static_cast<uint32_t>(time) + kHalfCountInTimeUnits)));
  return static_cast<uint8_t>(static_cast<uint32_t>(std::trunc(t * kCountsPerTimeUnit)));
}

// Power-on and safe values: the table of the mode, then the card's script.
int32_t WriteKeptValue(Output (Slot::*table)[kChannels], int32_t mode, int32_t slot, int32_t channel, int16_t range,
                       int16_t code) {
  if (!ValidSlot(slot) || channel < 0 || !ValidRange(range)) return -1;
  LimitChannel(slot, &channel);
  (State(slot).*table)[channel] = {range, code, CodeToValue(range, code)};
  return kov_quedd05U_DA(slot, channel, range, CodeToDa(slot, channel, range, code), mode);
}

int32_t WriteKeptEngineering(Output (Slot::*table)[kChannels], int32_t mode, int32_t slot, int32_t channel,
                             int16_t range, float value) {
  if (!ValidSlot(slot) || channel < 0 || !ValidRange(range)) return -1;
  const float clamped = ClampToRange(range, value);
  LimitChannel(slot, &channel);
  Output& kept = (State(slot).*table)[channel];
  kept.value = clamped;
  kept.range = range;
  return WriteKeptValue(table, mode, slot, channel, range, ValueToCode(range, clamped));
}

}  // namespace

namespace kovq::ao {

void OnWatchdogTrip(int32_t slot) {
  WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
  kov_EnableSlotInterrupt(static_cast<uint32_t>(slot), 0);
  WriteMemory(slot, 0, kWatchdogEnable, 0);
  WriteMemory(slot, 0, kLastOutputStatus, kOutputSafe);
  State(slot).watchdog_status = kWatchdogTripped;
  WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
}

}  // namespace kovq::ao

extern "C" {

int16_t kov_quedd05U_Init(int32_t slot) {
  if (!ValidSlot(slot)) return kNoCard;
  if (ReadRegister(slot, kRegId) != kCardId) return kNoCard;
  const uint8_t variant = ReadRegister(slot, kRegVariant);
  if (variant != kEightChannels && variant != kFourChannels) return kNoCard;
  WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
  kov_EnableSlotInterrupt(static_cast<uint32_t>(slot), 0);
  State(slot).channels = variant == kEightChannels ? 8 : 4;
  InitCardState(slot);
  State(slot).firmware = ReadRegister(slot, kRegFirmware);
  return 0;
}

int32_t kov_quedd05U_GetPowerOnEnStatus(int32_t slot, int16_t* status) {
  if (!ValidSlot(slot)) return -1;
  if (status != nullptr) *status = State(slot).power_on_status;
  return 0;
}

int32_t kov_quedd05U_SetPowerOnEnStatus(int32_t slot, int16_t status) {
  if (!ValidSlot(slot)) return -1;
  Slot& s = State(slot);
  s.follows_output = false;
  if (status == kPowerOnFollowsOutput) {
    StoreDcDcEntries(slot, kFollowScript3);
    StoreDcDcEntries(slot, kFollowScript4);
    WriteMemory(slot, 0, kPowerOnMarker, kFollowArea3);
    s.follows_output = true;
    s.power_on_status = kPowerOnFollowsOutput;
  } else {
    StoreDcDcEntries(slot, kPowerOnScript);
    WriteMemory(slot, 0, kPowerOnMarker, kFixedPowerOn);
    s.power_on_status = kPowerOnFixed;
  }
  ReadMemory(slot, 0, kPowerOnMarker);
  for (int32_t channel = 0; channel < s.channels; ++channel) {
    kov_quedd05U_WritePowerOn_AO(slot, channel, kRangeMinus10To10V, 0.0f);
    kov_quedd05U_WriteAO(slot, channel, kRangeMinus10To10V, 0.0f);
  }
  return 0;
}

int32_t kov_quedd05U_WritePowerOn_AO(int32_t slot, int32_t channel, int16_t range, float value) {
  return WriteKeptEngineering(&Slot::power_on, kModePowerOn, slot, channel, range, value);
}
int32_t kov_quedd05U_WritePowerOnHex_AO(int32_t slot, int32_t channel, int16_t range, int16_t code) {
  return WriteKeptValue(&Slot::power_on, kModePowerOn, slot, channel, range, code);
}
int32_t kov_quedd05U_WriteSafe_AO(int32_t slot, int32_t channel, int16_t range, float value) {
  return WriteKeptEngineering(&Slot::safe, kModeSafe, slot, channel, range, value);
}
int32_t kov_quedd05U_WriteSafeHex_AO(int32_t slot, int32_t channel, int16_t range, int16_t code) {
  return WriteKeptValue(&Slot::safe, kModeSafe, slot, channel, range, code);
}

int32_t kov_quedd05U_ProcessSafeValue(int32_t slot) {
  if (!ValidSlot(slot)) return 0;
  Slot& s = State(slot);
  if (s.follows_output) {
    for (uint32_t at = OffEntry(0); at < ScriptTail(slot); ++at) {
      const uint8_t byte = ReadMemory(slot, kSafeScript, static_cast<uint8_t>(at));
      WriteMemory(slot, kFollowScript3, static_cast<uint8_t>(at), byte);
      WriteMemory(slot, kFollowScript4, static_cast<uint8_t>(at), byte);
    }
  }
  for (int32_t channel = 0; channel < s.channels; ++channel) {
    s.current[channel] = SafeAsCurrent(s.safe[channel]);
    const Output& c = s.current[channel];
    if (s.save_current != 0) {
      const int16_t range = ValidRange(c.range) ? c.range : 0;
      StoreOutputRecord(slot, channel, c.range, CodeToDa(slot, channel, range, c.code), kModeNormal);
    }
    if (s.follows_output) s.power_on[channel] = c;
  }
  return s.channels < 1 ? 0 : s.channels;
}

int32_t kov_quedd05U_SaveCurrentDA(int32_t slot, int32_t flag) {
  if (ValidSlot(slot)) State(slot).save_current = flag;
  return flag;
}

int32_t kov_quedd05U_SetModuleWDTConfig(int32_t slot, int16_t enable, int32_t time, int32_t recover) {
  if (!ValidSlot(slot)) return -1;
  Slot& s = State(slot);
  const uint8_t count = WatchdogCount(time);
  WriteMemory(slot, 0, kLastOutputStatus, kOutputProgram);
  s.watchdog_status = kWatchdogClear;
  StoreDcDcEntries(slot, kSafeScript);
  WriteMemory(slot, 0, kWatchdogEnable, static_cast<uint8_t>(enable));
  WriteMemory(slot, 0, kWatchdogCount, count);
  WriteMemory(slot, 0, kWatchdogTime, static_cast<uint8_t>(time));
  s.recover_on_write = recover > 0;
  WriteMemory(slot, 0, kRecoverOnWrite, recover > 0 ? 1 : 0);
  WriteRegister(slot, kRegWatchdogCount, count);
  WriteRegister(slot, kRegWatchdogRefresh, kRefresh);
  if (enable > 0) {
    RegisterWatchdogInterrupt(slot);
  } else {
    WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
    kov_EnableSlotInterrupt(static_cast<uint32_t>(slot), 0);
    kov_UnregisterSlotInterrupt(static_cast<uint32_t>(slot));
  }
  return 0;
}

int32_t kov_quedd05U_GetModuleWDTConfig(int32_t slot, int16_t* enable, int32_t* time, int32_t* recover) {
  if (!ValidSlot(slot)) return -1;
  const uint8_t e = ReadMemory(slot, 0, kWatchdogEnable);
  const uint8_t t = ReadMemory(slot, 0, kWatchdogTime);
  const uint8_t r = ReadMemory(slot, 0, kRecoverOnWrite);
  State(slot).recover_on_write = r != 0;
  if (enable != nullptr) *enable = e;
  if (time != nullptr) *time = t;
  if (recover != nullptr) *recover = r;
  return 0;
}

int16_t kov_quedd05U_GetModuleWDTStatus(int32_t slot) { return ValidSlot(slot) ? State(slot).watchdog_status.load() : 0; }

void kov_quedd05U_RefreshModuleWDT(int32_t slot) {
  if (ValidSlot(slot)) WriteRegister(slot, kRegWatchdogRefresh, kRefresh);
}

int32_t kov_quedd05U_ResetModuleWDT(int32_t slot) {
  if (!ValidSlot(slot)) return -1;
  WriteMemory(slot, 0, kWatchdogEnable, 0);
  WriteMemory(slot, 0, kLastOutputStatus, kOutputProgram);
  State(slot).watchdog_status = kWatchdogClear;
  return 0;
}

int16_t kov_quedd05U_GetModuleLastOutputStatus(int32_t slot) {
  if (!ValidSlot(slot)) return 0;
  const uint8_t status = ReadMemory(slot, 0, kLastOutputStatus);
  if (status == kOutputSafe) {
    WriteRegister(slot, kRegWatchdogInterrupt, kWatchdogInterruptOff);
    State(slot).watchdog_status = kWatchdogTripped;
  }
  return status;
}

}  // extern "C"
