#pragma once
// What a unit's passes tell its role machine (role_machine.h), and what the
// role thread (role_thread.h) publishes of the machine's decisions. One feed
// and one view per unit (redundancy_unit.h).
//
// The serial link's pass, the follower's links, the server's pass, the
// application's cycle and the runtime main thread post observations: posting
// appends under the feed's lock and never waits for anything else. The role
// thread alone takes them, in their order, into the machine; it alone
// decides.
//
// Lock order: the feed's lock is innermost; nothing is taken while it is
// held.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmora {

enum class Seen : uint8_t {
  kSerialPass,       // a: a whole frame of the partner came in the pass
  kLanConnected,     // lan
  kLanLooked,        // lan
  kLanHeard,         // lan; a, b: the message's role and state characters
  kLanClosed,        // lan
  kPartnerFollows,   // a: the partner's status says it holds a prepared copy
  kPartnerTookData,  // the partner acknowledged data this unit's cycle copied at `since`
  kCopyPrepared,
  kCopyFilled,       // data of the partner came into the copy (at most every kReportMs)
  kCopyReleased,
  kPaused,           // the cycle found this unit held up for longer than a pause; seq: its number
};

struct Observation {
  Seen what = Seen::kLanLooked;
  uint32_t at = 0;  // the system tick when it was seen
  uint8_t lan = 0;
  uint8_t a = 0;
  uint8_t b = 0;
  uint32_t since = 0;  // kPartnerTookData: when the data were copied
  uint32_t seq = 0;    // kPaused
};

class RoleFeed {
 public:
  // Never waits but for the append. When the role thread has not taken what
  // came for a long time (it is held up, or runs not at all), the oldest
  // look, message heard, serial pass or partner's status goes first: a later
  // one says at least as much. Nothing else is ever dropped: a pause, a
  // copy's change, a partner that took data, a link that connected or closed
  // change what the machine decides.
  void Post(const Observation& o);
  void TakeAll(std::vector<Observation>* out);
  size_t size();

  static constexpr size_t kRoom = 4096;

 private:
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
  // The cycle's outputs: held while the machine holds them, and from a pause
  // the cycle saw until the machine has taken it (pauses_taken reaches the
  // pause's number).
  std::atomic<bool> outputs_held{false};
  std::atomic<uint32_t> pauses_taken{0};
};

// What one pass tells of the LANs it reads. The partner's server speaks
// every millisecond or so on a link that carries: a message is told at most
// every kReportMs (at once when its role or state differs from the last one
// told), a look that found nothing likewise.
class LanReports {
 public:
  static constexpr uint32_t kReportMs = 5;
  explicit LanReports(RoleFeed* feed) : feed_(feed) {}
  void Heard(int lan, uint32_t now, uint8_t role, uint8_t state);
  void Looked(int lan, uint32_t now);
  void Connected(int lan, uint32_t now);
  void Closed(int lan, uint32_t now);

 private:
  struct Told {
    uint32_t heard_at = 0, looked_at = 0;
    uint8_t role = 0, state = 0;
    bool heard = false;
  };
  RoleFeed* feed_;
  Told told_[2];
};

}  // namespace velmora
