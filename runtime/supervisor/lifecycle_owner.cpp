#include "supervisor/lifecycle_owner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>

#include "foundation/os_thread.h"
#include "foundation/ready_wait.h"
#include "foundation/trace_print.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/runtime_state.h"
#include "sync/annotated_mutex.h"

namespace velmora {

struct LifeCycleCall::Posted {
  LifeCycleWork work;
  LifeCycleTicket ticket = 0;
  int64_t due_ns = 0;  // 0: none
  // The caller's own.
  bool answered = false;
  uint16_t status = 1;
};

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr StopStage kStageBegun{"its first step"};

thread_local bool on_owner = false;

bool IsStopKind(LifeCycleKind kind) { return kind == LifeCycleKind::kStop || kind == LifeCycleKind::kEnd; }

// Nothing waits under `mutex_` but the condition waits, which let it go.
class Owner {
 public:
  // Lives as long as the process: its thread waits on it until the end.
  static Owner& Get() {
    static Owner* owner = new Owner;
    return *owner;
  }

  void Post(LifeCycleCall::Posted* posted, const std::shared_ptr<LifeCycleCall::Posted>& keep) {
    const int64_t now = ActiveCycleClock().NowNs();
    const LifeCycleWork& work = posted->work;
    LifeCycleAdmission admitted;
    {
      MutexLock hold(mutex_);
      StartLocked();
      admitted = requests_.Post(work.kind, now, int64_t{work.bound_ms} * kNsPerMs, LifeCycleEndAsked(),
                                Runtime().app_run_state.load() == kAppStopRequested);
      if (admitted.ticket != 0) works_[admitted.ticket] = keep;
      LetGoOfForgottenLocked();
    }
    posted->ticket = admitted.ticket;
    if (admitted.ticket == 0) {
      posted->answered = true;
      posted->status = 1;
      if (work.refused) work.refused(admitted.refusal);
      return;
    }
    posted->due_ns = work.bound_ms != 0 ? now + int64_t{work.bound_ms} * kNsPerMs : 0;
    changed_.notify_all();
  }

  // The answer once it is final, waiting for it when `wait`; `stage` is the
  // step a request given up on was in. A step that gives up by itself at the
  // same bound (the stop's wait for the cycle) gives the answer itself: the
  // caller waits the moment it takes to come.
  LifeCycleAnswer Look(const LifeCycleCall::Posted& posted, bool wait, const StopStage** stage) {
    CycleClock& clock = ActiveCycleClock();
    MutexLock hold(mutex_);
    for (;;) {
      int64_t now = clock.NowNs();
      const bool self_bounded = requests_.RunningTicket() == posted.ticket && !stage_.load()->timed;
      const bool past_due = posted.due_ns != 0 && now >= posted.due_ns;
      if (self_bounded && past_due) now = posted.due_ns - 1;
      *stage = stage_.load();
      const LifeCycleAnswer answer = requests_.Look(posted.ticket, now);
      LetGoOfForgottenLocked();
      if (answer.final() || !wait) return answer;
      if (self_bounded && past_due) {
        changed_.wait_for(hold.wait_lock(), std::chrono::milliseconds(10));
      } else if (posted.due_ns == 0) {
        changed_.wait(hold.wait_lock());
      } else {
        clock.WaitUntilNs(changed_, hold.wait_lock(), posted.due_ns);
      }
    }
  }

  void Release(LifeCycleTicket ticket) {
    MutexLock hold(mutex_);
    requests_.Release(ticket);
    LetGoOfForgottenLocked();
  }

  // A request that waits is as good as running for a reader: what it reads
  // would change under it the moment the request's turn came.
  bool TryRead(LifeCycleRefusal* why) {
    MutexLock hold(mutex_);
    if (gate_closed_ || requests_.Pending()) {
      const bool stop = gate_closed_ ? IsStopKind(running_kind_) : requests_.StopPending();
      *why = stop ? LifeCycleRefusal::kStopping : LifeCycleRefusal::kBusy;
      return false;
    }
    ++readers_;
    return true;
  }

