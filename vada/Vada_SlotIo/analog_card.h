#pragma once
// The frame of the analog and multi-function cards: the channels bound at
// configuration with their parameter texts, the initialisation through the
// card library, and the cycle that recovers a card in state 1 or 2, exchanges
// the channels while the card is in order and checks the slot again at once
// when the exchange failed. A class gives its library calls, which channels
// it keeps and its exchange.
//
// States: 1 (no card or another model) and 2 (initialisation failed) re-check
// the slot and initialise again every cycle; a failed exchange (257, 258,
// 259) latches until the slot check fails, i.e. until the card is pulled and
// put back.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "analog_channel.h"
#include "foundation/io_node_access.h"
#include "io_card.h"

namespace velmora::vada {

class AnalogCard : public SlotCard {
 public:
  ~AnalogCard() override { Close(nullptr); }

  uint16_t Configure(Vmdb* vmdb, CardNode* node) final;
  uint16_t Cycle(Vmdb* vmdb, CardNode* node) final;
  void Close(CardNode* node) final;

  size_t channel_count() const { return channels_.size(); }

 protected:
  struct Channel {
    const IoConfigRecord* record;
    ChannelNode* node;
    uint32_t kind;  // code & kKindMask
    int32_t index;  // code & kIndexMask
    AnalogChannelParameters parameters;  // zero for a digital channel
  };

  // `models`: the texts the slot may report (a null one matches nothing);
  // `requirement`: named in the mismatch trace; `init_failure`: the trace
  // format of a failed initialisation (configured slot, library result).
  AnalogCard(std::array<const char*, 2> models, const char* requirement, const char* init_failure)
      : models_(models), requirement_(requirement), init_failure_(init_failure) {}

  // The library's initialisation of the card: 0 on success.
  virtual int16_t InitLibrary() = 0;
  // The calls after a successful initialisation.
  virtual void AfterInit() = 0;
  // The parameters of a channel of the kind (kinds 0x000-0x300); false
  // drops the channel.
  virtual bool ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const = 0;
  // Serves every channel once; a failure sets its state and the remaining
  // channels are still served.
  virtual void Exchange(Vmdb* vmdb) = 0;

  // An analog input into its variable through the library's raw or
  // engineering read (slot, index, range, out); a failed read enters 259
  // and leaves the variable.
  template <class ReadRaw, class ReadValue>
  void ReadInput(Vmdb* vmdb, const Channel& channel, ReadRaw read_raw, ReadValue read_value);
  // An analog output from its variable through the library's raw or
  // engineering write (slot, index, range, value): the raw value is the
  // DINT's low 16 bits; the engineering value is limited to [low, high] in
  // double, so that no value outside the float range reaches the narrowing,
  // and a NaN, which has no output to stand for, is not sent (0 then). The
  // library's result.
  template <class WriteRaw, class WriteValue>
  int16_t WriteOutput(Vmdb* vmdb, const Channel& channel, double low, double high, WriteRaw write_raw,
                      WriteValue write_value);

  std::vector<Channel> channels_;

 private:
  bool CheckSlot() { return CheckSlotAgainst({models_[0], models_[1]}); }
  bool InitCard();

  std::array<const char*, 2> models_;
  const char* requirement_;
  const char* init_failure_;
};

template <class ReadRaw, class ReadValue>
void AnalogCard::ReadInput(Vmdb* vmdb, const Channel& channel, ReadRaw read_raw, ReadValue read_value) {
  const int32_t range = channel.parameters.range;
  if (channel.parameters.form == kValueRaw) {
    int16_t raw = 0;
    if (read_raw(slot_, channel.index, range, &raw) == 0) {
      IoChannelSetDint(vmdb, channel.node, raw);
      return;
    }
  } else {
    float value = 0.0f;
    if (read_value(slot_, channel.index, range, &value) == 0) {
      IoChannelSetReal(vmdb, channel.node, value);
      return;
    }
  }
  state_ = kCardReadAiFailed;
}

template <class WriteRaw, class WriteValue>
int16_t AnalogCard::WriteOutput(Vmdb* vmdb, const Channel& channel, double low, double high, WriteRaw write_raw,
                                WriteValue write_value) {
  const int32_t range = channel.parameters.range;
  if (channel.parameters.form == kValueRaw) {
    return write_raw(slot_, channel.index, range, static_cast<int16_t>(IoChannelGetDint(vmdb, channel.node)));
  }
  const double value = IoChannelGetLreal(vmdb, channel.node);
  if (std::isnan(value)) return 0;
  return write_value(slot_, channel.index, range, static_cast<float>(std::min(std::max(value, low), high)));
}

// An output range: its "rt" text and the limits of an engineering value.
struct AoRange {
  const char* text;
  double low, high;
};

// The texts of a range table, in code order, for the parameter parse.
std::vector<const char*> RangeTexts(std::span<const AoRange> ranges);

}  // namespace velmora::vada
