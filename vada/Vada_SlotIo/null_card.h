#pragma once
// The card of the two series-only keys: registered and called like any card,
// it does no I/O, writes no status channel and traces nothing.
#include "io_card.h"

namespace velmora::vada {

class NullCard final : public IoCard {
 public:
  uint16_t Configure(Vmdb*, CardNode*) override { return 0; }
  uint16_t Cycle(Vmdb*, CardNode*) override { return 0; }
  void Close(CardNode*) override {}
};

}  // namespace velmora::vada
