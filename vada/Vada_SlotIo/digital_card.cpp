/*
 * Exchanges a digital card's points as whole words, one bit per channel index. Configure sorts the
 * bound channels into an output and an input list, and Cycle walks the lists while state_ is 0.
 * state_ links the steps: a failed output exchange also keeps the inputs from being read in that
 * cycle, and the status channels are written last so that they show the outcome.
 */
#include "digital_card.h"

#include "foundation/io_node_access.h"
#include "kovsdk/kovsdk.h"

namespace velmora::vada {
namespace {

constexpr uint32_t kUnit = 0;

// Only the low byte counts, and nonzero means success: 0x101 succeeds, 0x100 fails.
bool Succeeded(int32_t result) { return (result & 0xFF) != 0; }

}  // namespace

DigitalCard::DigitalCard(const char* model, int32_t inputs, int32_t outputs)
    : expected_model_(model), input_count_(inputs), output_count_(outputs) {}

// A failed slot check is not returned and the channels are bound all the same, so a matching card
// found by a later cycle can be served.
uint16_t DigitalCard::Configure(Vmdb* vmdb, CardNode* node) {
  ConfigureSlot(node, {expected_model_}, expected_model_);
  BindChannels(vmdb, node, [&](const IoConfigRecord* record, ChannelNode* channel, uint32_t code) {
    const CardChannel bound{record, channel, static_cast<int32_t>(code & kIndexMask)};
    switch (code & kKindMask) {
      case kKindDigitalInput:
        inputs_.push_back(bound);
        break;
      case kKindDigitalOutput:
      case kKindAnalogInput:
      case kKindAnalogOutput:
        outputs_.push_back(bound);
        break;
      default:
        break;
    }
  });
  return 0;
}

uint16_t DigitalCard::Cycle(Vmdb* vmdb, CardNode*) {
  bool ok = true;
  if (state_ != kCardInOrder && !CheckSlot()) ok = false;
  if (output_count_ > 0 && state_ == kCardInOrder && !ExchangeOutputs(vmdb)) ok = false;
  if (input_count_ > 0 && state_ == kCardInOrder && !ExchangeInputs(vmdb)) ok = false;
  if (ok) state_ = kCardInOrder;
  WriteStatusChannels(vmdb);
  return 0;
}

bool DigitalCard::ExchangeOutputs(Vmdb* vmdb) {
  // Only the configured bits change: outputs no channel drives keep what the
  // card reports. A read-back that failed gives no word to start from, so
  // nothing is written rather than clearing those outputs.
  uint32_t bits = 0;
  const bool read_back = Succeeded(kov_ReadDO(kUnit, slot_, static_cast<uint32_t>(output_count_), &bits));
  if (read_back) {
    for (const CardChannel& output : outputs_) {
      if (!IsChannelRecord(output.record) || output.index < 0 || output.index >= output_count_) continue;
      // The range check above keeps the shift below 32. With bits 0x0001, index 3 and a true
      // variable the word becomes 0x0009.
      const uint32_t bit = 1u << output.index;
      bits = IoChannelGetBool(vmdb, output.node) != 0 ? bits | bit : bits & ~bit;
    }
  }
  if (read_back && Succeeded(kov_WriteDO(kUnit, slot_, static_cast<uint32_t>(output_count_), bits))) return true;
  state_ = kCardWriteDoFailed;
  // Runs after state 256 is set, since a failed check must replace it with 1; with the right model
  // still in the slot, 256 stays.
  CheckSlot();
  return false;
}

bool DigitalCard::ExchangeInputs(Vmdb* vmdb) {
  uint32_t bits = 0;
  if (!Succeeded(kov_ReadDI(kUnit, slot_, static_cast<uint32_t>(input_count_), &bits))) {
    // The input variables keep their earlier values.
    state_ = kCardReadDiFailed;
    CheckSlot();
    return false;
  }
  for (const CardChannel& input : inputs_) {
    if (!IsChannelRecord(input.record) || input.index < 0 || input.index >= input_count_) continue;
    IoChannelSetBool(vmdb, input.node, (bits >> input.index & 1u) != 0 ? 1 : 0);
  }
  return true;
}

void DigitalCard::Close(CardNode*) {
  outputs_.clear();
  inputs_.clear();
  ReleaseStatusChannels();
}

}  // namespace velmora::vada
