// The multi-function card library on the simulated backplane.
#include "kovquedd/kov_quedd04W.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "kovquedd/quedd04_registers.h"
#include "quedd_ai_core.h"

namespace {

using namespace kovquedd04;
using kovquedd::kBadArgument;
using kovquedd::kDone;

// Limits of one output range, in volts or milliamperes.
struct AoScale {
  double low, high;
};
// The range code is the index, so the order of the entries is part of the interface.
constexpr AoScale kAoScales[] = {{-10.0, 10.0}, {-5.0, 5.0}, {0.0, 10.0}, {0.0, 5.0}, {0.0, 20.0}};
// The raw count that stands for a range's largest magnitude, also on the ranges that start at 0.
constexpr double kFullScale = 32768.0;

// Checks channel and range together, so a null result is the one test the write calls need before
// they touch a register.
const AoScale* AoScaleOf(int32_t channel, int16_t range) {
  if (channel < 0 || channel >= static_cast<int32_t>(kAoChannels)) return nullptr;
  if (range < 0 || range >= static_cast<int16_t>(std::size(kAoScales))) return nullptr;
  return &kAoScales[range];
}

// Channel and range must have passed AoScaleOf: channel 2 would put its output word at 28, where
// the value of channel 0 is kept.
void RecordOutput(uint32_t card, int32_t channel, int16_t range, int16_t raw, float value) {
  const auto index = static_cast<uint32_t>(channel);
  // Range 4 with raw 0x4000 is stored as 0x80044000. The narrowing casts keep each field inside
  // its own bits.
  kovsim_SetSlotWord(card, kAoOutputWords + index,
                     kovquedd05::kWritten | (static_cast<uint32_t>(static_cast<uint8_t>(range)) << 16) |
                         static_cast<uint16_t>(raw));
  kovsim_SetSlotWord(card, kAoValueWords + index, std::bit_cast<uint32_t>(value));
}

}  // namespace

extern "C" {

int16_t kov_quedd04W_Init(int32_t slot) { return kovquedd::Init("kov_quedd04W_Init", slot); }

int16_t kov_quedd04W_GetFirmwareVer(int32_t slot) {
  return kovquedd::Call<int16_t>("kov_quedd04W_GetFirmwareVer", slot, 0, [](uint32_t card, uint32_t& b) {
    // Bit 15 is cleared so that a version cannot look like a negative failure code.
    b = kovsim_GetSlotWord(card, kovquedd::kFirmwareWord) & 0x7FFFu;
    return static_cast<int16_t>(b);
  });
}

int16_t kov_quedd04W_ReadDIO(int32_t slot, uint16_t* inputs_word, uint16_t* outputs_word, uint8_t* inputs,
                             uint8_t* outputs) {
  return kovquedd::Call<int16_t>("kov_quedd04W_ReadDIO", slot, 0, [&](uint32_t card, uint32_t& b) {
    // All four pointers are tested before the first store, so a refused call leaves the caller's
    // memory untouched.
    if (inputs_word == nullptr || outputs_word == nullptr || inputs == nullptr || outputs == nullptr) {
      return kBadArgument;
    }
    const uint32_t in = kovsim_GetSlotWord(card, kInputWord);
    const uint32_t out = kovsim_GetSlotWord(card, kOutputWord);
    *inputs_word = static_cast<uint16_t>(in);
    *outputs_word = static_cast<uint16_t>(out);
    // Both arrays must hold kDigitalPoints bytes. An input word of 2 gives the bytes 0 and 1.
    for (uint32_t i = 0; i < kDigitalPoints; ++i) {
      inputs[i] = static_cast<uint8_t>((in >> i) & 1u);
      outputs[i] = static_cast<uint8_t>((out >> i) & 1u);
    }
    // Only the input word is handed to the log, not the outputs.
    b = in;
    return kDone;
  });
}

int16_t kov_quedd04W_WriteDOBit(int32_t slot, int32_t channel, int16_t value) {
  return kovquedd::Call<int16_t>("kov_quedd04W_WriteDOBit", slot, static_cast<uint32_t>(channel),
                                 [&](uint32_t card, uint32_t& b) {
    // Must come before the shift below, which is undefined for a negative count or one of 32 and
    // more.
    if (channel < 0 || channel >= static_cast<int32_t>(kDigitalPoints)) return kBadArgument;
    const uint32_t bit = 1u << channel;
    const uint32_t out = kovsim_GetSlotWord(card, kOutputWord);
    // Changes one bit and keeps the other output: with the word at 1, switching channel 1 on gives
    // 3, and switching channel 0 off then gives 2.
    kovsim_SetSlotWord(card, kOutputWord, value != 0 ? out | bit : out & ~bit);
    b = static_cast<uint16_t>(value);
    return kDone;
  });
}

int16_t kov_quedd04W_ReadAIHex(int32_t slot, int32_t channel, int16_t range, int16_t* raw) {
  // The limit is this card's six channels; without the last argument the core would accept 32.
  return kovquedd::ReadRaw("kov_quedd04W_ReadAIHex", slot, channel, range, raw, static_cast<int32_t>(kAiChannels));
}

int16_t kov_quedd04W_ReadAI(int32_t slot, int32_t channel, int16_t range, float* value) {
  return kovquedd::ReadValue("kov_quedd04W_ReadAI", slot, channel, range, value, static_cast<int32_t>(kAiChannels));
}

int16_t kov_quedd04W_WriteAOHex(int32_t slot, int32_t channel, int16_t range, int16_t raw) {
  return kovquedd::Call<int16_t>("kov_quedd04W_WriteAOHex", slot, static_cast<uint32_t>(channel),
                                 [&](uint32_t card, uint32_t& b) {
    const AoScale* scale = AoScaleOf(channel, range);
    if (scale == nullptr) return kBadArgument;
    // For a range starting at 0 the upper limit wins. Raw 16384 on code 4 is then 16384 x 20 /
    // 32768 = 10 mA.
    const double magnitude = std::max(-scale->low, scale->high);
    RecordOutput(card, channel, range, raw, static_cast<float>(raw * magnitude / kFullScale));
    b = static_cast<uint16_t>(raw);
    return kDone;
  });
}

int16_t kov_quedd04W_WriteAO(int32_t slot, int32_t channel, int16_t range, float value) {
  return kovquedd::Call<int16_t>("kov_quedd04W_WriteAO", slot, static_cast<uint32_t>(channel),
                                 [&](uint32_t card, uint32_t& b) {
    const AoScale* scale = AoScaleOf(channel, range);
    // NaN is refused here because clamp would pass it on to the integer conversion, where the
    // result is undefined.
    if (scale == nullptr || std::isnan(value)) return kBadArgument;
    const double limited = std::clamp(static_cast<double>(value), scale->low, scale->high);
    const double magnitude = std::max(-scale->low, scale->high);
    // The second clamp is needed at the top of a range: 10 V on code 0 gives 32768, one more than
    // 16 signed bits hold, and becomes 32767. 2.5 V on code 1 gives 16384.
    const auto raw = static_cast<int16_t>(std::clamp(limited * kFullScale / magnitude, -32768.0, 32767.0));
    // The value word takes the value as received; the limits act on the raw value alone.
    RecordOutput(card, channel, range, raw, value);
    b = std::bit_cast<uint32_t>(value);  // the log shows the value as received
    return kDone;
  });
}

}  // extern "C"