  void EndRead() {
    {
      MutexLock hold(mutex_);
      --readers_;
    }
    changed_.notify_all();
  }

  void SetWake(WakeUp* wake) { wake_.store(wake); }
  void EnterStage(const StopStage* stage) { stage_.store(stage); }
  int64_t CameNs() const { return came_ns_.load(); }

 private:
  static uint32_t Thread(void*) {
    on_owner = true;
    Get().Serve();
    return 0;
  }

  void StartLocked() TSA_REQUIRES(mutex_) {
    if (started_) return;
    ThreadHandle handle{};
    // Never joined: the owner serves until the process ends.
    started_ = StartJoinableThread(&Thread, nullptr, kPriorityNormal, &handle);
    if (!started_) TracePrint("The life cycle's thread cannot be started: starts and stops wait in vain\n");
  }

  void Serve() {
    MutexLock hold(mutex_);
    for (;;) {
      // Idle, the owner reads no clock (a reader's leaving wakes it too): a
      // clock a test put in may go once its requests have been answered.
      if (!requests_.Pending()) {
        changed_.wait(hold.wait_lock());
        continue;
      }
      const LifeCycleTurn turn = requests_.Begin(ActiveCycleClock().NowNs(), LifeCycleEndAsked());
      LetGoOfForgottenLocked();  // those dropped on the way
      if (turn.ticket == 0) {
        changed_.wait(hold.wait_lock());
        continue;
      }
      // New readers are refused from here on; those inside finish first.
      gate_closed_ = true;
      running_kind_ = turn.kind;
      while (readers_ > 0) changed_.wait(hold.wait_lock());
      const auto found = works_.find(turn.ticket);
      const std::shared_ptr<LifeCycleCall::Posted> posted = found != works_.end() ? found->second : nullptr;
      came_ns_.store(turn.came_ns);
      stage_.store(&kStageBegun);
      hold.Unlock();
      uint16_t status = 1;
      if (posted != nullptr && turn.refusal != LifeCycleRefusal::kNone) {
        if (posted->work.refused) posted->work.refused(turn.refusal);
      } else if (posted != nullptr && posted->work.run) {
        status = posted->work.run();
      }
      hold.Lock();
      requests_.End(turn.ticket, status);
      // Its work has run: what it holds goes now, whenever its caller looks.
      works_.erase(turn.ticket);
      LetGoOfForgottenLocked();
      gate_closed_ = false;
      changed_.notify_all();
      if (WakeUp* wake = wake_.load()) wake->Signal();
    }
  }

  // The work of every request the requests no longer know (dropped before
  // its turn, answered, released) goes with it.
  void LetGoOfForgottenLocked() TSA_REQUIRES(mutex_) {
    for (LifeCycleTicket ticket = 0; requests_.TakeForgotten(&ticket);) works_.erase(ticket);
  }

  Mutex mutex_;
  std::condition_variable changed_;  // a request came or ended, a reader left
  LifeCycleRequests requests_ TSA_GUARDED_BY(mutex_);
  // The work of every request neither ended nor forgotten, kept for the
  // owner. A work holds plain data (a copied frame, a name): letting go of it
  // under `mutex_` takes nothing else.
  std::map<LifeCycleTicket, std::shared_ptr<LifeCycleCall::Posted>> works_ TSA_GUARDED_BY(mutex_);
  bool started_ TSA_GUARDED_BY(mutex_) = false;
  bool gate_closed_ TSA_GUARDED_BY(mutex_) = false;
  LifeCycleKind running_kind_ TSA_GUARDED_BY(mutex_) = LifeCycleKind::kStart;
  int readers_ TSA_GUARDED_BY(mutex_) = 0;
  std::atomic<WakeUp*> wake_{nullptr};
  std::atomic<const StopStage*> stage_{&kStageBegun};
  std::atomic<int64_t> came_ns_{0};
};

void TraceUnanswered(const LifeCycleWork& work, LifeCycleOutcome outcome, const StopStage* in) {
  const StopStage* stage = outcome == LifeCycleOutcome::kGivenUp ? in : nullptr;
  if (work.unanswered) {
    work.unanswered(stage != nullptr ? stage->what : nullptr);
  } else if (stage != nullptr) {
    TracePrint("%s given up after %u ms: it has not come back from %s. It ends by itself once that returns\n",
               work.what, work.bound_ms, stage->what);
  } else {
    TracePrint("%s given up after %u ms: %s\n", work.what, work.bound_ms,
               LifeCycleRefusalText(LifeCycleRefusal::kBusy));
  }
}

uint32_t DefaultBound(const LifeCycleWork& work) {
  if (work.bound_ms != 0) return work.bound_ms;
  return work.kind == LifeCycleKind::kStart || work.kind == LifeCycleKind::kStop ? kLifeCycleAnswerMs : 0;
}

}  // namespace

