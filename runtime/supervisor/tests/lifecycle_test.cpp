/*
 * Drives the supervisor's life cycle from start through running to stop, and checks the cycle
 * timing on its own. The fixture tests store an application image, open the engine and start it,
 * then poll with WaitFor, because the cycles run on another thread. What they expect is read from
 * the shared block, the runtime state and the logs that the test driver and hook library leave
 * behind. CycleTiming needs no engine: it hands CycleWait a small hand-built block and made-up
 * durations, so its results do not depend on real time.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "foundation/error_queue.h"
#include "foundation/os_clock.h"
#include "supervisor/cycle_thread.h"
#include "supervisor_fixture.h"
#include "trace_capture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Matches at position 0 only, so a line that merely contains the prefix further on is not counted,
// while a longer line that begins with it is.
int Count(const std::vector<std::string>& log, const std::string& prefix) {
  return static_cast<int>(std::count_if(log.begin(), log.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST_F(SupervisorTest, ColdStartRunsTheCounterAndStopSavesAndRunsTheEndProgram) {
  StoreApplication(CounterApp{});
  InstallHoldHooks();
  OpenEngine();
  ASSERT_EQ(ColdStartStored(), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  char name[32];
  GetApplicationName(name, sizeof name);
  EXPECT_STREQ(name, "Counter");

  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 5; }));
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 4), 1) << "the begin list runs once, in the first cycle";
  EXPECT_EQ(ColdStartStored(), 1) << "a second start is refused while one runs";

  // The size has to be taken before the stop, after which the block pointer is null; it is
  // compared below with the size of the saved j8.hot.
  const uint32_t size = VmdbSize(Runtime().vmdb.load());
  ASSERT_EQ(StopApplication(), 0);
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  GetApplicationName(name, sizeof name);
  EXPECT_STREQ(name, "No Task");
  EXPECT_EQ(fs::file_size(layout_.path() / "j8.hot"), size);
  {
    const testing_support::TraceCapture traces;
    EXPECT_EQ(StopApplication(), 1) << "nothing left to stop";
    EXPECT_EQ(StopApplication(StopWait::kOrGiveUp), 1);
    EXPECT_EQ(traces.All(), "Stop refused: no application is loaded\n")
        << "only the operator's stop is told why; terminate's finds nothing as a matter of course";
  }

  // The end program ran, then one more I/O exchange showed its result before
  // the driver was closed.
  const std::vector<std::string> io = Log("VADA/Vada_TestIo.dll");
  // An assertion rather than an expectation, since the lines below index from the end of the log.
  ASSERT_GE(io.size(), 3u);
  EXPECT_EQ(io.back(), "close 7");
  EXPECT_EQ(io[io.size() - 2], "values 7 99");

  const std::vector<std::string> hooks = Log("FB/Fb_Hold.dll");
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ(hooks.front(), "WarmStart 1");
  EXPECT_EQ(hooks[1], "FirstCycle 1");
  EXPECT_EQ(hooks.back(), "FirstCycle 0");
}

TEST_F(SupervisorTest, PausedStartRunsIoButNoProgramUntilReleased) {
  StoreApplication(CounterApp{});
  InstallHoldHooks();
  OpenEngine();
  ASSERT_EQ(ColdStart(StartOptions{0, 1, "paused"}), 0);
  // Three exchanges prove that cycles are turning, so the zero counter below means the program is
  // held back and not that the thread has yet to begin.
  ASSERT_TRUE(WaitFor([&] { return Count(Log("VADA/Vada_TestIo.dll"), "exchange 7") >= 3; }));
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 1), 0);
  std::vector<std::string> hooks = Log("FB/Fb_Hold.dll");
  EXPECT_EQ(hooks.front(), "WarmStart 0");
  EXPECT_EQ(Count(hooks, "FirstCycle 0"), 0) << "the first cycle lasts until the programs have run";

  {
    // The inner scope gives the lock back before the waits below; the cycle thread needs the same
    // lock to run the released program.
    VmdbLockGuard lock;
    ASSERT_TRUE(lock.held());
    SetProgramsPaused(Runtime().vmdb.load(), false);
  }
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return Count(Log("FB/Fb_Hold.dll"), "FirstCycle 0") > 0; }));
}

TEST_F(SupervisorTest, UnresolvedDriverKeepsTheApplicationFromRunning) {
  CounterApp app;
  app.driver = "Vada_Missing";
  StoreApplication(app);
  OpenEngine();
  // The start itself still returns 0 with a driver missing; the failure shows only in the status
  // flags, which is why the test waits for them.
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return (Status().flags & kStatusStopped) != 0; }));
  const VmdbStatus s = Status();
  EXPECT_NE(s.flags & kStatusUnresolved, 0);
  EXPECT_EQ(s.flags & kStatusRunning, 0);
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 1), 0) << "no program ever runs";
  {
    VmdbLockGuard lock;
    EXPECT_STREQ(GetUnresolvedName(Runtime().vmdb.load(), 0), "Vada_Missing");
  }
}

TEST_F(SupervisorTest, DamagedOrMissingCodeDoesNotStart) {
  OpenEngine();
  EXPECT_EQ(ColdStartStored(), 1) << "no j8.cod";
  std::vector<uint8_t> bytes = CounterApp{}.Build();
  bytes[100] ^= 0xFF;  // the CRC no longer matches
  std::ofstream(layout_.path() / "j8.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(ColdStartStored(), 1);
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
}

TEST_F(SteppedSupervisorTest, LockHeldTooLongSkipsACycle) {
  StoreApplication(CounterApp{});
  OpenEngine();
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 2; }));

  // The cycle thread waits on the held lock until the clock has moved 3000
  // ms; it skips that cycle and waits afresh.
  ASSERT_TRUE(TakeVmdbLock());
  const uint32_t overruns = GetVmdbStatus(Runtime().vmdb.load())->overruns;
  // The wait count is noted first so that the deadline read below belongs to a wait begun after
  // it, not to an earlier one.
  const int waits = clock_.waits.load();
  ASSERT_TRUE(WaitFor([&] { return clock_.waits.load() > waits; })) << "the cycle waits";
  const int64_t first_deadline = clock_.last_deadline.load();
  clock_.Advance(3000 * SteppedClock::kMs);
  ASSERT_TRUE(WaitFor([&] { return clock_.last_deadline.load() == first_deadline + 3000 * SteppedClock::kMs; }))
      << "the next turn waits 3000 ms from where the skipped one gave up";
  // With the second turn's deadline at first_deadline + 3000 ms, this step leaves it 1000 ms to
  // spare, so the turn gets the lock after 2000 ms instead of being skipped too.
  clock_.Advance(2000 * SteppedClock::kMs);
  ReleaseVmdbLock();
  ASSERT_TRUE(WaitFor([&] { return Status().overruns > overruns; }));
  // The longest cycle is the one that waited: only the 2000 ms of its own
  // turn, not the skipped turn's 3000.
  EXPECT_EQ(Status().timing.longest_us, 2000000u);
}

// A block with the status record and the error queue, for the cycle timing.
class TimingBlock {
 public:
  // The directory is laid out on the stack because the block's size is computed from it. It is
  // copied in before the addresses are assigned, and the status record is reached only after that.
  explicit TimingBlock(uint32_t period_us) {
    VmdbTable dir[kVmdbTableCount]{};
    dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
    dir[kTableErrorQueue] = {0, 128, 1, 0, 0, 0};
    vmdb_ = AllocateVmdb(ComputeVmdbSize(dir));
    std::memcpy(vmdb_->tables, dir, sizeof dir);
    AssignVmdbAddresses(vmdb_, VmdbSize(vmdb_));
    GetVmdbStatus(vmdb_)->timing.period_us = period_us;
  }
  ~TimingBlock() { FreeVmdb(vmdb_); }
  Vmdb* vmdb() { return vmdb_; }

 private:
  Vmdb* vmdb_;
};

TEST(CycleTiming, WaitsToTheNextPeriodBoundaryAndCountsOverruns) {
  // Times are in microseconds, and rest is the expected return value. With a period set, it is the
  // period minus the remainder of duration by period: 25000 leaves 5000 over, so 10000 - 5000 =
  // 5000. That cycle passes two boundaries yet counts as one overrun.
  struct Case {
    uint32_t period, duration, rest, overruns;
  } cases[] = {
      {10000, 3000, 7000, 0},
      {10000, 12000, 8000, 1},   // overran: only to the next boundary, error 30
      {10000, 10000, 10000, 0},  // exactly one period: a whole period
      {10000, 25000, 5000, 1},
      {0, 5000, 0, 0},           // no fixed period: never an overrun
  };
  for (const Case& c : cases) {
    // A block of its own for each case keeps overruns and queued errors from carrying over into
    // the next.
    TimingBlock block(c.period);
    EXPECT_EQ(CycleWait(block.vmdb(), c.duration), c.rest) << c.period << "/" << c.duration;
    const VmdbStatus* s = GetVmdbStatus(block.vmdb());
    EXPECT_EQ(s->overruns, c.overruns);
    EXPECT_EQ(s->timing.last_us, c.duration);
    uint16_t code = 0;
    // Compares both ways: the overrun error must be queued when an overrun is expected and must be
    // absent otherwise.
    EXPECT_EQ(PopEngineError(block.vmdb(), &code, nullptr, nullptr) != 0 && code == kVmErrorCycleOverrun,
              c.overruns == 1);
  }
  // Three cycles on one block, all within the period: the longest time stays at 9000 when the
  // shorter 2000 follows, while the last time moves to 2000.
  TimingBlock block(10000);
  CycleWait(block.vmdb(), 4000);
  CycleWait(block.vmdb(), 9000);
  CycleWait(block.vmdb(), 2000);
  EXPECT_EQ(GetVmdbStatus(block.vmdb())->timing.longest_us, 9000u);
  EXPECT_EQ(GetVmdbStatus(block.vmdb())->timing.last_us, 2000u);
}

}  // namespace
}  // namespace velmora
