#pragma once
// What the follower makes of one whole message of the partner's server, as
// plain code: the follower's thread and the simulated pair both act on it.
// It acts on the server's message only in these combinations: role M with
// "3" (code changed), "D" (data follow), "S" (the other LAN asked for) or "0"
// (the partner's application stopped), and "R" (it runs one) with any role.
#include <cstdint>

namespace velmora {

struct FollowerReaction {
  bool partner_stopped = false;  // the copy goes, and the code it was built from is forgotten
  bool check_code = false;       // compare the stored code with the partner's again
  bool take_data = false;        // a data exchange follows, into the copy
  bool skip_data = false;        // a data exchange follows, and no copy takes it: read past it
  bool other_lan = false;        // the partner asks to be followed on the other LAN
  bool prepare_copy = false;     // the partner runs an application: prepare a copy of it
  // After it, the follower's status: whether it holds a prepared copy.
  bool partner_running_after = false;
};

// `partner_running`: the partner was running an application and a copy of it
// is held; `copy_held`: a prepared copy is held.
FollowerReaction ReactToServerMessage(const uint8_t message[4], bool partner_running, bool copy_held);

}  // namespace velmora
