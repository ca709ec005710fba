#pragma once
// Where the stand-ins of the analog input card libraries keep a card's
// registers: in the free words of its slot on the simulated backplane. The
// field side (converter values, jumper, firmware) is set through these
// helpers by tests and simulators; the libraries read it from the same words.
// A card put into a slot starts with every register 0.
#include <bit>
#include <cstdint>

#include "kovsdk/kovsdk_backplane.h"

namespace kovquedd {

constexpr uint32_t kAiChannels = 32;
constexpr uint32_t kFirmwareWord = 0;
constexpr uint32_t kJumperWord = 1;        // single-ended jumper, 16 bits; 0 = cleared
constexpr uint32_t kInitCountWord = 2;     // successful initialisations
constexpr uint32_t kRangeWords = 4;        // last range read per channel + 1, a nibble each; 0 = never read
constexpr uint32_t kRawWords = 8;          // 16-bit converter values, two a word, even channel low
constexpr uint32_t kValueWords = 32;       // float engineering values, one a word
static_assert(kValueWords + kAiChannels <= KOVSIM_SLOT_WORDS);
static_assert(kRawWords + kAiChannels / 2 <= kValueWords);
static_assert(kRangeWords + kAiChannels / 8 <= kRawWords);

inline void SetAiRaw(uint32_t slot, uint32_t channel, int16_t raw) {
  const uint32_t index = kRawWords + channel / 2;
  const uint32_t shift = (channel % 2) * 16;
  const uint32_t word = kovsim_GetSlotWord(slot, index) & ~(0xFFFFu << shift);
  kovsim_SetSlotWord(slot, index, word | (static_cast<uint32_t>(static_cast<uint16_t>(raw)) << shift));
}
inline int16_t AiRaw(uint32_t slot, uint32_t channel) {
  return static_cast<int16_t>(kovsim_GetSlotWord(slot, kRawWords + channel / 2) >> ((channel % 2) * 16));
}
inline void SetAiValue(uint32_t slot, uint32_t channel, float value) {
  kovsim_SetSlotWord(slot, kValueWords + channel, std::bit_cast<uint32_t>(value));
}
inline float AiValue(uint32_t slot, uint32_t channel) {
  return std::bit_cast<float>(kovsim_GetSlotWord(slot, kValueWords + channel));
}
// The range code of the channel's last read, or -1 when it was never read.
inline int32_t LastRange(uint32_t slot, uint32_t channel) {
  const uint32_t word = kovsim_GetSlotWord(slot, kRangeWords + channel / 8);
  return static_cast<int32_t>((word >> ((channel % 8) * 4)) & 0xFu) - 1;
}
inline void SetLastRange(uint32_t slot, uint32_t channel, int32_t range) {
  const uint32_t index = kRangeWords + channel / 8;
  const uint32_t shift = (channel % 8) * 4;
  const uint32_t word = kovsim_GetSlotWord(slot, index) & ~(0xFu << shift);
  kovsim_SetSlotWord(slot, index, word | ((static_cast<uint32_t>(range + 1) & 0xFu) << shift));
}
inline void SetJumper(uint32_t slot, int16_t jumper) {
  kovsim_SetSlotWord(slot, kJumperWord, static_cast<uint16_t>(jumper));
}
inline void SetFirmware(uint32_t slot, uint32_t version) { kovsim_SetSlotWord(slot, kFirmwareWord, version); }
inline uint32_t InitCount(uint32_t slot) { return kovsim_GetSlotWord(slot, kInitCountWord); }

}  // namespace kovquedd
