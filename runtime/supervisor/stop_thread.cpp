#include "supervisor/stop_thread.h"

#include <atomic>
#include <mutex>

#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/runtime_state.h"
#include "supervisor/stop_wait.h"
#include "sync/annotated_mutex.h"

namespace velmora {
namespace {

constexpr uint32_t kPollMs = 10;
constexpr int64_t kGiveUpNs = int64_t{kStopGiveUpMs} * 1000000;

constexpr StopStage kStageLockWait{"the wait for another start, stop or online change to end"};

// The stop threads, numbered from 1. One at a time: a new one starts only
// once the life-cycle lock no longer has a stop pending, that is once the
// last one has ended its stop and has only its return left.
struct StopRuns {
  Mutex mutex;
  uint64_t started TSA_GUARDED_BY(mutex) = 0;
  uint64_t finished TSA_GUARDED_BY(mutex) = 0;  // the last that ended its stop
  uint16_t result TSA_GUARDED_BY(mutex) = 1;    // its status
  uint16_t (*stop)() TSA_GUARDED_BY(mutex) = nullptr;
  ThreadHandle handle TSA_GUARDED_BY(mutex){};
  bool joinable TSA_GUARDED_BY(mutex) = false;
};
StopRuns runs;

thread_local bool on_stop_thread = false;
// The step the stop thread is in, and since when (cycle clock) its steps
// have been timed: the caller's limit counts from there.
std::atomic<const StopStage*> stage{&kStageLockWait};
std::atomic<int64_t> timed_since_ns{0};

// Only a thread that has ended its stop is joined: the join then waits for
// its return, never for outside code.
void JoinEndedLocked() TSA_REQUIRES(runs.mutex) {
  if (runs.joinable && runs.finished == runs.started) {
    JoinThread(runs.handle);
    runs.joinable = false;
  }
}

uint32_t StopThread(void*) {
  on_stop_thread = true;
  RuntimeState& rt = Runtime();
  uint64_t number = 0;
  uint16_t (*stop)() = nullptr;
  {
    MutexLock hold(runs.mutex);
    number = runs.started;
    stop = runs.stop;
  }
  uint16_t result = 1;
  {
    std::lock_guard<LifeCycleLock> life_cycle(rt.lifecycle);
    result = stop();
  }
  {
    MutexLock hold(runs.mutex);
    runs.finished = number;
    runs.result = result;
  }
  rt.lifecycle.EndStopping();
  return 0;
}

// 0 when no thread could be started.
uint64_t StartStopThread(uint16_t (*stop)()) {
  MutexLock hold(runs.mutex);
  JoinEndedLocked();
  if (runs.joinable) return 0;  // cannot be: its stop was pending
  runs.stop = stop;
  const uint64_t number = ++runs.started;
  timed_since_ns.store(ActiveCycleClock().NowNs());
  stage.store(&kStageLockWait);
  runs.joinable = StartJoinableThread(&StopThread, nullptr, kPriorityNormal, &runs.handle);
  if (!runs.joinable) {
    runs.finished = number;
    return 0;
  }
  return number;
}

// The stop's status once its thread has ended it.
bool Finished(uint64_t number, uint16_t* result) {
  MutexLock hold(runs.mutex);
  if (runs.finished != number) return false;
  *result = runs.result;
  JoinEndedLocked();
  return true;
}

void TraceGivenUp(const StopStage* held_in) {
  TracePrint("Stop given up after %u ms: the stop has not come back from %s. It ends the application by itself "
             "once that returns\n",
             kStopGiveUpMs, held_in->what);
}

uint16_t AwaitStop(uint64_t number) {
  CycleClock& clock = ActiveCycleClock();
  for (;;) {
    if (uint16_t result = 1; Finished(number, &result)) return result;
    const StopStage* now_in = stage.load();
    if (now_in->timed && clock.NowNs() - timed_since_ns.load() >= kGiveUpNs) {
      TraceGivenUp(now_in);
      return 1;
    }
    SleepMs(kPollMs);
  }
}

}  // namespace

uint16_t RunOperatorStop(uint16_t (*stop)()) {
  RuntimeState& rt = Runtime();
  if (!rt.lifecycle.BeginStopping()) {
    TracePrint("Stop refused: the application is being stopped\n");
    return 1;
  }
  const uint64_t number = StartStopThread(stop);
  if (number == 0) {
    rt.lifecycle.EndStopping();
    TracePrint("Stop refused: no thread could be started for it\n");
    return 1;
  }
  return AwaitStop(number);
}

void AwaitPendingStop() {
  RuntimeState& rt = Runtime();
  for (;;) {
    rt.lifecycle.AwaitNotStopping();
    MutexLock hold(runs.mutex);
    // A stop that began meanwhile is waited for too.
    if (rt.lifecycle.Stopping()) continue;
    JoinEndedLocked();
    return;
  }
}

void EnterStopStage(const StopStage& now_in) {
  if (!on_stop_thread) return;
  // Stored before the stage, so that a caller that sees the stage sees it.
  if (now_in.timed && !stage.load()->timed) timed_since_ns.store(ActiveCycleClock().NowNs());
  stage.store(&now_in);
}

}  // namespace velmora
