#pragma once
// Where the cycle thread reads the time its cycle starts are scheduled on and
// waits for the next one. Cycle starts sit on absolute deadlines of this
// clock, so the wake-up latency of one cycle never delays the next; tests
// put in a clock of their own to drive the schedule.
#include <cstdint>

namespace velmora {

class CycleClock {
 public:
  virtual ~CycleClock() = default;
  virtual int64_t NowNs() = 0;
  // Returns once NowNs has reached the deadline (at once for a passed one).
  virtual void SleepUntilNs(int64_t deadline_ns) = 0;
};

// The system's monotonic clock unless a test set its own.
CycleClock& ActiveCycleClock();
// Null gives the monotonic clock back. Set only while no cycle thread runs.
void SetCycleClock(CycleClock* clock);

// The start after a cycle due at `due` that ended at `end`: the next period
// boundary due + k x period (k >= 1) not before the end, so a cycle that
// overran its slot starts at the following boundary, never at once between
// two. Without a period the next cycle follows 1 ms after the end.
int64_t NextCycleDeadline(int64_t due_ns, int64_t end_ns, int64_t period_ns);

}  // namespace velmora
