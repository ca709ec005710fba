#pragma once
// The analog input cards: each cycle reads every configured channel through
// the card's library, as the raw converter value or the engineering value,
// into its variable. The classes of the family differ only in the data of
// their profile: which library, which models the slot may report, which
// ranges they accept and how many channels they read.
//
// States: 1 (no card or another model) and 2 (initialisation failed) re-check
// the slot and initialise again every cycle; 259 (a read failed) latches
// until the slot check fails, i.e. until the card is pulled and put back.
#include <cstdint>
#include <span>
#include <vector>

#include "analog_channel.h"
#include "io_card.h"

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

class AnalogInputCard final : public SlotCard {
 public:
  // `model` is the factory's text, null for the profiles with fixed models.
  AnalogInputCard(const AiProfile& profile, const char* model) : profile_(profile), expected_model_(model) {}
  ~AnalogInputCard() override { Close(nullptr); }

  uint16_t Configure(Vmdb* vmdb, CardNode* node) override;
  uint16_t Cycle(Vmdb* vmdb, CardNode* node) override;
  void Close(CardNode* node) override;

  bool jumper_clear() const { return jumper_clear_; }
  size_t channel_count() const { return channels_.size(); }

 private:
  struct Channel {
    CardChannel bound;
    AnalogChannelParameters parameters;
  };

  bool CheckSlot();
  bool InitCard();
  void ReadChannels(Vmdb* vmdb);

  const AiProfile& profile_;
  const char* expected_model_;
  std::vector<Channel> channels_;
  bool jumper_clear_ = false;
};

}  // namespace velmora::vada
