#pragma once
// The one lock that keeps the workbench requests and the online change away
// from a running cycle. Taken with a bounded wait, given up after 3000 ms, so
// that neither side can stall the other. A waiter sleeps until the lock is
// released, not in steps of a millisecond, so it goes on as soon as it can.
//
// Two rules keep the cycle and the others from holding each other up beyond
// that wait:
// - The cycle thread goes first: while it waits, other takers wait behind it,
//   so a stream of workbench requests cannot keep a cycle from its turn.
// - Once a cycle has held the lock for the whole wait, others no longer wait
//   on it: they give up at once until it releases (CycleOverdue).
//
// Lock order, one rule for every thread:
//   1. the life-cycle lock of the runtime state (lifecycle_lock.h),
//   2. VmdbLock,
//   3. a service's own lock (the event server's, the trace sink's).
// A thread takes them in this order and never waits for an earlier one while
// it holds a later one. The cycle thread takes VmdbLock only, so a stop that
// holds the life-cycle lock may wait for the cycle thread to end. A start,
// stop or online change frees or replaces the VMDB only under the life-cycle
// lock; a thread other than the cycle thread reads the VMDB only under both
// (RunningVmdb below), so what it reads is neither freed nor being written.
// The runtime main thread and the operator's buttons wait on neither without
// a bound: they take the life-cycle lock with TryTake, which fails at once
// while an operator's stop is pending on its own thread (stop_thread.h) and
// else after the wait below, and whoever asks for an operator's stop waits
// for that thread holding no lock. The internal mutexes of the two locks and
// of the stop thread's handle are held only to look at their state and take
// nothing else, except that the handle's may look at the life-cycle lock's.
//
// The waits and the hold times are measured on the cycle clock
// (cycle_clock.h).
#include <cstdint>

#include "supervisor/runtime_state.h"
#include "sync/thread_annotations.h"

namespace velmora {

constexpr uint32_t kVmdbLockWaitMs = 3000;

// The VMDB lock as clang's thread-safety analysis names it: it has no data of
// its own, but the take and release calls and the functions that need the
// lock held refer to it, so a path that keeps the lock or releases it twice
// fails the clang build.
class TSA_CAPABILITY("VMDB lock") VmdbLockName {};
extern VmdbLockName vmdb_lock;

// True when the lock was entered within the wait.
bool TakeVmdbLock() TSA_TRY_ACQUIRE(true, vmdb_lock);
// The cycle thread's take: it goes before other waiters.
bool TakeVmdbLockForCycle() TSA_TRY_ACQUIRE(true, vmdb_lock);
void ReleaseVmdbLock() TSA_RELEASE(vmdb_lock);

// True while the cycle thread has held the lock for the whole wait or longer.
bool CycleOverdue();

// Scoped form of the calls above. Whether it holds the lock is known only
// when it runs, which the analysis cannot follow: its users are checked by
// the tests alone.
class VmdbLockGuard {
 public:
  // With `take` false it holds nothing (the caller found it may not take it).
  explicit VmdbLockGuard(bool take = true) TSA_NO_THREAD_SAFETY_ANALYSIS : held_(take && TakeVmdbLock()) {}
  ~VmdbLockGuard() TSA_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) ReleaseVmdbLock();
  }
  VmdbLockGuard(const VmdbLockGuard&) = delete;
  VmdbLockGuard& operator=(const VmdbLockGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// The running application's VMDB for a reader outside the cycle thread: the
// life-cycle lock (TryTake), then VmdbLock. held() is false when either was
// not obtained within its wait, at once while an operator's stop is pending
// (stopping()); vmdb() is null then and without an application.
class RunningVmdb {
 public:
  RunningVmdb() : lock_(life_cycle_.held()) {}
  RunningVmdb(const RunningVmdb&) = delete;
  RunningVmdb& operator=(const RunningVmdb&) = delete;
  bool held() const { return lock_.held(); }
  bool stopping() const { return life_cycle_.result() == LifeCycleTake::kStopping; }
  Vmdb* vmdb() const { return lock_.held() ? Runtime().vmdb.load() : nullptr; }

 private:
  LifeCycleTry life_cycle_;
  VmdbLockGuard lock_;  // declared after, so taken after and released before
};

}  // namespace velmora
