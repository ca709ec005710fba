/*
 * Keeps the life-cycle requests as a queue of small state machines: Post admits one as waiting,
 * Begin makes the oldest one still within its bound the running one, End records its status, and
 * Look hands that status to the caller once. An entry leaves the queue when its caller needs no
 * further answer and it is not running. Every ticket removed goes into forgotten_, from which
 * TakeForgotten hands it on.
 */
#include "supervisor/lifecycle_requests.h"

#include <algorithm>

namespace velmora {
namespace {

bool IsStop(LifeCycleKind kind) { return kind == LifeCycleKind::kStop || kind == LifeCycleKind::kEnd; }
bool IsStart(LifeCycleKind kind) { return kind == LifeCycleKind::kStart || kind == LifeCycleKind::kTakeOver; }

}  // namespace

LifeCycleRequests::Request* LifeCycleRequests::Find(LifeCycleTicket ticket) {
  for (Request& r : requests_) {
    if (r.ticket == ticket) return &r;
  }
  return nullptr;
}

void LifeCycleRequests::Forget(LifeCycleTicket ticket) {
  forgotten_.push_back(ticket);
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [ticket](const Request& r) { return r.ticket == ticket; }),
                  requests_.end());
}

// A stop whose caller gave up on it still counts here, because its state stays kRunning until End.
bool LifeCycleRequests::StopPending() const {
  return std::any_of(requests_.begin(), requests_.end(), [](const Request& r) {
    return IsStop(r.kind) && (r.state == State::kWaiting || r.state == State::kRunning);
  });
}

bool LifeCycleRequests::Pending() const {
  return std::any_of(requests_.begin(), requests_.end(),
                     [](const Request& r) { return r.state == State::kWaiting || r.state == State::kRunning; });
}

bool LifeCycleRequests::Running(LifeCycleKind* kind) const {
  for (const Request& r : requests_) {
    if (r.ticket == running_) {
      if (kind != nullptr) *kind = r.kind;
      return true;
    }
  }
  return false;
}

LifeCycleAdmission LifeCycleRequests::Post(LifeCycleKind kind, int64_t now_ns, int64_t bound_ns, bool ending,
                                           bool cycle_out) {
  LifeCycleRefusal refusal = LifeCycleRefusal::kNone;
  // Ended and dropped entries count too until their callers look, so answers not yet fetched also
  // take up places.
  if (requests_.size() >= kMaxRequests) {
    refusal = LifeCycleRefusal::kBusy;
  } else if (kind == LifeCycleKind::kStart) {
    if (ending) {
      refusal = LifeCycleRefusal::kEnding;
    } else if (StopPending()) {
      refusal = LifeCycleRefusal::kStopping;
    }
  } else if (kind == LifeCycleKind::kStop) {
    if (StopPending()) {
      refusal = LifeCycleRefusal::kStopping;
    } else if (cycle_out) {
      refusal = LifeCycleRefusal::kCycleOut;
    }
  }
  if (refusal != LifeCycleRefusal::kNone) return LifeCycleAdmission{0, refusal};
  const LifeCycleTicket ticket = next_++;
  // A request that came at 5 s with a bound of 10 s is due at 15 s; a bound of 0 stores 0, which
  // Due reads as no limit.
  requests_.push_back(Request{ticket, kind, State::kWaiting, now_ns, bound_ns > 0 ? now_ns + bound_ns : 0, 1,
                              LifeCycleRefusal::kNone, false});
  return LifeCycleAdmission{ticket, LifeCycleRefusal::kNone};
}

LifeCycleTurn LifeCycleRequests::Begin(int64_t now_ns, bool ending) {
  // Until End clears running_, each call gives ticket 0, so two requests never run at once.
  if (running_ != 0) return LifeCycleTurn{};
  for (auto it = requests_.begin(); it != requests_.end();) {
    Request& r = *it;
    if (r.state != State::kWaiting) {
      ++it;
      continue;
    }
    if (Due(r, now_ns)) {
      // Its caller has its answer, or will have it at its next look.
      if (r.caller_gone) {
        forgotten_.push_back(r.ticket);
        it = requests_.erase(it);
      } else {
        r.state = State::kDropped;
        ++it;
      }
      continue;
    }
    r.state = State::kRunning;
    running_ = r.ticket;
    LifeCycleTurn turn{r.ticket, r.kind, LifeCycleRefusal::kNone, r.came_ns};
    // The refused start still becomes the running request, so the owner must call End for it
    // before Begin gives out another turn. The refusal kept in the entry reaches the caller
    // through Look.
    if (ending && IsStart(r.kind)) turn.refusal = r.refusal = LifeCycleRefusal::kEnding;
    return turn;
  }
  return LifeCycleTurn{};
}

void LifeCycleRequests::End(LifeCycleTicket ticket, uint16_t status) {
  if (ticket == running_) running_ = 0;
  Request* r = Find(ticket);
  if (r == nullptr) return;
  r->state = State::kEnded;
  r->status = status;
  // No Look will take this answer, so the entry would otherwise keep its place in the queue for
  // good.
  if (r->caller_gone) Forget(ticket);
}

LifeCycleAnswer LifeCycleRequests::Look(LifeCycleTicket ticket, int64_t now_ns) {
  Request* r = Find(ticket);
  if (r == nullptr || r->caller_gone) {
    return LifeCycleAnswer{LifeCycleOutcome::kNotBegun, 1, LifeCycleRefusal::kBusy};
  }
  switch (r->state) {
    case State::kWaiting:
      if (!Due(*r, now_ns)) return LifeCycleAnswer{};
      Forget(ticket);
      return LifeCycleAnswer{LifeCycleOutcome::kNotBegun, 1, LifeCycleRefusal::kBusy};
    case State::kRunning:
      if (!Due(*r, now_ns)) return LifeCycleAnswer{};
      r->caller_gone = true;  // forgotten once it ends
      return LifeCycleAnswer{LifeCycleOutcome::kGivenUp, 1, LifeCycleRefusal::kNone};
    case State::kEnded: {
      // Copied first, because Forget erases the entry that r points to.
      const LifeCycleAnswer answer{LifeCycleOutcome::kEnded, r->status, r->refusal};
      Forget(ticket);
      return answer;
    }
    case State::kDropped:
    default:
      Forget(ticket);
      return LifeCycleAnswer{LifeCycleOutcome::kNotBegun, 1, LifeCycleRefusal::kBusy};
  }
}

bool LifeCycleRequests::TakeForgotten(LifeCycleTicket* ticket) {
  if (forgotten_.empty()) return false;
  *ticket = forgotten_.back();
  forgotten_.pop_back();
  return true;
}

void LifeCycleRequests::Release(LifeCycleTicket ticket) {
  Request* r = Find(ticket);
  if (r == nullptr) return;
  r->caller_gone = true;
  // A request still waiting or running stays queued: Begin drops it if its bound passes before its
  // turn, otherwise End forgets it.
  if (r->state == State::kEnded || r->state == State::kDropped) Forget(ticket);
}

}  // namespace velmora
