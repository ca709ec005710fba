/*
 * Runs a watcher thread that sleeps until the deadline or until the destructor sets done_, and
 * raises the program interrupt only if the deadline comes first.
 */
#include "supervisor/program_deadline.h"

#include "supervisor/cycle_clock.h"
#include "vm/program_interrupt.h"

namespace velmora {

ProgramDeadline::ProgramDeadline(uint32_t limit_ms, const char* why)
    : watcher_(&ProgramDeadline::Watch, this, ActiveCycleClock().NowNs() + int64_t{limit_ms} * 1000000, why) {}

ProgramDeadline::~ProgramDeadline() {
  {
    MutexLock lock(mutex_);
    done_ = true;
  }
  done_changed_.notify_all();
  watcher_.join();
  // After the join the watcher can no longer raise the interrupt, so raised_ is final here.
  if (raised_) ClearProgramInterrupt();
}

void ProgramDeadline::Watch(int64_t deadline_ns, const char* why) {
  CycleClock& clock = ActiveCycleClock();
  MutexLock lock(mutex_);
  while (!done_) {
    if (clock.NowNs() >= deadline_ns) {
      RaiseProgramInterrupt(why);
      raised_ = true;
      return;
    }
    clock.WaitUntilNs(done_changed_, lock.wait_lock(), deadline_ns);
  }
}

}  // namespace velmora
