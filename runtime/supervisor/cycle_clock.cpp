#include "supervisor/cycle_clock.h"

#include <atomic>
#include <chrono>

#include "foundation/os_clock.h"

namespace velmora {
namespace {

constexpr int64_t kFreeRunGapNs = 1000000;

// Sleeps on a condition rather than the system's plain sleep, so that a stop
// can end a sleep through a long period. The condition waits for an absolute
// time of the steady clock, which is the same monotonic clock.
class MonotonicClock final : public CycleClock {
 public:
  int64_t NowNs() override { return ClockMonotonicNs(); }
  void SleepUntilNs(int64_t deadline_ns) override {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_ && NowNs() < deadline_ns) changed_.wait_until(lock, deadline);
  }
  void EndSleeps() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  void AllowSleeps() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = false;
  }

 private:
  // Guards ended_ only; nothing else is taken while it is held.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

MonotonicClock monotonic_clock;
std::atomic<CycleClock*> active_clock{&monotonic_clock};

}  // namespace

void CycleClock::WaitUntilNs(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             int64_t deadline_ns) {
  const int64_t left = deadline_ns - NowNs();
  if (left > 0) changed.wait_for(lock, std::chrono::nanoseconds(left));
}

CycleClock& ActiveCycleClock() { return *active_clock.load(); }

void SetCycleClock(CycleClock* clock) { active_clock.store(clock != nullptr ? clock : &monotonic_clock); }

int64_t NextCycleDeadline(int64_t due_ns, int64_t end_ns, int64_t period_ns) {
  if (period_ns <= 0) return end_ns + kFreeRunGapNs;
  const int64_t next = due_ns + period_ns;
  if (end_ns <= next) return next;
  const int64_t periods = (end_ns - due_ns + period_ns - 1) / period_ns;
  return due_ns + periods * period_ns;
}

}  // namespace velmora
