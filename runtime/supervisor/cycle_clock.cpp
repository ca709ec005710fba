#include "supervisor/cycle_clock.h"

#include <atomic>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {

constexpr int64_t kFreeRunGapNs = 1000000;

class MonotonicClock final : public CycleClock {
 public:
  int64_t NowNs() override { return ClockMonotonicNs(); }
  void SleepUntilNs(int64_t deadline_ns) override { velmora::SleepUntilNs(deadline_ns); }
};

MonotonicClock monotonic_clock;
std::atomic<CycleClock*> active_clock{&monotonic_clock};

}  // namespace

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
