#pragma once
// Where the stand-ins of the analog output card libraries (kov_quedd05U,
// kov_quedd03W) keep a card's registers: in the free words of its slot on the
// simulated backplane.
// Tests read the last output of each channel and set the field side (variant,
// firmware, module watchdog) through these helpers.
#include <bit>
#include <cstdint>

#include "kovsdk/kovsdk_backplane.h"

namespace kovquedd05 {

constexpr uint32_t kChannels = 8;
constexpr uint32_t kFirmwareWord = 0;   // the firmware version byte
constexpr uint32_t kVariantWord = 1;    // channels the card reports; 0: as its model ("Q05U", "V04U" 8; "Q03U", "V03U" 4)
constexpr uint32_t kCountWord = 2;      // channel count recorded by the last successful init; 0: none
constexpr uint32_t kWatchdogWord = 3;   // bit 0 tripped, bit 1 enabled
constexpr uint32_t kOutputWords = 8;    // per channel: raw in bits 0-15, range code in 16-23, bit 31 written
constexpr uint32_t kValueWords = 16;    // per channel: the engineering value of the last output, a float
static_assert(kValueWords + kChannels <= KOVSIM_SLOT_WORDS);

constexpr uint32_t kWatchdogTripped = 1;
constexpr uint32_t kWatchdogEnabled = 2;
constexpr uint32_t kWritten = 0x80000000u;

struct LastOutput {
  bool written;
  uint16_t raw;
  int32_t range;
  float value;
};

inline LastOutput Output(uint32_t slot, uint32_t channel) {
  const uint32_t word = kovsim_GetSlotWord(slot, kOutputWords + channel);
  return {(word & kWritten) != 0, static_cast<uint16_t>(word), static_cast<int8_t>(word >> 16),
          std::bit_cast<float>(kovsim_GetSlotWord(slot, kValueWords + channel))};
}
inline void SetVariant(uint32_t slot, uint32_t channels) { kovsim_SetSlotWord(slot, kVariantWord, channels); }
inline void SetFirmware(uint32_t slot, uint8_t version) { kovsim_SetSlotWord(slot, kFirmwareWord, version); }
inline void SetWatchdog(uint32_t slot, bool tripped, bool enabled) {
  kovsim_SetSlotWord(slot, kWatchdogWord, (tripped ? kWatchdogTripped : 0) | (enabled ? kWatchdogEnabled : 0));
}
inline bool WatchdogTripped(uint32_t slot) { return (kovsim_GetSlotWord(slot, kWatchdogWord) & kWatchdogTripped) != 0; }

}  // namespace kovquedd05
