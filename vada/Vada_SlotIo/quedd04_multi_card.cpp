/*
 * Serves a card that mixes digital and analog points through one library. Exchange reads the
 * digital points in one call, then walks channels_ in order and picks the transfer by the
 * channel's kind. The small functions before the class adapt the library calls to the parameter
 * types used by ReadInput and WriteOutput, in a raw and an engineering form. kMultiAoRanges ties
 * parsing to writing: its row number is the parsed range, the index of the limits and the
 * library's range code.
 */
#include "quedd04_multi_card.h"

#include "common/driver_trace.h"
#include "kovquedd/kov_quedd04W.h"

namespace velmora::vada {
namespace {

// Exchange serves the indexes below these counts: digital index 1 is served, 2 is skipped.
constexpr int32_t kDigitalPoints = 2;
constexpr int32_t kAnalogInputs = 6;
constexpr int32_t kAnalogOutputs = 2;

// Code 2 is "0~10V" and 3 "0~5V": the library's order.
constexpr AoRange kMultiAoRanges[] = {
    {"+/-10V", -10.0, 10.0}, {"+/-5V", -5.0, 5.0}, {"0~10V", 0.0, 10.0}, {"0~5V", 0.0, 5.0}, {"0~20mA", 0.0, 20.0},
};

constexpr char kInitFailed[] = "[KOV IO] ERROR: Quedd-04 Hardware Initialize Failed! slot = %d, ret = %d";

// The library takes the slot and index as 32 bits, range codes and values as
// 16; range codes are at most 4 here.
int16_t ReadRaw(uint32_t slot, int32_t index, int32_t range, int16_t* raw) {
  return kov_quedd04W_ReadAIHex(static_cast<int32_t>(slot), index, static_cast<int16_t>(range), raw);
}
int16_t ReadValue(uint32_t slot, int32_t index, int32_t range, float* value) {
  return kov_quedd04W_ReadAI(static_cast<int32_t>(slot), index, static_cast<int16_t>(range), value);
}
int16_t WriteRaw(uint32_t slot, int32_t index, int32_t range, int16_t raw) {
  return kov_quedd04W_WriteAOHex(static_cast<int32_t>(slot), index, static_cast<int16_t>(range), raw);
}
int16_t WriteValue(uint32_t slot, int32_t index, int32_t range, float value) {
  return kov_quedd04W_WriteAO(static_cast<int32_t>(slot), index, static_cast<int16_t>(range), value);
}

}  // namespace

Quedd04MultiCard::Quedd04MultiCard(const char* model)
    : AnalogCard({model, nullptr}, model, kInitFailed), output_range_texts_(RangeTexts(kMultiAoRanges)) {}

int16_t Quedd04MultiCard::InitLibrary() {
  DriverTracePrintf("Hardware Initialize");
  return kov_quedd04W_Init(static_cast<int32_t>(slot_));
}

// The query's result is dropped, so a failure here does not change the state.
void Quedd04MultiCard::AfterInit() { kov_quedd04W_GetFirmwareVer(static_cast<int32_t>(slot_)); }

bool Quedd04MultiCard::ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const {
  if (kind == kKindAnalogInput) return ParseAnalogChannel(ChannelParameters(channel), kAiRangeTexts, out);
  if (kind == kKindAnalogOutput) return ParseAnalogChannel(ChannelParameters(channel), output_range_texts_, out);
  return true;  // a digital channel has no parameters
}

void Quedd04MultiCard::Exchange(Vmdb* vmdb) {
  // The input bytes start at 0 so that a failed read leaves the inputs off
  // rather than stack contents.
  uint16_t inputs_word = 0;
  uint16_t outputs_word = 0;
  uint8_t inputs[kDigitalPoints] = {};
  uint8_t outputs[kDigitalPoints] = {};
  const auto card = static_cast<int32_t>(slot_);
  // The walk goes on after a failure. An analog output write that fails later in the same cycle
  // replaces 257 with 258.
  if (kov_quedd04W_ReadDIO(card, &inputs_word, &outputs_word, inputs, outputs) != 0) state_ = kCardReadDiFailed;
  for (const Channel& channel : channels_) {
    if (!IsChannelRecord(channel.record)) continue;
    switch (channel.kind) {
      case kKindDigitalInput:
        if (channel.index < kDigitalPoints) IoChannelSetBool(vmdb, channel.node, inputs[channel.index] != 0 ? 1 : 0);
        break;
      case kKindDigitalOutput:
        if (channel.index < kDigitalPoints) {
          // Writes a single point, so outputs without a channel are left alone and no read-back is
          // needed, unlike the word write of DigitalCard.
          kov_quedd04W_WriteDOBit(card, channel.index, IoChannelGetBool(vmdb, channel.node) != 0 ? 1 : 0);
        }
        break;
      case kKindAnalogInput:
        if (channel.index < kAnalogInputs) ReadInput(vmdb, channel, ReadRaw, ReadValue);
        break;
      case kKindAnalogOutput:
        if (channel.index < kAnalogOutputs) {
          // The range must be 0 to 4 to stay inside the table. An output set to "0~10V" has range
          // 2, so its limits are 0.0 and 10.0.
          const AoRange& limits = kMultiAoRanges[channel.parameters.range];
          if (WriteOutput(vmdb, channel, limits.low, limits.high, WriteRaw, WriteValue) != 0) {
            state_ = kCardWriteAoFailed;
          }
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace velmora::vada
