#include "supervisor/stop_wait.h"

#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/vmdb_lock.h"
#include "vm/program_interrupt.h"

namespace velmora {
namespace {

constexpr uint32_t kStopPollMs = 10;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kLoopingLimitNs = int64_t{kVmdbLockWaitMs} * kNsPerMs;
constexpr int64_t kGiveUpNs = int64_t{kStopGiveUpMs} * kNsPerMs;
// Polls in a row without a pass (about 100 ms) after which the programs
// count as waiting in a call rather than looping. Counted in polls, not on
// the cycle clock, so that a clock a test moves in steps cannot make a loop
// look like a wait.
constexpr int kPollsWithoutPass = 10;

const char kLoopingReason[] = "the application is to stop, and its programs kept looping for 3000 ms";

// Whether the programs keep passing their backward jumps and calls, from the
// count between two polls.
class LoopingWatch {
 public:
  LoopingWatch() {
    WatchProgramPasses();
    passes_ = ProgramPasses();
  }
  ~LoopingWatch() { EndProgramPassWatch(); }
  LoopingWatch(const LoopingWatch&) = delete;
  LoopingWatch& operator=(const LoopingWatch&) = delete;

  // Since when the programs have kept passing; -1 while they do not.
  int64_t LoopingSince(int64_t now_ns) {
    const uint32_t passes = ProgramPasses();
    if (passes != passes_) {
      passes_ = passes;
      polls_without_pass_ = 0;
      if (since_ns_ < 0) since_ns_ = now_ns;
    } else if (++polls_without_pass_ >= kPollsWithoutPass) {
      since_ns_ = -1;
    }
    return since_ns_;
  }

 private:
  uint32_t passes_ = 0;
  int polls_without_pass_ = 0;
  int64_t since_ns_ = -1;
};

void TraceGivenUp() {
  TracePrint("Stop given up after %u ms: the cycle has not come back from %s. The application stays loaded; "
             "stop it again once the cycle has come back\n",
             kStopGiveUpMs, CycleStage());
}

}  // namespace

bool WaitForCycleThreadEnd(StopWait wait) {
  RuntimeState& rt = Runtime();
  CycleClock& clock = ActiveCycleClock();
  // The operator's answer is due this long after the request came, however
  // long the request waited for its turn.
  const int64_t give_up_at = (OnLifeCycleOwner() ? RunningRequestCameNs() : clock.NowNs()) + kGiveUpNs;
  LoopingWatch watch;
  bool interrupted = false;
  bool ended = true;
  while (rt.app_run_state.load() != kAppNoCycle) {
    const int64_t now = clock.NowNs();
    const int64_t looping_since = watch.LoopingSince(now);
    if (!interrupted && looping_since >= 0 && now - looping_since >= kLoopingLimitNs) {
      RaiseProgramInterrupt(kLoopingReason);
      interrupted = true;
    }
    if (wait == StopWait::kOrGiveUp && now >= give_up_at) {
      TraceGivenUp();
      ended = false;
      break;
    }
    SleepMs(kStopPollMs);
  }
  if (interrupted) ClearProgramInterrupt();
  return ended;
}

}  // namespace velmora
