/*
 * Starts threads through the foundation's thread calls and has them report the priority,
 * scheduling and handle they see for themselves; sleeping, the millisecond tick and memory blocks
 * are checked as well. A started thread fills a ThreadReport that belongs to the test, and the
 * test reads it only after the promise is fulfilled or the thread is joined. Real-time scheduling
 * depends on the rights of the process, so one test accepts either outcome and another gives the
 * right up in a child process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {

// Lives on the stack of the test, so the test must not return while the thread may still write to
// it.
struct ThreadReport {
  std::promise<void> done;
  int priority = -1;
  bool real_time = false;
  bool same_handle = false;
};

uint32_t Report(void* raw) {
  auto* report = static_cast<ThreadReport*>(raw);
  report->priority = CurrentThreadPriority();
  report->real_time = CurrentThreadIsRealTime();
  report->same_handle = pthread_equal(CurrentThreadHandle(), pthread_self()) != 0;
  // Must come last: fulfilling the promise makes the fields written above visible to the waiting
  // test. A field set after it would race with the reader.
  report->done.set_value();
  return 0;
}

TEST(OsThreadTest, StartThreadGivesUrgentThreadsTheTimeCriticalLevel) {
  testing::internal::CaptureStderr();
  ThreadReport urgent;
  auto urgent_done = urgent.done.get_future();
  ASSERT_EQ(StartThread(Report, 1, &urgent), 0);
  ASSERT_EQ(urgent_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The capture ends only after the report has arrived, so it includes a line traced before the
  // thread function ran.
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(urgent.priority, kPriorityTimeCritical);
  EXPECT_TRUE(urgent.same_handle);
  // The priority reads as time-critical in both cases; only this flag tells whether the system
  // granted real-time scheduling.
  if (urgent.real_time) {
    EXPECT_EQ(trace, "");
  } else {
    EXPECT_EQ(trace, "Time-critical priority not permitted: the thread runs at normal priority\n")
        << "a refused real-time level runs normal after one trace line";
  }

  ThreadReport other;
  auto other_done = other.done.get_future();
  ASSERT_EQ(StartThread(Report, 0, &other), 0);
  ASSERT_EQ(other_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other.priority, kPriorityAboveNormal);
  EXPECT_FALSE(other.real_time);
}

// Without the right to real-time scheduling: a process of its own that gives
// that right up first.
void RunUrgentThreadWithoutRealTimeRights() {
  // Sets the soft and the hard limit to 0, so an unprivileged process cannot raise them again.
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) std::exit(2);
  // Root may use real-time scheduling whatever the limit says, so a run as root also changes to
  // another user.
  if (geteuid() == 0 && setuid(65534) != 0) std::exit(3);
  ThreadReport report;
  auto done = report.done.get_future();
  if (StartThread(Report, 1, &report) != 0) std::exit(4);
  done.wait();
  // Each exit code from 2 to 5 names the step that failed; the test accepts only 0.
  std::exit(report.priority == kPriorityTimeCritical && !report.real_time ? 0 : 5);
}

TEST(OsThreadDeathTest, ARefusedTimeCriticalLevelRunsNormalAfterOneTraceLine) {
  // This style runs the test binary anew for the child, rather than going on in a fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUrgentThreadWithoutRealTimeRights(), testing::ExitedWithCode(0),
              "^Time-critical priority not permitted: the thread runs at normal priority\n$");
}

TEST(OsThreadTest, SetThreadUrgencyChangesTheCallingThreadOnly) {
  std::thread worker([] {
    // Whether a line is traced depends on the rights of the process, so the output is caught and
    // dropped.
    testing::internal::CaptureStderr();
    SetThreadUrgency(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(CurrentThreadPriority(), kPriorityTimeCritical);
    SetThreadUrgency(0);
    EXPECT_EQ(CurrentThreadPriority(), kPriorityAboveNormal);
    EXPECT_FALSE(CurrentThreadIsRealTime());
  });
  worker.join();
  // The worker raised and lowered only itself; the test's own thread is still at the normal level.
  EXPECT_EQ(CurrentThreadPriority(), kPriorityNormal);
  EXPECT_FALSE(CurrentThreadIsRealTime());
}

TEST(OsThreadTest, JoinableThreadRunsAtItsLevelAndIsJoined) {
  ThreadReport report;
  ThreadHandle handle{};
  ASSERT_TRUE(StartJoinableThread(Report, &report, kPriorityNormal, &handle));
  // Joining waits for the thread to end, so the report can be read without waiting for its
  // promise.
  JoinThread(handle);
  EXPECT_EQ(report.priority, kPriorityNormal);
  // Without a function to run, no thread is started and the call returns false.
  EXPECT_FALSE(StartJoinableThread(nullptr, nullptr, kPriorityNormal, &handle));
}

TEST(OsThreadTest, SleepWaitsAtLeastTheTime) {
  SleepMs(0);
  const auto before = std::chrono::steady_clock::now();
  SleepMs(20);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

TEST(OsThreadTest, SleepUntilReachesTheDeadlineAndAPassedOneReturnsAtOnce) {
  // 5000000 ns is 5 ms ahead; the later call uses a deadline one second before it.
  const int64_t deadline = ClockMonotonicNs() + 5000000;
  SleepUntilNs(deadline);
  EXPECT_GE(ClockMonotonicNs(), deadline);
  SleepUntilNs(deadline - 1000000000);  // long passed
  SleepUntilNs(-1);
}

class TickTest : public testing::Test {
 protected:
  // Lets go of a tick that a test froze, so that later tests see it move again.
  void TearDown() override { ClockReleaseAll(); }
};

TEST_F(TickTest, TheSystemTickMoves) {
  const uint32_t before = TickMs();
  SleepMs(5);
  // The unsigned difference stays right even if the tick wraps between the two readings.
  EXPECT_GE(static_cast<uint32_t>(TickMs() - before), 5u);
}

TEST_F(TickTest, WrapsAndUnsignedDifferencesStayRight) {
  ClockFreezeTick(4294967295u);
  EXPECT_EQ(TickMs(), 4294967295u);
  ClockStepTick(1);
  EXPECT_EQ(TickMs(), 0u);

  ClockFreezeTick(0xFFFFFFF0u);
  const uint32_t then = TickMs();
  // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10; subtracting the earlier tick in 32 bits still
  // gives 0x20.
  ClockStepTick(0x20);
  EXPECT_EQ(TickMs(), 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(TickMs() - then), 0x20u);
}

TEST(OsMemoryTest, AllocatesAndFrees) {
  MemFree(nullptr);
  auto* block = static_cast<uint8_t*>(MemAlloc(100));
  ASSERT_NE(block, nullptr);
  // Touches the first and the last of the 100 bytes asked for.
  block[0] = 1;
  block[99] = 2;
  MemFree(block);
}

TEST(OsMemoryTest, LinkNopReturnsItsArgument) {
  EXPECT_EQ(LinkNop(42), 42);
  EXPECT_EQ(LinkNop(-1), -1);
}

}  // namespace
}  // namespace velmora
