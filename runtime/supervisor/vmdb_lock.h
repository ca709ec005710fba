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
//   1. the life-cycle lock of the runtime state (runtime_state.h),
//   2. VmdbLock,
//   3. a service's own lock (the event server's, the trace sink's).
// A thread takes them in this order and never waits for an earlier one while
// it holds a later one. The cycle thread takes VmdbLock only, so a stop that
// holds the life-cycle lock may wait for the cycle thread to end. A start,
// stop or online change frees or replaces the VMDB only under the life-cycle
// lock; a thread other than the cycle thread reads the VMDB only under both
// (RunningVmdb below), so what it reads is neither freed nor being written.
//
// The waits and the hold times are measured on the cycle clock
// (cycle_clock.h).
#include <cstdint>
#include <mutex>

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
  VmdbLockGuard() TSA_NO_THREAD_SAFETY_ANALYSIS : held_(TakeVmdbLock()) {}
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
// life-cycle lock, then VmdbLock. held() is false when VmdbLock was not
// obtained within its wait; vmdb() is null then and without an application.
class RunningVmdb {
 public:
  RunningVmdb() : life_cycle_(Runtime().lifecycle) {}
  RunningVmdb(const RunningVmdb&) = delete;
  RunningVmdb& operator=(const RunningVmdb&) = delete;
  bool held() const { return lock_.held(); }
  Vmdb* vmdb() const { return lock_.held() ? Runtime().vmdb.load() : nullptr; }

 private:
  std::lock_guard<std::recursive_mutex> life_cycle_;
  VmdbLockGuard lock_;  // declared after, so taken after and released before
};

}  // namespace velmora
