#pragma once
// Every digital input, output and combined slot card: the factory hands over
// the model text and the numbers of inputs and outputs. Each cycle reads back
// the card's output word, sets the configured output bits from their
// variables, writes the word, reads the input word and writes the configured
// inputs, then shows its health on the status channels.
//
// After a failed call the card does no I/O until a cycle whose slot check
// passes; that cycle ends in state 0 without I/O, and I/O resumes in the next.
#include <cstdint>
#include <vector>

#include "io_card.h"

namespace velmora::vada {

class DigitalCard final : public SlotCard {
 public:
  DigitalCard(const char* model, int32_t inputs, int32_t outputs);
  ~DigitalCard() override = default;

  uint16_t Configure(Vmdb* vmdb, CardNode* node) override;
  uint16_t Cycle(Vmdb* vmdb, CardNode* node) override;
  void Close(CardNode* node) override;

  const char* expected_model() const { return expected_model_; }
  int32_t input_count() const { return input_count_; }
  int32_t output_count() const { return output_count_; }

 private:
  bool CheckSlot() { return CheckSlotAgainst({expected_model_}); }
  // False after a failed call (the state says which).
  bool ExchangeOutputs(Vmdb* vmdb);
  bool ExchangeInputs(Vmdb* vmdb);

  const char* expected_model_;
  int32_t input_count_;
  int32_t output_count_;
  std::vector<CardChannel> outputs_;
  std::vector<CardChannel> inputs_;
};

}  // namespace velmora::vada
