/*
 * Reads analog inputs through one of two card libraries, each wrapped in a table of functions with
 * a common signature. A profile joins such a table with the accepted models, ranges and channel
 * limits, so the class itself has no branch per card. Initialisation stores the jumper state, and
 * each exchange derives its channel limit from it.
 */
#include "analog_input_card.h"

#include "kovquedd/kov_quedd01W.h"
#include "kovquedd/kov_quedd02HW.h"

namespace velmora::vada {
namespace {

// The query flag is ignored here and the jumper is read regardless; the profiles using this table
// all set the flag. The firmware version is fetched but not kept.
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
      // Without a query the answer is false, which selects the second channel limit. For
      // kQuedd01CurrentCard, the profile that does not ask, both limits are 8.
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

// The nulls keep "+/-20mA" at code 4, its place in kAiRangeTexts, because the position is what
// reaches the library as the range.
constexpr const char* kCurrentRangeOnly[] = {nullptr, nullptr, nullptr, nullptr, "+/-20mA"};
constexpr char kInitFailed[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d";
constexpr char kInitFailed15[] = "[KOV IO] ERROR: Q02-15 / V02-15 Driver Initialize Failed! slot = %d, ret = %d";

}  // namespace

const AiProfile kQuedd02AiCard = {&kQuedd02Library, {}, nullptr, kAiRangeTexts, true, 8, 16, kInitFailed};
// With the jumper at 0 this card reads indexes 0 to 15, otherwise 0 to 30.
const AiProfile kQuedd02AiCard15 = {
    &kQuedd02Library, {"V02-15", "Q02-15"}, "V02", kAiRangeTexts, true, 16, 31, kInitFailed15};
const AiProfile kQuedd02CurrentCard15 = {
    &kQuedd02Library, {"V02C-15", "Q02C-15"}, "V02C", kCurrentRangeOnly, true, 16, 16, kInitFailed15};
const AiProfile kQuedd01AiCard = {&kQuedd01Library, {}, nullptr, kAiRangeTexts, true, 8, 16, kInitFailed};
const AiProfile kQuedd01CurrentCard = {&kQuedd01Library, {}, nullptr, kCurrentRangeOnly, false, 8, 8, kInitFailed};

// The first fixed model decides whether `model` is used at all. The base is constructed before
// profile_, so its arguments must read the parameter. profile_ is a reference, and the profile has
// to outlive the card.
AnalogInputCard::AnalogInputCard(const AiProfile& profile, const char* model)
    : AnalogCard(profile.fixed_models[0] != nullptr ? std::array{profile.fixed_models[0], profile.fixed_models[1]}
                                                    : std::array<const char*, 2>{model, nullptr},
                 profile.requirement != nullptr ? profile.requirement : model, profile.init_failure),
      profile_(profile) {}

bool AnalogInputCard::ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const {
  // A channel of the output kind is kept too and is then read like an input, since Exchange does
  // not look at the kind.
  if (kind != kKindAnalogInput && kind != kKindAnalogOutput) return false;
  return ParseAnalogChannel(ChannelParameters(channel), profile_.ranges, out);
}

void AnalogInputCard::Exchange(Vmdb* vmdb) {
  // Worked out in each cycle because a recovered card is initialised again and may report another
  // jumper setting; channels beyond the limit stay bound and are merely passed over.
  const int32_t limit = jumper_clear_ ? profile_.channels_jumper_clear : profile_.channels_jumper_set;
  for (const Channel& channel : channels_) {
    if (channel.index >= limit || !IsChannelRecord(channel.record)) continue;
    ReadInput(vmdb, channel, profile_.library->read_raw, profile_.library->read_value);
  }
}

}  // namespace velmora::vada
