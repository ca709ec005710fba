#pragma once
// What the layer's threads tell the role machine (role_machine.h), and what
// the role thread (role_thread.h) publishes of its decisions.
//
// The serial link's thread, the alive TCP thread, the follower, the server
// thread, the cycle thread and the runtime main thread post observations:
// posting appends under the feed's lock and never waits for anything else.
// The role thread alone takes them, in their order, into the machine; it
// alone decides.
//
// Lock order: the feed's lock is innermost. A thread may post while it holds
// its own lock (the alive lock, the alive TCP record's); nothing is taken
// while the feed's lock is held.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "redundancy/role_machine.h"

namespace velmora {

enum class Seen : uint8_t {
  kSerialPass,       // a: a whole frame of the partner came in the pass
  kLanConnected,     // lan
  kLanLooked,        // lan
  kLanHeard,         // lan; a, b: the message's role and state characters
  kLanClosed,        // lan
  kPartnerFollows,   // a: the partner's status says it holds a prepared copy
  kCopyPrepared,
  kCopyFilled,
  kCopyReleased,
  kPaused,           // the cycle found this unit held up for longer than a pause
};

struct Observation {
  Seen what = Seen::kLanLooked;
  uint32_t at = 0;  // the system tick when it was seen
  uint8_t lan = 0;
  uint8_t a = 0;
  uint8_t b = 0;
};

class RoleFeed {
 public:
  // Never waits but for the append. When the role thread has not taken what
  // came for a long time (it is held up, or runs not at all), looks are
  // dropped first, a look only saying that nothing came; then the oldest.
  void Post(const Observation& o);
  void TakeAll(std::vector<Observation>* out);

 private:
  static constexpr size_t kRoom = 4096;
  std::mutex lock_;  // innermost
  std::vector<Observation> queue_;
};

// The role machine's decisions as the other threads and the supervisor read
// them, published by the role thread after every turn (passive: see below).
struct RoleView {
  // What UnitIsPassive says: the unit starts, stops, downloads and changes no
  // application. Changed only on the life-cycle owner, in the requests that
  // change the unit's role (a start clears it first, a hand-over or a yield
  // sets it last, a start that fails sets it again), so that it holds for
  // the whole of any other request the owner runs.
  std::atomic<bool> passive{true};
  std::atomic<bool> active{false};
  std::atomic<bool> following{false};
  std::atomic<int> follow_link{0};     // the LAN the follower follows on; 0 none
  std::atomic<bool> outputs_held{false};
};

// What one thread tells of the LANs it reads. The partner's server speaks
// every millisecond or so on a link that carries: a message is told at most
// every kReportMs (at once when its role or state differs from the last one
// told), a look that found nothing likewise.
class LanReports {
 public:
  static constexpr uint32_t kReportMs = 5;
  void Heard(int lan, uint8_t role, uint8_t state);
  void Looked(int lan);
  void Connected(int lan);
  void Closed(int lan);

 private:
  struct Told {
    uint32_t heard_at = 0, looked_at = 0;
    uint8_t role = 0, state = 0;
    bool heard = false;
  };
  Told told_[2];
};

RoleFeed& TheRoleFeed();
RoleView& TheRoleView();
// Posts with the current tick.
void PostSeen(Seen what, uint8_t lan = 0, uint8_t a = 0, uint8_t b = 0);

}  // namespace velmora
