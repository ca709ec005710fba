#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/error_queue.h"
#include "foundation/os_clock.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/cycle_thread.h"
#include "supervisor_fixture.h"

namespace velmora {
namespace {

TEST(CycleDeadline, NextBoundaryAfterTheEndNeverBetweenTwo) {
  struct Case {
    int64_t due, end, period, next;
  } cases[] = {
      {1000, 1300, 1000, 2000},  // within its slot: the following boundary
      {1000, 2000, 1000, 2000},  // ended exactly on it: starts there
      {1000, 2001, 1000, 3000},  // overran: skips to the next boundary
      {1000, 4500, 1000, 5000},  // overran several periods
      {1000, 900, 1000, 2000},   // a clock read before the due time
      {1000, 1300, 0, 1001300},  // no period: 1 ms after the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextCycleDeadline(c.due, c.end, c.period), c.next) << c.due << " " << c.end << " " << c.period;
  }
}

// A cycle clock the test drives: every sleep wakes `late_ns` after its
// deadline, as a real thread wakes after its timer; the first-cycle hook
// spends the cycle's work time. After `limit` sleeps the cycle thread is held
// until the test lets it go.
class DrivenClock final : public CycleClock {
 public:
  int64_t NowNs() override { return now_; }
  void SleepUntilNs(int64_t deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    deadlines_.push_back(deadline);
    if (deadline + late_ns > now_) now_ = deadline + late_ns;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || deadlines_.size() < limit_; });
  }
  void Work() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_work_ < work_ns.size()) now_ += work_ns[next_work_++];
  }
  std::vector<int64_t> WaitForDeadlines() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return deadlines_.size() >= limit_; });
    return deadlines_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static constexpr int64_t kStart = 1000000000000;
  int64_t late_ns = 0;
  std::vector<int64_t> work_ns;
  size_t limit_ = 0;

 private:
  std::atomic<int64_t> now_{kStart};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> deadlines_;
  size_t next_work_ = 0;
  bool released_ = false;
};

DrivenClock* driven = nullptr;
int SpendCycleWork(int flag) {
  driven->Work();
  return flag;
}
// The same work, during which the millisecond tick moves on to its next value.
int SpendCycleWorkAcrossATick(int flag) {
  ClockStepTick(1);
  return SpendCycleWork(flag);
}

class CycleScheduleTest : public SupervisorTest {
 protected:
  void TearDown() override {
    clock_.Release();
    SupervisorTest::TearDown();  // stops the cycle thread before the clock goes
    SetCycleClock(nullptr);
    SetRetainHooks(nullptr, nullptr);
    driven = nullptr;
    ClockReleaseAll();
  }
  DrivenClock clock_;
};

TEST_F(CycleScheduleTest, StartsStayOnThePeriodGridAndAnOverrunSkipsToTheNextBoundary) {
  constexpr int64_t ms = 1000000;
  clock_.late_ns = ms / 4;
  // Work of each cycle: in its slot, overran, in its slot but started late
  // enough to end past it, in its slot, overran by more than two periods.
  clock_.work_ns = {2 * ms, 2 * ms, 15 * ms, 9 * ms + 800000, 2 * ms, 25 * ms};
  clock_.limit_ = clock_.work_ns.size();
  driven = &clock_;
  SetCycleClock(&clock_);
  StoreApplication(CounterApp{});  // period 10 ms
  OpenEngine();
  SetRetainHooks(&SpendCycleWork, nullptr);
  ASSERT_EQ(ColdStartStored(), 0);

  const std::vector<int64_t> deadlines = clock_.WaitForDeadlines();
  const int64_t t = DrivenClock::kStart;
  // The wake-up lateness never moves the grid (a relative sleep would drift
  // by it every cycle).
  EXPECT_EQ(deadlines, (std::vector<int64_t>{t + 10 * ms, t + 20 * ms, t + 40 * ms, t + 60 * ms, t + 70 * ms,
                                             t + 100 * ms}));
  const VmdbStatus s = Status();
  EXPECT_EQ(s.overruns, 3u) << "one per cycle that ended past its slot";
  {
    VmdbLockGuard lock;
    uint16_t code = 0;
    int errors = 0;
    while (PopEngineError(Runtime().vmdb.load(), &code, nullptr, nullptr) != 0) errors += code == kVmErrorCycleOverrun;
    EXPECT_EQ(errors, 3);
  }
}

// At a period below a millisecond, a cycle of a few microseconds that spans
// a step of the millisecond tick is still a cycle of a few microseconds: the
// timing fields and the overruns come from the cycle clock.
TEST_F(CycleScheduleTest, SubMillisecondCyclesAreTimedOnTheCycleClockNotTheTick) {
  constexpr int64_t us = 1000;
  clock_.work_ns = {100 * us, 120 * us, 90 * us, 100 * us};
  clock_.limit_ = clock_.work_ns.size();
  driven = &clock_;
  ClockFreezeTick(5);
  SetCycleClock(&clock_);
  CounterApp app;
  app.period_us = 250;
  StoreApplication(app);
  OpenEngine();
  SetRetainHooks(&SpendCycleWorkAcrossATick, nullptr);
  ASSERT_EQ(ColdStartStored(), 0);

  const std::vector<int64_t> deadlines = clock_.WaitForDeadlines();
  const int64_t t = DrivenClock::kStart;
  EXPECT_EQ(deadlines, (std::vector<int64_t>{t + 250 * us, t + 500 * us, t + 750 * us, t + 1000 * us}));
  const VmdbStatus s = Status();
  EXPECT_EQ(s.overruns, 0u) << "no cycle ran past its 250 us";
  EXPECT_EQ(s.timing.longest_us, 120u);
  EXPECT_EQ(s.timing.last_us, 100u);
  VmdbLockGuard lock;
  uint16_t code = 0;
  while (PopEngineError(Runtime().vmdb.load(), &code, nullptr, nullptr) != 0) EXPECT_NE(code, kVmErrorCycleOverrun);
}

}  // namespace
}  // namespace velmora
