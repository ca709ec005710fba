#include "redundancy/follower_reaction.h"

namespace velmora {

FollowerReaction ReactToServerMessage(const uint8_t message[4], bool partner_running, bool copy_held) {
  FollowerReaction r;
  const bool main = message[1] == 'M';
  const uint8_t state = message[2];
  if (main && state == '3') {
    r.partner_stopped = true;
    r.check_code = true;
  } else if (main && state == 'D') {
    r.take_data = copy_held;
    r.skip_data = !copy_held;
  }
  if (main && state == 'S') r.other_lan = true;
  bool running = partner_running && !r.partner_stopped;
  if (!running && state == 'R') {
    r.prepare_copy = true;
  } else if (running && state == '0' && main) {
    // Only the active partner stopping its application ends the copy. A
    // partner that is not active runs nothing whatever it ran before (it
    // started again, or yielded): the copy then holds the newest data there
    // are, and stays.
    r.partner_stopped = true;
    running = false;
  }
  r.partner_running_after = running;
  return r;
}

}  // namespace velmora
