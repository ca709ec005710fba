// The VMDB lock's bounded wait on a clock the test moves: a waiting cycle
// goes on when the lock is released, not when time has passed, and ahead of
// other waiters; it gives up (the cycle is skipped) only when the lock stays
// held for the whole wait; others give up at once on a cycle that has held
// the lock that long.
#include <gtest/gtest.h>

#include <future>

#include "stepped_clock.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kWaitNs = int64_t{kVmdbLockWaitMs} * SteppedClock::kMs;

class VmdbLockTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCycleClock(nullptr); }
  // Until the clock has seen `n` waits (at most 10 s).
  bool WaitsReach(int n) {
    for (int i = 0; i < 1000 && clock_.waits.load() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    return clock_.waits.load() >= n;
  }
  SteppedClock clock_;
};

TEST_F(VmdbLockTest, AWaitingCycleGoesOnWhenTheLockIsReleased) {
  clock_.untimed = true;  // a wait ends only when the lock is released
  SetCycleClock(&clock_);
  ASSERT_TRUE(TakeVmdbLock());
  auto cycle = std::async(std::launch::async, [] {
    const bool taken = TakeVmdbLockForCycle();
    if (taken) ReleaseVmdbLock();
    return taken;
  });
  ASSERT_TRUE(WaitsReach(1)) << "the cycle waits for the held lock";
  EXPECT_EQ(cycle.wait_for(milliseconds(50)), std::future_status::timeout);
  ReleaseVmdbLock();
  ASSERT_EQ(cycle.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(cycle.get());
  EXPECT_EQ(clock_.NowNs(), SteppedClock::kStart) << "no time had to pass";
}

TEST_F(VmdbLockTest, TheCycleWaitsBehindNoRequestThatCameLater) {
  clock_.untimed = true;
  SetCycleClock(&clock_);
  ASSERT_TRUE(TakeVmdbLock());
  std::promise<void> cycle_may_release;
  auto cycle = std::async(std::launch::async, [&] {
    const bool taken = TakeVmdbLockForCycle();
    if (taken) {
      cycle_may_release.get_future().wait();
      ReleaseVmdbLock();
    }
    return taken;
  });
  ASSERT_TRUE(WaitsReach(1));
  auto other = std::async(std::launch::async, [] {
    const bool taken = TakeVmdbLock();
    if (taken) ReleaseVmdbLock();
    return taken;
  });
  ASSERT_TRUE(WaitsReach(2));
  ReleaseVmdbLock();
  // The cycle holds the lock now; the request still waits for it.
  EXPECT_EQ(other.wait_for(milliseconds(50)), std::future_status::timeout);
  cycle_may_release.set_value();
  ASSERT_EQ(other.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(cycle.get());
}

TEST_F(VmdbLockTest, ACycleIsSkippedOnlyWhenTheLockStaysHeldForTheWholeWait) {
  SetCycleClock(&clock_);
  ASSERT_TRUE(TakeVmdbLock());
  auto cycle = std::async(std::launch::async, [] {
    const bool taken = TakeVmdbLockForCycle();
    if (taken) ReleaseVmdbLock();
    return taken;
  });
  ASSERT_TRUE(WaitsReach(1));
  clock_.Advance(kWaitNs - 1);
  EXPECT_EQ(cycle.wait_for(milliseconds(50)), std::future_status::timeout) << "1 ns short of the wait";
  clock_.Advance(1);
  ASSERT_EQ(cycle.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(cycle.get()) << "3000 ms held: this cycle is skipped";
  ReleaseVmdbLock();
  EXPECT_TRUE(TakeVmdbLockForCycle()) << "the next turn takes it";
  ReleaseVmdbLock();
}

TEST_F(VmdbLockTest, OthersStopWaitingOnACycleThatHeldTheLockForTheWholeWait) {
  SetCycleClock(&clock_);
  ASSERT_TRUE(TakeVmdbLockForCycle());
  clock_.Advance(1000 * SteppedClock::kMs);
  auto request = std::async(std::launch::async, [] {
    const bool taken = TakeVmdbLock();
    if (taken) ReleaseVmdbLock();
    return taken;
  });
  ASSERT_TRUE(WaitsReach(1));
  clock_.Advance(kWaitNs - 1000 * SteppedClock::kMs - 1);
  EXPECT_FALSE(CycleOverdue());
  EXPECT_EQ(request.wait_for(milliseconds(50)), std::future_status::timeout);
  clock_.Advance(1);
  EXPECT_TRUE(CycleOverdue()) << "the cycle has held the lock for 3000 ms";
  ASSERT_EQ(request.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(request.get()) << "given up 1000 ms before its own wait ends";
  const int64_t now = clock_.NowNs();
  EXPECT_FALSE(TakeVmdbLock()) << "a later request gives up at once";
  EXPECT_EQ(clock_.NowNs(), now);
  ReleaseVmdbLock();
  EXPECT_FALSE(CycleOverdue());
  EXPECT_TRUE(TakeVmdbLock());
  ReleaseVmdbLock();
}

}  // namespace
}  // namespace velmora
