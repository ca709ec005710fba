#pragma once
// The answer to the workbench's "j8red?" from the unit's own state, as plain
// code. An active unit answers "j8red=S;c=" and its partner's state ("0;"
// none linked, "U;" linked without a prepared copy, "R;" holding one). A
// passive unit answers "j8red=C;" while it follows a partner (the text its
// gateway has always answered) and "j8red=C;c=0;" while it follows nobody.
#include <string>

namespace velmora {

struct UnitState {
  bool active = false;
  bool following = false;       // passive: follows its partner on a LAN that carries
  bool partner_linked = false;  // active: a partner is linked to this unit's server
  bool partner_holds_copy = false;
};

std::string RedundancyStateText(const UnitState& unit);

}  // namespace velmora
