#include "supervisor/cycle_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {

constexpr int64_t kFreeRunGapNs = 1000000;

// The system's own absolute sleep, in steps of at most 100 ms, so that a
// stop is seen within a long period while a short one is one plain sleep.
class MonotonicClock final : public CycleClock {
 public:
  int64_t NowNs() override { return ClockMonotonicNs(); }
  void SleepUntilNs(int64_t deadline_ns) override {
    for (int64_t now = NowNs(); now < deadline_ns && !ended_.load(); now = NowNs()) {
      velmora::SleepUntilNs(std::min(deadline_ns, now + kSleepStepNs));
    }
  }
  void EndSleeps() override { ended_.store(true); }
  void AllowSleeps() override { ended_.store(false); }

 private:
  static constexpr int64_t kSleepStepNs = 100000000;
  std::atomic<bool> ended_{false};
};

// Never destroyed: the life cycle's owner is never joined and may read the
// clock once more while the program's static objects go at its end.
CycleClock& Monotonic() {
  static MonotonicClock* const clock = new MonotonicClock;
  return *clock;
}
// Null: the monotonic clock.
std::atomic<CycleClock*> active_clock{nullptr};

}  // namespace

void CycleClock::WaitUntilNs(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             int64_t deadline_ns) {
  const int64_t left = deadline_ns - NowNs();
  if (left > 0) changed.wait_for(lock, std::chrono::nanoseconds(left));
}

CycleClock& ActiveCycleClock() {
  CycleClock* clock = active_clock.load();
  return clock != nullptr ? *clock : Monotonic();
}

void SetCycleClock(CycleClock* clock) { active_clock.store(clock); }

int64_t NextCycleDeadline(int64_t due_ns, int64_t end_ns, int64_t period_ns) {
  if (period_ns <= 0) return end_ns + kFreeRunGapNs;
  const int64_t next = due_ns + period_ns;
  if (end_ns <= next) return next;
  const int64_t periods = (end_ns - due_ns + period_ns - 1) / period_ns;
  return due_ns + periods * period_ns;
}

}  // namespace velmora
