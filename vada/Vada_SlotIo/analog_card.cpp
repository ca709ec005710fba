/*
 * Carries an analog card from configuration through its cycles, with state_ deciding what each
 * step may do. Configure binds the channels even when the slot check or initialisation failed, so
 * that a later Cycle can recover the card and exchange them without a new configuration. The
 * status channels are written last in a cycle and so show the state it ended with.
 */
#include "analog_card.h"

#include "common/driver_trace.h"

namespace velmora::vada {

bool AnalogCard::InitCard() {
  const int16_t result = InitLibrary();
  if (result != 0) {
    DriverTracePrintf(init_failure_, static_cast<int32_t>(slot_ + static_cast<uint32_t>(SlotOffset())),
                      static_cast<int32_t>(result));
    state_ = kCardInitFailed;
    return false;
  }
  AfterInit();
  return true;
}

uint16_t AnalogCard::Configure(Vmdb* vmdb, CardNode* node) {
  ConfigureSlot(node, {models_[0], models_[1]}, requirement_);
  if (state_ == kCardInOrder) InitCard();
  BindChannels(vmdb, node, [&](const IoConfigRecord* record, ChannelNode* channel, uint32_t code) {
    const uint32_t kind = code & kKindMask;
    if (kind > kKindAnalogOutput) return;
    AnalogChannelParameters parameters{};
    if (!ParseChannel(kind, channel, &parameters)) return;
    channels_.push_back({record, channel, kind, static_cast<int32_t>(code & kIndexMask), parameters});
  });
  return 0;
}

uint16_t AnalogCard::Cycle(Vmdb* vmdb, CardNode*) {
  if (state_ == kCardSlotCheckFailed || state_ == kCardInitFailed) {
    // The order matters: the library is initialised only once the slot holds an accepted model,
    // and the exchange below runs in the same cycle after a recovery.
    if (CheckSlot() && InitCard()) state_ = kCardInOrder;
  } else {
    CheckSlot();
  }
  if (state_ == kCardInOrder) {
    Exchange(vmdb);
    // A card pulled in the middle of the exchange shows as state 1 at once.
    if (state_ != kCardInOrder) CheckSlot();
  }
  WriteStatusChannels(vmdb);
  return 0;
}

void AnalogCard::Close(CardNode*) {
  channels_.clear();
  ReleaseStatusChannels();
}

std::vector<const char*> RangeTexts(std::span<const AoRange> ranges) {
  std::vector<const char*> texts;
  for (const AoRange& range : ranges) texts.push_back(range.text);
  return texts;
}

}  // namespace velmora::vada