LifeCycleCall::LifeCycleCall(LifeCycleWork work) : posted_(std::make_shared<Posted>()) {
  work.bound_ms = DefaultBound(work);
  posted_->work = std::move(work);
  Owner::Get().Post(posted_.get(), posted_);
}

LifeCycleCall::~LifeCycleCall() {
  if (!posted_->answered && posted_->ticket != 0) Owner::Get().Release(posted_->ticket);
}

bool LifeCycleCall::Conclude(bool wait) {
  if (posted_->answered) return true;
  const StopStage* stage = nullptr;
  const LifeCycleAnswer answer = Owner::Get().Look(*posted_, wait, &stage);
  if (!answer.final()) return false;
  posted_->answered = true;
  posted_->status = answer.outcome == LifeCycleOutcome::kEnded ? answer.status : 1;
  if (answer.outcome == LifeCycleOutcome::kGivenUp || answer.outcome == LifeCycleOutcome::kNotBegun) {
    TraceUnanswered(posted_->work, answer.outcome, stage);
  }
  return true;
}

bool LifeCycleCall::Answered(uint16_t* status) {
  if (!Conclude(false)) return false;
  if (status != nullptr) *status = posted_->status;
  return true;
}

uint16_t LifeCycleCall::Wait() {
  Conclude(true);
  return posted_->status;
}

uint16_t RunLifeCycle(LifeCycleWork work) {
  if (on_owner) return work.run ? work.run() : 1;
  LifeCycleCall call(std::move(work));
  return call.Wait();
}

bool OnLifeCycleOwner() { return on_owner; }

void SetLifeCycleAnswerWake(WakeUp* wake) { Owner::Get().SetWake(wake); }

LifeCycleReader::LifeCycleReader() : refusal_(LifeCycleRefusal::kNone) {
  if (on_owner) return;
  LifeCycleRefusal why = LifeCycleRefusal::kNone;
  if (!Owner::Get().TryRead(&why)) refusal_ = why;
}

LifeCycleReader::~LifeCycleReader() {
  if (!on_owner && held()) Owner::Get().EndRead();
}

const char* LifeCycleReader::why() const { return LifeCycleRefusalText(refusal_); }

bool LifeCycleEndAsked() { return (Runtime().terminate_flag.load() & 0xFF) != 0; }

const char* LifeCycleRefusalText(LifeCycleRefusal refusal) {
  switch (refusal) {
    case LifeCycleRefusal::kStopping:
      return "the application is being stopped";
    case LifeCycleRefusal::kCycleOut:
      return "the cycle of the last stop has not come back";
    case LifeCycleRefusal::kEnding:
      return "the runtime is ending";
    case LifeCycleRefusal::kBusy:
      return "another start, stop or online change is under way";
    default:
      return "";
  }
}

void EnterStopStage(const StopStage& stage) {
  if (on_owner) Owner::Get().EnterStage(&stage);
}

int64_t RunningRequestCameNs() { return Owner::Get().CameNs(); }

}  // namespace velmora
