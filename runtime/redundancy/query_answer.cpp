/*
 * Picks the answer by role first, so a passive unit's partner_linked and partner_holds_copy go
 * unread.
 */
#include "redundancy/query_answer.h"

namespace velmora {

std::string RedundancyStateText(const UnitState& unit) {
  if (!unit.active) return unit.following ? "j8red=C;" : "j8red=C;c=0;";
  return std::string("j8red=S;c=") + (!unit.partner_linked ? "0;" : unit.partner_holds_copy ? "R;" : "U;");
}

}  // namespace velmora
