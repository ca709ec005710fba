#pragma once
// The multi-function card "Q04": two digital inputs, two digital outputs, six
// analog inputs and two analog outputs. Each cycle reads the digital inputs
// once for the whole card, then serves each configured channel with one call
// into its library. Channels with an index the card does not have stay
// configured and are never served.
//
// Failures: 257 a digital input read (the digital inputs are still written
// in that cycle), 258 an analog output write, 259 an analog input read;
// digital output writes are not checked (see analog_card.h for the states).
#include <cstdint>
#include <vector>

#include "analog_card.h"

namespace velmora::vada {

class Quedd04MultiCard final : public AnalogCard {
 public:
  explicit Quedd04MultiCard(const char* model);

 private:
  int16_t InitLibrary() override;
  void AfterInit() override;
  bool ParseChannel(uint32_t kind, const ChannelNode* channel, AnalogChannelParameters* out) const override;
  void Exchange(Vmdb* vmdb) override;

  std::vector<const char*> output_range_texts_;
};

}  // namespace velmora::vada
