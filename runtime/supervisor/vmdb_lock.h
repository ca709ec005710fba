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
//   1. the life-cycle gate (lifecycle_owner.h),
//   2. VmdbLock,
//   3. a service's own lock (the event server's, the trace sink's).
// A thread takes them in this order and never waits for an earlier one while
// it holds a later one. The cycle thread takes VmdbLock only, so the
// life-cycle owner, which holds the gate while it runs a request, may wait
// for the cycle thread to end. Only the owner frees or replaces the VMDB; a
// thread other than the cycle thread reads the VMDB only under both
// (RunningVmdb below), so what it reads is neither freed nor being written.
// Nobody waits for the gate but the owner (for the readers inside, whose
// waits are bounded): a reader is refused at once while a request runs. The
// internal mutexes of the gate and of VmdbLock are held only to look at their
// state and take nothing else.
//
// The waits and the hold times are measured on the cycle clock
// (cycle_clock.h).
#include <cstdint>

#include "supervisor/lifecycle_owner.h"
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
// life-cycle gate, then VmdbLock. held() is false at once while the
// life-cycle owner runs a request (stopping() while it is a stop), and when
// VmdbLock was not obtained within its wait; vmdb() is null then and without
// an application.
class RunningVmdb {
 public:
  RunningVmdb() : lock_(reader_.held()) {}
  RunningVmdb(const RunningVmdb&) = delete;
  RunningVmdb& operator=(const RunningVmdb&) = delete;
  bool held() const { return lock_.held(); }
  bool stopping() const { return reader_.refusal() == LifeCycleRefusal::kStopping; }
  // Refused while the owner runs a start or an online change.
  bool busy() const { return reader_.refusal() == LifeCycleRefusal::kBusy; }
  const char* why() const { return reader_.why(); }
  Vmdb* vmdb() const { return lock_.held() ? Runtime().vmdb.load() : nullptr; }

 private:
  LifeCycleReader reader_;
  VmdbLockGuard lock_;  // declared after, so taken after and released before
};

}  // namespace velmora
