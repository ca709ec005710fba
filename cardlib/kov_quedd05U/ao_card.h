#pragma once
// The analog-output card: its registers and command words, its card memory,
// the value conversion with calibration, and the library's tables of each
// slot. Internal to the library.
//
// The card functions take no lock: a program serialises its own calls on a
// slot. Only the watchdog status is shared with the slot's interrupt thread.
#include <atomic>
#include <cstdint>

#include "slot_library.h"

namespace kovq::ao {

constexpr int32_t kSlots = 8;
constexpr int32_t kChannels = 8;
constexpr int16_t kRanges = 6;

// Registers of the card.
constexpr uint16_t kRegId = 0, kRegCommand3 = 1, kRegCommand2 = 2, kRegCommand1 = 3, kRegVariant = 4;
constexpr uint16_t kRegMemoryAddress = 5, kRegMemoryArea = 6, kRegMemoryData = 7, kRegStatus = 11;
constexpr uint16_t kRegWatchdogCount = 15, kRegWatchdogInterrupt = 17, kRegWatchdogRefresh = 18;
constexpr uint16_t kRegFirmware = 19;
constexpr uint8_t kCardId = 5, kEightChannels = 0x80, kFourChannels = 0xC0;

// Card memory: area 0 (card state) addresses, and the script areas.
constexpr uint8_t kPowerOnMarker = 0, kLastOutputStatus = 1, kWatchdogEnable = 2, kRecoverOnWrite = 3;
constexpr uint8_t kWatchdogCount = 4, kWatchdogTime = 5;
constexpr uint8_t kScriptsPrepared = 253, kLayoutMark = 254, kChannelMark = 255;
constexpr uint8_t kFixedPowerOn = 0x11, kFollowArea3 = 0x22, kFollowArea4 = 0x62;
constexpr uint8_t kOutputPowerOn = 1, kOutputSafe = 2, kOutputProgram = 3;
constexpr uint8_t kPowerOnScript = 1, kSafeScript = 2, kFollowScript3 = 3, kFollowScript4 = 4;
constexpr uint8_t kUserCalibration = 5, kFactoryCalibration = 6, kUserDate = 7, kFactoryDate = 8;

// Output modes of kov_quedd05U_DA and of the output records.
constexpr int32_t kModeDirect = -1, kModeNormal = 0, kModePowerOn = 1, kModeSafe = 2;

struct Command {
  uint8_t first, second, third;
};

struct Output {
  int16_t range = 0;
  int16_t code = 0;
  float value = 0.0f;
};

struct Slot {
  int32_t channels = kChannels;
  uint16_t firmware = 0;
  uint16_t gain[kChannels][kRanges] = {};
  int16_t offset[kChannels][kRanges] = {};
  Output current[kChannels], power_on[kChannels], safe[kChannels];
  int16_t last_range[kChannels] = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool configured = false;
  int16_t power_on_status = 1;
  bool follows_output = false;
  std::atomic<int16_t> watchdog_status{0};  // 1 tripped; set on the interrupt thread
  std::atomic<bool> recover_on_write{false};
  int32_t save_current = 1;
};

bool ValidSlot(int32_t slot);
bool ValidRange(int16_t range);
Slot& State(int32_t slot);  // a valid slot
// The channel limited to the card's last; false for a negative channel.
bool LimitChannel(int32_t slot, int32_t* channel);

uint8_t ReadRegister(int32_t slot, uint16_t reg);
void WriteRegister(int32_t slot, uint16_t reg, uint8_t value);
uint8_t CardState(int32_t slot);  // status bits 2 and 3

void SendCardCommand(int32_t slot, Command command);
uint8_t ReadMemory(int32_t slot, uint8_t area, uint8_t address);
void WriteMemory(int32_t slot, uint8_t area, uint8_t address, uint8_t value);
void StoreScriptEntry(int32_t slot, uint8_t area, uint8_t address, Command command);
void StoreOutputRecord(int32_t slot, int32_t channel, int16_t range, uint16_t da, int32_t mode);
void ReadOutputRecord(int32_t slot, int32_t mode, int32_t channel, int16_t* range, uint16_t* da);

// Command words of channel k with the converter range code of the slot's
// firmware.
Command OffCommand(int32_t slot, int32_t channel, int16_t range);
Command DataCommand(int32_t channel, uint16_t da);
Command OnCommand(int32_t slot, int32_t channel, int16_t range);
Command DcDcCommand(int32_t group);  // 0: channels 0-3, 1: channels 4-7
// Script addresses of channel k's three words.
constexpr uint8_t OffEntry(int32_t channel) { return static_cast<uint8_t>(8 + 12 * channel); }
constexpr uint8_t DataEntry(int32_t channel) { return static_cast<uint8_t>(12 + 12 * channel); }
constexpr uint8_t OnEntry(int32_t channel) { return static_cast<uint8_t>(16 + 12 * channel); }
void StoreDcDcEntries(int32_t slot, uint8_t area);

float ClampToRange(int16_t range, float value);
int16_t ValueToCode(int16_t range, float value);
uint16_t CodeToDa(int32_t slot, int32_t channel, int16_t range, int16_t code);
int16_t DaToCode(int32_t slot, int32_t channel, int16_t range, uint16_t da);
float CodeToValue(int16_t range, int16_t code);

// The module watchdog service, run on the slot's interrupt thread.
void OnWatchdogTrip(int32_t slot);

}  // namespace kovq::ao
