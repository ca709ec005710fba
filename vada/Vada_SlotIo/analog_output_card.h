#pragma once
// The analog output cards: each cycle sends every configured channel's
// variable to the card through its library, as the raw converter value (the
// DINT's low 16 bits) or as the engineering value limited to the channel's
// range. The classes differ only in the data of their profile.
//
// A refused write enters 258 for the classes whose library answers (see
// analog_card.h for the states).
#include <cstdint>
#include <span>
#include <vector>

#include "analog_card.h"

namespace velmora::vada {

// The calls of a card library, in one form for every library. Range codes
// are the card's own (its range table); results 0 on success.
struct AoLibrary {
  int16_t (*init)(uint32_t slot);
  void (*after_init)(uint32_t slot);  // the firmware query
  int16_t (*write_raw)(uint32_t slot, int32_t index, int32_t range, int16_t raw);
  int16_t (*write_value)(uint32_t slot, int32_t index, int32_t range, float value);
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

class AnalogOutputCard final : public AnalogCard {
 public:
  AnalogOutputCard(const AoProfile& profile, const char* model)
      : AnalogCard({model, nullptr}, model, profile.init_failure),
        profile_(profile),
        range_texts_(RangeTexts(profile.ranges)) {}

 private:
  int16_t InitLibrary() override { return profile_.library->init(slot_); }
  void AfterInit() override { profile_.library->after_init(slot_); }
  bool ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const override;
  void Exchange(Vmdb* vmdb) override;

  const AoProfile& profile_;
  std::vector<const char*> range_texts_;
};

}  // namespace velmora::vada
