#include "analog_output_card.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "kovquedd/kov_quedd03W.h"
#include "kovquedd/kov_quedd05U.h"

namespace velmora::vada {
namespace {

constexpr AoRange kQuedd05Ranges[] = {
    {"0~5V", 0.0, 5.0},     {"0~10V", 0.0, 10.0},   {"+/-5V", -5.0, 5.0},
    {"+/-10V", -10.0, 10.0}, {"0~20mA", 0.0, 20.0}, {"4~20mA", 0.0, 20.0},
};

// The card numbers "0~20mA" 4 and "4~20mA" 5; the library reads 4 as 4-20 mA
// and 5 as 0-20 mA. Mapped by meaning here, so each range gets its scaling.
int16_t Quedd05LibraryRange(int32_t range) {
  return static_cast<int16_t>(range == 4 ? 5 : range == 5 ? 4 : range);
}

const AoLibrary kQuedd05Library = {
    [](uint32_t slot) { return static_cast<int16_t>(kov_quedd05U_Init(static_cast<int32_t>(slot))); },
    [](uint32_t slot) {
      uint16_t version = 0;
      kov_quedd05U_GetFirmwareVersion(static_cast<int32_t>(slot), &version);
    },
    [](uint32_t slot, int32_t index, int32_t range, int16_t raw) {
      return static_cast<int16_t>(
          kov_quedd05U_WriteAOHex(static_cast<int32_t>(slot), index, Quedd05LibraryRange(range), raw));
    },
    [](uint32_t slot, int32_t index, int32_t range, float value) {
      return static_cast<int16_t>(
          kov_quedd05U_WriteAO(static_cast<int32_t>(slot), index, Quedd05LibraryRange(range), value));
    },
};

constexpr AoRange kQuedd03Ranges[] = {{"+/-10V", -10.0, 10.0}, {"0~20mA", 0.0, 20.0}};
constexpr int32_t kQuedd03Voltage = 0;

// The range chooses the call; the card does not look at the results.
const AoLibrary kQuedd03Library = {
    [](uint32_t slot) { return kov_quedd03W_Initial(static_cast<int32_t>(slot)); },
    [](uint32_t slot) { kov_quedd03W_GetFirmwareVersion(static_cast<int32_t>(slot)); },
    [](uint32_t slot, int32_t index, int32_t range, int16_t raw) {
      const auto card = static_cast<int32_t>(slot);
      if (range == kQuedd03Voltage) return kov_quedd03W_VoltageOut_Hex(card, index, raw);
      return kov_quedd03W_CurrentOut_Hex(card, index, raw < 0 ? int16_t{0} : raw);
    },
    [](uint32_t slot, int32_t index, int32_t range, float value) {
      const auto card = static_cast<int32_t>(slot);
      if (range == kQuedd03Voltage) return kov_quedd03W_VoltageOut(card, index, value);
      return kov_quedd03W_CurrentOut(card, index, value);
    },
};

constexpr char kInitFailed[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d";
constexpr char kInitFailedLine[] = "[KOV IO] ERROR: Driver Initialize Failed! slot = %d, ret = %d\n";

// The range texts of a profile, in code order, for the parameter parse.
std::vector<const char*> RangeTexts(std::span<const AoRange> ranges) {
  std::vector<const char*> texts;
  for (const AoRange& range : ranges) texts.push_back(range.text);
  return texts;
}

}  // namespace

const AoProfile kQuedd03AoCard = {&kQuedd03Library, kQuedd03Ranges, 8, false, kInitFailed};
const AoProfile kQuedd05AoCard4 = {&kQuedd05Library, kQuedd05Ranges, 4, true, kInitFailedLine};
const AoProfile kQuedd05AoCard8 = {&kQuedd05Library, kQuedd05Ranges, 8, true, kInitFailedLine};

bool AnalogOutputCard::InitCard() {
  const int16_t result = profile_.library->init(slot_);
  if (result != 0) {
    DriverTracePrintf(profile_.init_failure, static_cast<int32_t>(slot_ + static_cast<uint32_t>(SlotOffset())),
                      static_cast<int32_t>(result));
    state_ = kCardInitFailed;
    return false;
  }
  profile_.library->after_init(slot_);
  return true;
}

uint16_t AnalogOutputCard::Configure(Vmdb* vmdb, CardNode* node) {
  ConfigureSlot(node, {expected_model_}, expected_model_);
  if (state_ == kCardInOrder) InitCard();
  const std::vector<const char*> ranges = RangeTexts(profile_.ranges);
  BindChannels(vmdb, node, [&](const IoConfigRecord* record, ChannelNode* channel, uint32_t code) {
    const uint32_t kind = code & kKindMask;
    if (kind != kKindAnalogInput && kind != kKindAnalogOutput) return;
    AnalogChannelParameters parameters{};
    if (!ParseAnalogChannel(ChannelParameters(channel), ranges, &parameters)) return;
    channels_.push_back({{record, channel, static_cast<int32_t>(code & kIndexMask)}, parameters});
  });
  return 0;
}

uint16_t AnalogOutputCard::Cycle(Vmdb* vmdb, CardNode*) {
  if (state_ == kCardSlotCheckFailed || state_ == kCardInitFailed) {
    if (CheckSlot() && InitCard()) state_ = kCardInOrder;
  } else {
    CheckSlot();
  }
  if (state_ == kCardInOrder) {
    WriteChannels(vmdb);
    // A card pulled in the middle of the exchange shows as state 1 at once.
    if (state_ == kCardWriteAoFailed) CheckSlot();
  }
  WriteStatusChannels(vmdb);
  return 0;
}

void AnalogOutputCard::WriteChannels(Vmdb* vmdb) {
  for (const Channel& channel : channels_) {
    const CardChannel& bound = channel.bound;
    if (bound.index >= profile_.channels || !IsChannelRecord(bound.record)) continue;
    const int32_t range = channel.parameters.range;
    int16_t result = 0;
    if (channel.parameters.form == kValueRaw) {
      result = profile_.library->write_raw(slot_, bound.index, range,
                                           static_cast<int16_t>(IoChannelGetDint(vmdb, bound.node)));
    } else {
      // Limited in double, so that no value outside the float range reaches
      // the narrowing; a NaN has no output to stand for and is not sent.
      const double value = IoChannelGetLreal(vmdb, bound.node);
      if (std::isnan(value)) continue;
      const AoRange& limits = profile_.ranges[static_cast<size_t>(range)];
      const double limited = std::min(std::max(value, limits.low), limits.high);
      result = profile_.library->write_value(slot_, bound.index, range, static_cast<float>(limited));
    }
    if (result != 0 && profile_.checks_writes) state_ = kCardWriteAoFailed;
  }
}

void AnalogOutputCard::Close(CardNode*) {
  channels_.clear();
  ReleaseStatusChannels();
}

}  // namespace velmora::vada
