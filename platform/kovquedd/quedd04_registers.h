#pragma once
// Where the stand-in of kov_quedd04W keeps the multi-function card's
// registers: in the free words of its slot on the simulated backplane. The
// analog inputs (channels 0-5), firmware and initialisation count sit where
// the analog input cards keep theirs (kovquedd/quedd_ai_registers.h); the
// digital words and the analog outputs after the input registers.
#include <bit>
#include <cstdint>

#include "kovquedd/quedd05_registers.h"
#include "kovquedd/quedd_ai_registers.h"

namespace kovquedd04 {

constexpr uint32_t kAiChannels = 6;
constexpr uint32_t kDigitalPoints = 2;
constexpr uint32_t kAoChannels = 2;
constexpr uint32_t kInputWord = 24;     // the field side of the digital inputs, bit i = input i
constexpr uint32_t kOutputWord = 25;    // the digital outputs as written, bit i = output i
constexpr uint32_t kAoOutputWords = 26; // per channel: raw in bits 0-15, range code in 16-23, bit 31 written
constexpr uint32_t kAoValueWords = 28;  // per channel: the engineering value of the last output, a float
static_assert(kovquedd::kRawWords + kAiChannels / 2 <= kInputWord);
static_assert(kAoValueWords + kAoChannels <= kovquedd::kValueWords);

inline void SetInputs(uint32_t slot, uint32_t bits) { kovsim_SetSlotWord(slot, kInputWord, bits & 3u); }
inline uint32_t Outputs(uint32_t slot) { return kovsim_GetSlotWord(slot, kOutputWord); }
inline kovquedd05::LastOutput Output(uint32_t slot, uint32_t channel) {
  const uint32_t word = kovsim_GetSlotWord(slot, kAoOutputWords + channel);
  return {(word & kovquedd05::kWritten) != 0, static_cast<uint16_t>(word), static_cast<int8_t>(word >> 16),
          std::bit_cast<float>(kovsim_GetSlotWord(slot, kAoValueWords + channel))};
}

}  // namespace kovquedd04
