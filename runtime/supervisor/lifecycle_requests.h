#pragma once
// The requests the life-cycle owner takes (lifecycle_owner.h), in the order
// they came, and the answers their callers get: plain code, with no thread,
// lock or clock of its own (times are passed in, nanoseconds of the cycle
// clock), so that a simulation drives it step by step with faults of its
// choosing (tests/lifecycle_simulation_test.cpp).
//
// The rules:
// - One request runs at a time, the oldest waiting one first.
// - A start (or anything else that changes the application for a caller that
//   wants an answer now) is refused at once while a stop runs or waits, and
//   once the runtime is ending; a start whose turn comes once the runtime is
//   ending does not begin (it is refused then).
// - An operator's stop is refused at once while another stop runs or waits,
//   and while the cycle of a stop that gave up on it is still out.
// - The redundancy layer's takeovers wait their turn whatever runs (a stop of
//   the operator's included) and do not begin once the runtime is ending; the
//   end's stops (terminate, the layer's close) and the give-up of an
//   application kept aside wait their turn and always run.
// - A caller's answer is due at most its bound after its request came: the
//   status once the request has ended, else 1. A request that has not begun
//   by then is dropped; one that runs goes on and ends by itself.
// - A stop that has ended no longer counts: the next stop is taken.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace velmora {

enum class LifeCycleKind : uint8_t {
  kStart,     // cold, warm and hot start, downloads, the switch to passive
  kStop,      // an operator's stop
  kTakeOver,  // the redundancy layer's takeover, resume and start as active
  kEnd,       // the stops of the end (terminate, the redundancy layer's close)
  kRelease,   // the give-up of an application kept aside: no stop, always run
};

// Why a request was refused or not answered with its own status.
enum class LifeCycleRefusal : uint8_t {
  kNone,
  kStopping,  // a stop runs or waits
  kCycleOut,  // the cycle of a stop that gave up on it has not come back
  kEnding,    // the runtime is ending
  kBusy,      // too many requests wait, or this one did not begin within its bound
};

// 0 is no request.
using LifeCycleTicket = uint64_t;

enum class LifeCycleOutcome : uint8_t {
  kWaiting,   // no answer yet
  kEnded,     // the request ran (or was refused when its turn came): its status
  kRefused,   // refused when it came (`refusal` says why)
  kNotBegun,  // its bound passed before its turn came: dropped
  kGivenUp,   // its bound passed while it ran: it goes on and ends by itself
};

struct LifeCycleAnswer {
  LifeCycleOutcome outcome = LifeCycleOutcome::kWaiting;
  uint16_t status = 1;
  LifeCycleRefusal refusal = LifeCycleRefusal::kNone;
  bool final() const { return outcome != LifeCycleOutcome::kWaiting; }
};

struct LifeCycleAdmission {
  LifeCycleTicket ticket = 0;  // 0 when refused
  LifeCycleRefusal refusal = LifeCycleRefusal::kNone;
};

// What the owner is told to do next.
struct LifeCycleTurn {
  LifeCycleTicket ticket = 0;  // 0 when nothing waits
  LifeCycleKind kind = LifeCycleKind::kStart;
  // The request may not run (a start when the runtime ends): the owner ends
  // it refused, with status 1.
  LifeCycleRefusal refusal = LifeCycleRefusal::kNone;
  int64_t came_ns = 0;  // when its caller asked
};

class LifeCycleRequests {
 public:
  // More than this many unanswered requests: refused as busy. The callers
  // are few (eight workbench connections, the window, the role thread).
  static constexpr size_t kMaxRequests = 32;

  // A request arrives. `bound_ns` 0 means its caller waits until it ended.
  // `ending`: the runtime is to end. `cycle_out`: a given-up stop's cycle is
  // still out.
  LifeCycleAdmission Post(LifeCycleKind kind, int64_t now_ns, int64_t bound_ns, bool ending, bool cycle_out);

  // The owner takes the next request; it now runs until End.
  LifeCycleTurn Begin(int64_t now_ns, bool ending);
  // The running request ended with `status`.
  void End(LifeCycleTicket ticket, uint16_t status);

  // The caller's look at its request. Once the answer is final it is the
  // caller's, and the ticket is forgotten after it (a later look answers
  // kNotBegun with kBusy: never the status of another request).
  LifeCycleAnswer Look(LifeCycleTicket ticket, int64_t now_ns);
  // The caller will not look again (its connection went): the request still
  // runs in its turn, and is forgotten once it ended.
  void Release(LifeCycleTicket ticket);

  // A stop runs or waits.
  bool StopPending() const;
  // Any request runs or waits.
  bool Pending() const;
  // The kind of the request that runs; false when none runs.
  bool Running(LifeCycleKind* kind) const;
  LifeCycleTicket RunningTicket() const { return running_; }
  // Requests not yet answered to their callers (for the checks of the
  // simulation).
  size_t Unanswered() const { return requests_.size(); }

  // A ticket forgotten since it was last asked, whether it ran or not
  // (dropped past its bound, answered, released); false when none is left.
  // Whoever keeps something per request lets it go here, or a request
  // dropped before its turn would keep it for ever.
  bool TakeForgotten(LifeCycleTicket* ticket);

 private:
  enum class State : uint8_t { kWaiting, kRunning, kEnded, kDropped };
  struct Request {
    LifeCycleTicket ticket;
    LifeCycleKind kind;
    State state;
    int64_t came_ns;
    int64_t due_ns;  // 0: none
    uint16_t status;
    LifeCycleRefusal refusal;
    bool caller_gone;  // answered, given up or released: nobody looks again
  };
  Request* Find(LifeCycleTicket ticket);
  void Forget(LifeCycleTicket ticket);
  // Past its bound: a waiting request is dropped, a running one given up.
  static bool Due(const Request& r, int64_t now_ns) { return r.due_ns != 0 && now_ns >= r.due_ns; }

  std::deque<Request> requests_;  // oldest first: the order they run in
  std::vector<LifeCycleTicket> forgotten_;  // not yet taken by TakeForgotten
  LifeCycleTicket next_ = 1;
  LifeCycleTicket running_ = 0;
};

}  // namespace velmora
