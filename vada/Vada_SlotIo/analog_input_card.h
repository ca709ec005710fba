#pragma once
// The analog input cards: each cycle reads every configured channel through
// the card's library, as the raw converter value or the engineering value,
// into its variable. The classes of the family differ only in the data of
// their profile: which library, which models the slot may report, which
// ranges they accept and how many channels they read.
//
// A failed read enters 259 (see analog_card.h for the states).
#include <cstdint>
#include <span>

#include "analog_card.h"

namespace velmora::vada {

// The calls of a card library, in one form for every library.
struct AiLibrary {
  int16_t (*init)(uint32_t slot);
  // The calls after a successful initialisation: the firmware query and,
  // when asked, the jumper query; true when the jumper reads 0.
  bool (*after_init)(uint32_t slot, bool query_jumper);
  int16_t (*read_raw)(uint32_t slot, int32_t index, int32_t range, int16_t* raw);
  int16_t (*read_value)(uint32_t slot, int32_t index, int32_t range, float* value);
};

struct AiProfile {
  const AiLibrary* library;
  // The models the slot may report; both null: the model the factory gave.
  const char* fixed_models[2];
  // Named as the requirement in the mismatch trace; null: the given model.
  const char* requirement;
  // The accepted "rt" texts at their codes (null where a code is refused).
  std::span<const char* const> ranges;
  bool queries_jumper;
  // Channel indexes read: below the first when the jumper read 0, else
  // below the second.
  int32_t channels_jumper_clear;
  int32_t channels_jumper_set;
  const char* init_failure;  // trace format: configured slot, library result
};

extern const AiProfile kQuedd02AiCard;
extern const AiProfile kQuedd02AiCard15;
extern const AiProfile kQuedd02CurrentCard15;
extern const AiProfile kQuedd01AiCard;
extern const AiProfile kQuedd01CurrentCard;

class AnalogInputCard final : public AnalogCard {
 public:
  // `model` is the factory's text, null for the profiles with fixed models.
  AnalogInputCard(const AiProfile& profile, const char* model);

 private:
  int16_t InitLibrary() override { return profile_.library->init(slot_); }
  void AfterInit() override { jumper_clear_ = profile_.library->after_init(slot_, profile_.queries_jumper); }
  bool ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const override;
  void Exchange(Vmdb* vmdb) override;

  const AiProfile& profile_;
  bool jumper_clear_ = false;
};

}  // namespace velmora::vada
