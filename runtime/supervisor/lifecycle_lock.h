#pragma once
// The life-cycle lock: start, stop, warm start, online change and the
// readers of the VMDB outside the cycle thread run one at a time under it.
// First in the lock order (vmdb_lock.h). It is recursive: the thread that
// holds it may take it again.
//
// Two ways to take it, because an operator's stop runs on a thread of its
// own (stop_thread.h) and may hold the lock for as long as a driver or an
// end program keeps it:
// - lock() waits until the lock is free, however long. For the stop thread,
//   for the stops that must free what the application uses (terminate, the
//   redundancy hand-over; they wait for a pending stop first), and for
//   threads that nobody waits on (the standby follower's takeover).
// - TryTake() is for whatever must go on answering: the runtime main
//   thread's requests and the operator's buttons. It fails at once while an
//   operator's stop is pending, whose thread holds or is about to hold the
//   lock, and after the VMDB lock's wait (3000 ms, on the cycle clock) when
//   something else holds it. The caller refuses with its status and traces
//   why (LifeCycleRefusal).
//
// The lock's own state has a mutex that is held only while that state is
// read or changed, never while the life-cycle lock itself is held: it is
// innermost, nothing else is taken under it.
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "sync/annotated_mutex.h"

namespace velmora {

enum class LifeCycleTake { kTaken, kStopping, kBusy };

class LifeCycleLock {
 public:
  void lock();
  void unlock();
  LifeCycleTake TryTake();
  // Takes it only when that needs no wait: held by this thread already, or
  // free with no operator's stop pending. For what must not wait at all (a
  // trace's look at the loaded application).
  bool try_lock();

  // An operator's stop is pending from BeginStopping (false when one already
  // is) to EndStopping, which its thread calls once it has let the lock go.
  bool BeginStopping();
  void EndStopping();
  bool Stopping();
  // Returns once no operator's stop is pending.
  void AwaitNotStopping();

 private:
  Mutex mutex_;
  std::condition_variable changed_;  // the lock let go, or a stop no longer pending
  std::thread::id owner_ TSA_GUARDED_BY(mutex_);
  int depth_ TSA_GUARDED_BY(mutex_) = 0;
  bool stopping_ TSA_GUARDED_BY(mutex_) = false;
};

// Why TryTake did not take the lock, as a refusal's trace says it.
const char* LifeCycleRefusal(LifeCycleTake result);

// TryTake for one scope.
class LifeCycleTry {
 public:
  LifeCycleTry();
  ~LifeCycleTry();
  LifeCycleTry(const LifeCycleTry&) = delete;
  LifeCycleTry& operator=(const LifeCycleTry&) = delete;
  bool held() const { return result_ == LifeCycleTake::kTaken; }
  LifeCycleTake result() const { return result_; }
  const char* why() const { return LifeCycleRefusal(result_); }

 private:
  LifeCycleTake result_;
};

}  // namespace velmora
