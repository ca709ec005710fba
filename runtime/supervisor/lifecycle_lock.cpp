/*
 * Builds a recursive lock from a briefly held mutex, an owner id, a depth and a condition
 * variable, so that a wait can follow the cycle clock and be cut short by a pending stop. The
 * stopping flag is separate from ownership: it turns away TryTake and try_lock on threads that do
 * not hold the lock, while lock() ignores it.
 */
#include "supervisor/lifecycle_lock.h"

#include "supervisor/cycle_clock.h"
#include "supervisor/runtime_state.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {
namespace {

constexpr int64_t kWaitNs = int64_t{kVmdbLockWaitMs} * 1000000;

}  // namespace

void LifeCycleLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock hold(mutex_);
  if (depth_ == 0 || owner_ != self) {
    while (depth_ != 0) changed_.wait(hold.wait_lock());
    owner_ = self;
  }
  ++depth_;
}

void LifeCycleLock::unlock() {
  {
    MutexLock hold(mutex_);
    // A nested unlock ends here: depth 2 becomes 1, the thread still owns the lock and no waiter
    // is woken.
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
  }
  changed_.notify_all();
}

LifeCycleTake LifeCycleLock::TryTake() {
  const std::thread::id self = std::this_thread::get_id();
  CycleClock& clock = ActiveCycleClock();
  MutexLock hold(mutex_);
  // Comes before the stopping test, so a holder's nested take succeeds even while a stop is
  // pending.
  if (depth_ != 0 && owner_ == self) {
    ++depth_;
    return LifeCycleTake::kTaken;
  }
  const int64_t start = clock.NowNs();
  for (;;) {
    // The pending stop first: its thread may not have the lock yet.
    if (stopping_) return LifeCycleTake::kStopping;
    if (depth_ == 0) {
      owner_ = self;
      depth_ = 1;
      return LifeCycleTake::kTaken;
    }
    // Measured from the first attempt, so wake-ups do not extend the wait: one at 1000 ms leaves
    // 2000 of the 3000.
    if (clock.NowNs() - start >= kWaitNs) return LifeCycleTake::kBusy;
    clock.WaitUntilNs(changed_, hold.wait_lock(), start + kWaitNs);
  }
}

bool LifeCycleLock::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  MutexLock hold(mutex_);
  if (depth_ != 0 && owner_ != self) return false;
  if (depth_ == 0) {
    if (stopping_) return false;
    owner_ = self;
  }
  ++depth_;
  return true;
}

bool LifeCycleLock::BeginStopping() {
  {
    MutexLock hold(mutex_);
    if (stopping_) return false;
    stopping_ = true;
  }
  changed_.notify_all();  // those waiting in TryTake give up at once
  return true;
}

void LifeCycleLock::EndStopping() {
  {
    MutexLock hold(mutex_);
    stopping_ = false;
  }
  changed_.notify_all();
}

bool LifeCycleLock::Stopping() {
  MutexLock hold(mutex_);
  return stopping_;
}

void LifeCycleLock::AwaitNotStopping() {
  MutexLock hold(mutex_);
  while (stopping_) changed_.wait(hold.wait_lock());
}

const char* LifeCycleRefusal(LifeCycleTake result) {
  switch (result) {
    case LifeCycleTake::kStopping:
      return "the application is being stopped";
    case LifeCycleTake::kBusy:
      return "another start, stop or online change is under way";
    default:
      return "";
  }
}

LifeCycleTry::LifeCycleTry() : result_(Runtime().lifecycle.TryTake()) {}

// unlock() does not check the owner, so releasing after a refusal would lower another thread's
// depth.
LifeCycleTry::~LifeCycleTry() {
  if (held()) Runtime().lifecycle.unlock();
}

}  // namespace velmora
