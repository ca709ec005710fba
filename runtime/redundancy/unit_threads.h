#pragma once
// The threads that drive one unit's passes on the controller
// (redundancy_unit.h): the role thread (time-critical), the server's thread
// (time-critical), the follower's thread (above normal; time-critical while
// it takes the partner's data) and the serial alive link's thread (above
// normal).
#include "redundancy/pass_thread.h"

namespace velmora {

struct RedundancyUnit;

class UnitThreads {
 public:
  explicit UnitThreads(RedundancyUnit* unit) : unit_(unit) {}
  ~UnitThreads() { Stop(); }

  // The unit starts passive and follows.
  void Start();
  // The serial link's passes end, then the line closes (the runtime's end
  // closes it first).
  void CloseAliveLink();
  // The role thread ends: the machine ends, the follower stops (its passes
  // run until it has), a request under way is waited for (the server's
  // passes run for a hand-over's last data), then every pass ends.
  void Stop();

 private:
  RedundancyUnit* unit_;
  PassThread role_, follower_, server_, serial_;
  bool started_ = false;
};

}  // namespace velmora
