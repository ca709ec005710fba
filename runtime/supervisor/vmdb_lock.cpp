#include "supervisor/vmdb_lock.h"

#include <condition_variable>

#include "supervisor/cycle_clock.h"
#include "sync/annotated_mutex.h"

namespace velmora {

VmdbLockName vmdb_lock;

namespace {

constexpr int64_t kWaitNs = int64_t{kVmdbLockWaitMs} * 1000000;

// The lock's state. `mutex` guards the fields below and is held only while
// they are read or changed, never while the VMDB lock itself is held: it is
// innermost, nothing else is taken under it.
struct LockState {
  Mutex mutex;
  std::condition_variable released;
  bool held TSA_GUARDED_BY(mutex) = false;
  bool cycle_waits TSA_GUARDED_BY(mutex) = false;
  bool cycle_holds TSA_GUARDED_BY(mutex) = false;
  int64_t cycle_since_ns TSA_GUARDED_BY(mutex) = 0;  // when the cycle took the lock, while it holds it
};
LockState state;

bool OverdueLocked(int64_t now) TSA_REQUIRES(state.mutex) { return state.cycle_holds && now - state.cycle_since_ns >= kWaitNs; }

bool Take(bool cycle) {
  CycleClock& clock = ActiveCycleClock();
  MutexLock lock(state.mutex);
  const int64_t start = clock.NowNs();
  if (cycle) state.cycle_waits = true;
  for (;;) {
    if (!state.held && (cycle || !state.cycle_waits)) break;
    const int64_t now = clock.NowNs();
    if (now - start >= kWaitNs || (!cycle && OverdueLocked(now))) {
      if (cycle) {
        state.cycle_waits = false;
        state.released.notify_all();  // those waiting behind the cycle go on
      }
      return false;
    }
    int64_t until = start + kWaitNs;
    if (!cycle && state.cycle_holds && state.cycle_since_ns + kWaitNs < until) until = state.cycle_since_ns + kWaitNs;
    clock.WaitUntilNs(state.released, lock.wait_lock(), until);
  }
  state.held = true;
  if (cycle) {
    state.cycle_waits = false;
    state.cycle_holds = true;
    state.cycle_since_ns = clock.NowNs();
  }
  return true;
}

}  // namespace

// The lock is the state above, which the analysis does not see.
bool TakeVmdbLock() TSA_NO_THREAD_SAFETY_ANALYSIS { return Take(false); }

bool TakeVmdbLockForCycle() TSA_NO_THREAD_SAFETY_ANALYSIS { return Take(true); }

void ReleaseVmdbLock() TSA_NO_THREAD_SAFETY_ANALYSIS {
  {
    MutexLock lock(state.mutex);
    state.held = false;
    state.cycle_holds = false;
  }
  state.released.notify_all();
}

bool CycleOverdue() {
  CycleClock& clock = ActiveCycleClock();
  MutexLock lock(state.mutex);
  return OverdueLocked(clock.NowNs());
}

}  // namespace velmora
