#pragma once
// The analog output cards: each cycle sends every configured channel's
// variable to the card through its library, as the raw converter value (the
// DINT's low 16 bits) or as the engineering value limited to the channel's
// range. The classes differ only in the data of their profile.
//
// States: 1 and 2 re-check the slot and initialise again every cycle; 258 (a
// refused write, for the classes whose library answers) latches until the
// slot check fails, i.e. until the card is pulled and put back.
#include <cstdint>
#include <span>
#include <vector>

#include "analog_channel.h"
#include "io_card.h"

namespace velmora::vada {

// The calls of a card library, in one form for every library. Range codes
// are the card's own (its range table); results 0 on success.
struct AoLibrary {
  int16_t (*init)(uint32_t slot);
  void (*after_init)(uint32_t slot);  // the firmware query
  int16_t (*write_raw)(uint32_t slot, int32_t index, int32_t range, int16_t raw);
  int16_t (*write_value)(uint32_t slot, int32_t index, int32_t range, float value);
};

struct AoRange {
  const char* text;  // "rt"
  double low, high;  // an engineering value is limited to these
};

struct AoProfile {
  const AoLibrary* library;
  std::span<const AoRange> ranges;
  int32_t channels;     // indexes served: 0 to channels - 1
  bool checks_writes;   // a refused write enters state 258
  const char* init_failure;  // trace format: configured slot, library result
};

extern const AoProfile kQuedd03AoCard;
extern const AoProfile kQuedd05AoCard4;
extern const AoProfile kQuedd05AoCard8;

class AnalogOutputCard final : public SlotCard {
 public:
  AnalogOutputCard(const AoProfile& profile, const char* model) : profile_(profile), expected_model_(model) {}
  ~AnalogOutputCard() override { Close(nullptr); }

  uint16_t Configure(Vmdb* vmdb, CardNode* node) override;
  uint16_t Cycle(Vmdb* vmdb, CardNode* node) override;
  void Close(CardNode* node) override;

 private:
  struct Channel {
    CardChannel bound;
    AnalogChannelParameters parameters;
  };

  bool CheckSlot() { return CheckSlotAgainst({expected_model_}); }
  bool InitCard();
  void WriteChannels(Vmdb* vmdb);

  const AoProfile& profile_;
  const char* expected_model_;
  std::vector<Channel> channels_;
};

}  // namespace velmora::vada
