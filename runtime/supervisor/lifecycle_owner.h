#pragma once
// The application's life cycle has one owner: a thread of its own that takes
// the life-cycle requests in the order they came and runs them one at a
// time: cold, warm and hot start, the code and update downloads (they change
// the code buffers a start reads), the stops, the redundancy layer's
// takeover, resume, switch to passive and give-up of a kept application. Only
// the owner changes the application (the running VMDB and code block, the
// block manager, the cycle thread's handle); lifecycle_requests.h says which
// requests are refused and when an answer is due.
//
// Who posts what, and how each waits:
// - The runtime main thread: the workbench's downloads, starts, stops and
//   online change. It never waits: the reply stays pending while it serves
//   everything else (pending_replies.h), and goes out when the answer comes
//   or its bound has passed.
// - The operator's window (its worker thread) and the headless program:
//   Start and Stop, each waiting at most its bound.
// - The redundancy layer's role thread (role_thread.h): the takeover, the
//   resume, the start as the active unit, the hand-over, the yield and the
//   give-up of a kept application. It looks for each answer at its next turn
//   and never waits for one, except for the give-up at its own end.
// - The end (RuntimeExit, the redundancy layer's close): the stop of the
//   end, waited for until it has ended; what it frees is used until then.
//   The program's terminate limit ends a stop that never comes back.
// - The owner itself: a request that posts another runs it at once, in
//   place (a download's end starts the application it stored).
//
// Lock order, one rule for every thread:
//   1. the life-cycle gate (below): the owner holds it for each request it
//      runs; the readers of the VMDB outside the cycle thread try it and
//      never wait for it;
//   2. VmdbLock (vmdb_lock.h);
//   3. a service's own lock (the event server's, the trace sink's).
// The owner's own mutex guards its requests and the gate's state; it is held
// only while they are read or changed, never while a request runs, and
// nothing else is taken under it. No caller waits on the owner holding a
// lock.
#include <cstdint>
#include <functional>
#include <memory>

#include "supervisor/lifecycle_requests.h"

namespace velmora {

class WakeUp;

// The longest a caller of a start or an operator's stop waits for its
// answer, counted from its request (on the cycle clock).
constexpr uint32_t kLifeCycleAnswerMs = 10000;

// One request. `run` runs on the owner and gives the status. `refused` (if
// set) tells a refusal, on the thread that refused it: the poster's when it
// came, the owner's when its turn came once the runtime was ending.
// `unanswered` (if set) tells that the caller's bound passed first, on the
// caller's thread; `stage` is the step the owner is in, null when the request
// had not begun. Without it the bound's passing is traced in general words
// naming `what`.
struct LifeCycleWork {
  LifeCycleKind kind = LifeCycleKind::kStart;
  const char* what = "";
  std::function<uint16_t()> run;
  std::function<void(LifeCycleRefusal)> refused;
  std::function<void(const char* stage)> unanswered;
  // 0: the caller waits until it ended. Starts and operator's stops default
  // to kLifeCycleAnswerMs.
  uint32_t bound_ms = 0;
};

// A posted request as its caller holds it. Posting never waits.
class LifeCycleCall {
 public:
  explicit LifeCycleCall(LifeCycleWork work);
  ~LifeCycleCall();
  LifeCycleCall(const LifeCycleCall&) = delete;
  LifeCycleCall& operator=(const LifeCycleCall&) = delete;

  // True once the answer is there (the status, or 1 once the bound passed
  // or the request was refused); never waits.
  bool Answered(uint16_t* status);
  // Waits for the answer, no longer than the bound.
  uint16_t Wait();

 // The request as the owner keeps it.
  struct Posted;

 private:
  bool Conclude(bool wait);
  std::shared_ptr<Posted> posted_;
};

// Posts `work` and waits for its answer (Wait). On the owner's own thread it
// runs at once.
uint16_t RunLifeCycle(LifeCycleWork work);
bool OnLifeCycleOwner();

// Signalled whenever an answer comes, for a caller that looks without
// waiting (the runtime main thread's wait). Null: none.
void SetLifeCycleAnswerWake(WakeUp* wake);

// The life-cycle gate as a reader of the VMDB outside the cycle thread takes
// it, for one scope: held when no request runs or waits, else refused at once
// with the reason.
class LifeCycleReader {
 public:
  LifeCycleReader();
  ~LifeCycleReader();
  LifeCycleReader(const LifeCycleReader&) = delete;
  LifeCycleReader& operator=(const LifeCycleReader&) = delete;
  bool held() const { return refusal_ == LifeCycleRefusal::kNone; }
  // kStopping while a stop runs, kBusy while another request runs.
  LifeCycleRefusal refusal() const { return refusal_; }
  const char* why() const;

 private:
  LifeCycleRefusal refusal_;
};

// The runtime is to end (a terminate was asked). A start that has begun
// looks again before it opens the drivers and before its first cycle, so
// that an end asked meanwhile opens and runs nothing more.
bool LifeCycleEndAsked();

// A reason in words, as a refusal's trace says it.
const char* LifeCycleRefusalText(LifeCycleRefusal refusal);

// A step of a request, in words for the trace of a caller whose bound passed
// while the owner was in it.
struct StopStage {
  const char* what;
  // False for the wait for the cycle, which gives up by itself at the same
  // bound and says so itself.
  bool timed = true;
};
// Called by a request's steps on the owner; ignored elsewhere. `stage` lives
// as long as the program.
void EnterStopStage(const StopStage& stage);
// When the request that runs now came (cycle clock), for a step that keeps
// to the caller's bound itself (the stop's wait for the cycle).
int64_t RunningRequestCameNs();

}  // namespace velmora
