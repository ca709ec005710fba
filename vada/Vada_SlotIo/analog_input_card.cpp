#include "analog_input_card.h"

#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "kovquedd/kov_quedd01W.h"
#include "kovquedd/kov_quedd02HW.h"

namespace velmora::vada {
namespace {

const AiLibrary kQuedd02Library = {
    [](uint32_t slot) { return kov_quedd02HW_Init(static_cast<int32_t>(slot)); },
    [](uint32_t slot, bool) {
      uint32_t version = 0;
      int16_t jumper = 0;
      kov_quedd02HW_GetFirmwareVersion(static_cast<int32_t>(slot), &version);
      kov_quedd02HW_GetSingleEndJumper(static_cast<int32_t>(slot), &jumper);
      return jumper == 0;
    },
    [](uint32_t slot, int32_t index, int32_t range, int16_t* raw) {
      return kov_quedd02HW_ReadAIHex(static_cast<int32_t>(slot), index, range, raw);
    },
    [](uint32_t slot, int32_t index, int32_t range, float* value) {
      return kov_quedd02HW_ReadAI(static_cast<int32_t>(slot), index, range, value);
    },
};

// The channel index and range pass as 16 bits; both are at most 255 here.
const AiLibrary kQuedd01Library = {
    [](uint32_t slot) { return kov_quedd01W_Init(static_cast<int32_t>(slot)); },
    [](uint32_t slot, bool query_jumper) {
      kov_quedd01W_GetFirmwareVer_L1(static_cast<int32_t>(slot));
      return query_jumper && kov_quedd01W_GetSingleEndJumper(static_cast<int32_t>(slot)) == 0;
    },
    [](uint32_t slot, int32_t index, int32_t range, int16_t* raw) {
      return kov_quedd01W_ReadAIHex(static_cast<int32_t>(slot), static_cast<int16_t>(index),
                                    static_cast<int16_t>(range), raw);
    },
    [](uint32_t slot, int32_t index, int32_t range, float* value) {
      return kov_quedd01W_ReadAI(static_cast<int32_t>(slot), static_cast<int16_t>(index),
                                 static_cast<int16_t>(range), value);
    },
};

constexpr const char* kCurrentRangeOnly[] = {nullptr, nullptr, nullptr, nullptr, "+/-20mA"};
constexpr char kInitFailed[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d";
constexpr char kInitFailed15[] = "[KOV IO] ERROR: Q02-15 / V02-15 Driver Initialize Failed! slot = %d, ret = %d";

}  // namespace

const AiProfile kQuedd02AiCard = {&kQuedd02Library, {}, nullptr, kAiRangeTexts, true, 8, 16, kInitFailed};
const AiProfile kQuedd02AiCard15 = {
    &kQuedd02Library, {"V02-15", "Q02-15"}, "V02", kAiRangeTexts, true, 16, 31, kInitFailed15};
const AiProfile kQuedd02CurrentCard15 = {
    &kQuedd02Library, {"V02C-15", "Q02C-15"}, "V02C", kCurrentRangeOnly, true, 16, 16, kInitFailed15};
const AiProfile kQuedd01AiCard = {&kQuedd01Library, {}, nullptr, kAiRangeTexts, true, 8, 16, kInitFailed};
const AiProfile kQuedd01CurrentCard = {&kQuedd01Library, {}, nullptr, kCurrentRangeOnly, false, 8, 8, kInitFailed};

bool AnalogInputCard::CheckSlot() {
  if (profile_.fixed_models[0] == nullptr) return CheckSlotAgainst({expected_model_});
  return CheckSlotAgainst({profile_.fixed_models[0], profile_.fixed_models[1]});
}

bool AnalogInputCard::InitCard() {
  const int16_t result = profile_.library->init(slot_);
  if (result != 0) {
    DriverTracePrintf(profile_.init_failure, static_cast<int32_t>(slot_ + static_cast<uint32_t>(SlotOffset())),
                      static_cast<int32_t>(result));
    state_ = kCardInitFailed;
    return false;
  }
  jumper_clear_ = profile_.library->after_init(slot_, profile_.queries_jumper);
  return true;
}

uint16_t AnalogInputCard::Configure(Vmdb* vmdb, CardNode* node) {
  const char* requirement = profile_.requirement != nullptr ? profile_.requirement : expected_model_;
  if (profile_.fixed_models[0] == nullptr) {
    ConfigureSlot(node, {expected_model_}, requirement);
  } else {
    ConfigureSlot(node, {profile_.fixed_models[0], profile_.fixed_models[1]}, requirement);
  }
  if (state_ == kCardInOrder) InitCard();
  BindChannels(vmdb, node, [&](const IoConfigRecord* record, ChannelNode* channel, uint32_t code) {
    const uint32_t kind = code & kKindMask;
    if (kind != kKindAnalogInput && kind != kKindAnalogOutput) return;
    AnalogChannelParameters parameters{};
    if (!ParseAnalogChannel(ChannelParameters(channel), profile_.ranges, &parameters)) return;
    channels_.push_back({{record, channel, static_cast<int32_t>(code & kIndexMask)}, parameters});
  });
  return 0;
}

uint16_t AnalogInputCard::Cycle(Vmdb* vmdb, CardNode*) {
  if (state_ == kCardSlotCheckFailed || state_ == kCardInitFailed) {
    if (CheckSlot() && InitCard()) state_ = kCardInOrder;
  } else {
    CheckSlot();
  }
  if (state_ == kCardInOrder) {
    ReadChannels(vmdb);
    // A card pulled in the middle of the exchange shows as state 1 at once.
    if (state_ == kCardReadAiFailed) CheckSlot();
  }
  WriteStatusChannels(vmdb);
  return 0;
}

void AnalogInputCard::ReadChannels(Vmdb* vmdb) {
  const int32_t limit = jumper_clear_ ? profile_.channels_jumper_clear : profile_.channels_jumper_set;
  for (const Channel& channel : channels_) {
    const CardChannel& bound = channel.bound;
    if (bound.index >= limit || !IsChannelRecord(bound.record)) continue;
    if (channel.parameters.form == kValueRaw) {
      int16_t raw = 0;
      if (profile_.library->read_raw(slot_, bound.index, channel.parameters.range, &raw) == 0) {
        IoChannelSetDint(vmdb, bound.node, raw);
      } else {
        state_ = kCardReadAiFailed;
      }
    } else {
      float value = 0.0f;
      if (profile_.library->read_value(slot_, bound.index, channel.parameters.range, &value) == 0) {
        IoChannelSetReal(vmdb, bound.node, value);
      } else {
        state_ = kCardReadAiFailed;
      }
    }
  }
}

void AnalogInputCard::Close(CardNode*) {
  channels_.clear();
  ReleaseStatusChannels();
}

}  // namespace velmora::vada
