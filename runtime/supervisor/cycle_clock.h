#pragma once
// The cycle's clock: what the cycle thread reads the time its cycle starts
// are scheduled on and its cycle durations are measured on, waits for the
// next start with, and what the bounded waits for the VMDB lock and for a
// stopping cycle run on. Cycle starts sit on absolute deadlines of this
// clock, so the wake-up latency of one cycle never delays the next; tests put
// in a clock of their own to drive the schedule and the waits.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

class CycleClock {
 public:
  virtual ~CycleClock() = default;
  virtual int64_t NowNs() = 0;
  // Returns once NowNs has reached the deadline (at once for a passed one),
  // or soon after EndSleeps was called.
  virtual void SleepUntilNs(int64_t deadline_ns) = 0;
  // From EndSleeps until AllowSleeps, a sleep ends within 100 ms: a stop does
  // not wait out the rest of a long period.
  virtual void EndSleeps() {}
  virtual void AllowSleeps() {}
  // Waits on `changed` (with `lock` held, as for std::condition_variable)
  // until it is notified or NowNs has reached the deadline; it may return
  // early, so the caller checks again.
  virtual void WaitUntilNs(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                           int64_t deadline_ns);
};

// The system's monotonic clock unless a test set its own.
CycleClock& ActiveCycleClock();
// Null gives the monotonic clock back. Set only while no cycle thread runs
// and nobody waits for the VMDB lock.
void SetCycleClock(CycleClock* clock);

// The start after a cycle due at `due` that ended at `end`: the next period
// boundary due + k x period (k >= 1) not before the end, so a cycle that
// overran its slot starts at the following boundary, never at once between
// two. Without a period the next cycle follows 1 ms after the end.
int64_t NextCycleDeadline(int64_t due_ns, int64_t end_ns, int64_t period_ns);

}  // namespace velmora
