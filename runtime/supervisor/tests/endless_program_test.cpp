// What a stop ends and what it waits for. Application code that never ends,
// by every road it comes (a cyclic program, also one that calls a block on
// every pass, the queued system program resumed from "j8.hot", the end
// program of a stop): a stop lets it loop no longer than the VMDB lock's
// wait, then ends it at its next backward jump or call through error 30 and
// a trace that says why; the application stays stopped, the runtime goes
// on. A cycle that is slow in its I/O exchange or in a block but comes back
// is waited for and stopped in order. A stop the operator asked for gives
// control back when the cycle does not come back, and a later one finishes
// it. And a stop does not wait out the rest of a long cycle period.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "foundation/error_queue.h"
#include "held_block.h"
#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::mutex traces_mutex;
std::vector<std::string> traces;
void KeepTrace(const char* text) {
  std::lock_guard<std::mutex> lock(traces_mutex);
  traces.emplace_back(text);
}
bool Traced(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(traces_mutex);
  for (const std::string& t : traces) {
    if (t.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// DINT 1 counts the passes of the cyclic program (program 1, at whose start
// an endless one jumps back); the end program (program 2) sets DINT 3 := 99,
// and an endless one then jumps back onto itself, at byte 8.
struct LoopingApp {
  bool endless_cycle = false;
  bool endless_end = false;
  uint32_t period_us = 10000;

  std::vector<uint8_t> Build() const {
    using tools::Lbl;
    using tools::VmAssembler;
    tools::CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName("Looping").SetPeriodUs(period_us).SetChangeKeys(0x11, 0x22);
    b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
    b.AddInitial32(2, 1);
    VmAssembler cyclic;
    cyclic.Label("top").Op("ADD.DINT", {1, 1, 2});
    if (endless_cycle) cyclic.Op("JMP", {Lbl{"top"}});
    VmAssembler end;
    end.Op("LDI.DWORD", {3, 99}).Label("again");
    if (endless_end) end.Op("JMP", {Lbl{"again"}});
    b.AddProgram(cyclic.Op("END").Bytes());
    b.AddProgram(end.Op("END").Bytes());
    b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2});
    return b.SetExtensionLevel(25).Build();
  }
};

class EndlessProgramTest : public SteppedSupervisorTest {
 protected:
  void SetUp() override {
    SteppedSupervisorTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(traces_mutex);
      traces.clear();
    }
    SetTraceOutput(&KeepTrace);
    OpenEngine();
  }
  void Store(const LoopingApp& app) { Write("j8.cod", app.Build()); }
  void Write(const char* file, const std::vector<uint8_t>& bytes) {
    std::ofstream(layout_.path() / file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> Load(const char* file) {
    std::ifstream in(layout_.path() / file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Moves the clock on until the cycle has held the VMDB lock for the whole
  // wait: the cycle runs on and on.
  bool Overdue() {
    return WaitFor([&] {
      if (CycleOverdue()) return true;
      clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
      return false;
    });
  }
  // Moves the clock on while `stop` waits; true when it came back within 10 s.
  bool ComesBack(std::future<uint16_t>& stop) {
    for (int i = 0; i < 500; ++i) {
      if (stop.wait_for(milliseconds(20)) == std::future_status::ready) return true;
      clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
    }
    return false;
  }
  // The stop, on a thread of its own; true when it returned 0 within 10 s.
  bool StopReturns() {
    auto stop = std::async(std::launch::async, [] { return StopApplication(); });
    return ComesBack(stop) && stop.get() == 0;
  }
  // The engine errors of the running application: {code, position}.
  std::vector<std::pair<uint16_t, uint32_t>> Errors() {
    VmdbLockGuard lock;
    std::vector<std::pair<uint16_t, uint32_t>> errors;
    uint16_t code = 0;
    uint32_t position = 0;
    while (lock.held() && PopEngineError(Runtime().vmdb.load(), &code, nullptr, &position) != 0) {
      errors.emplace_back(code, position);
    }
    return errors;
  }
  bool Halted() { return (Status().flags & kStatusStopped) != 0; }
};

TEST_F(EndlessProgramTest, AStopEndsAnEndlessCyclicProgramAndTheApplicationStaysStopped) {
  LoopingApp app;
  app.endless_cycle = true;
  Store(app);
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(Overdue());
  ASSERT_TRUE(StopReturns());
  EXPECT_TRUE(Traced("Program 1 ended at position 0: the application is to stop, and its programs kept looping for "
                     "3000 ms"));
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);

  // The saved block resumes stopped, with the error and where it happened.
  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  EXPECT_TRUE(Halted());
  const auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], std::make_pair(uint16_t{kVmErrorCycleOverrun}, MakeErrorPosition(1, 0)));
  EXPECT_NE(Read<int32_t>(kTable32Bit, 3), 99) << "a stopped application runs no end program";
  EXPECT_TRUE(StopReturns());
}

TEST_F(EndlessProgramTest, TheQueuedJumpOntoItselfResumedFromTheSavedBlockIsEndedAndNotSavedAgain) {
  Store(LoopingApp{});
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 1; }));
  ASSERT_TRUE(StopReturns());
  // "j8.hot" with the two words "JMP -4" queued, as a workbench queues them.
  std::vector<uint8_t> hot = Load("j8.hot");
  ASSERT_GE(hot.size(), sizeof(VmdbTable) * kVmdbTableCount);
  const auto* dir = reinterpret_cast<const VmdbTable*>(hot.data());
  const uint16_t words[] = {67, 0xFFFC, 68};
  const uint16_t queued = 4;
  std::memcpy(hot.data() + dir[kTableSystemProgram].address, words, sizeof words);
  std::memcpy(hot.data() + dir[kTableStatus].address + offsetof(VmdbStatus, system_program_queued), &queued, 2);
  Write("j8.hot", hot);

  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  ASSERT_TRUE(Overdue());
  ASSERT_TRUE(StopReturns());
  EXPECT_TRUE(Traced("Program 0 ended at position 0:"));
  hot = Load("j8.hot");
  dir = reinterpret_cast<const VmdbTable*>(hot.data());
  uint16_t still_queued = 1;
  std::memcpy(&still_queued, hot.data() + dir[kTableStatus].address + offsetof(VmdbStatus, system_program_queued), 2);
  EXPECT_EQ(still_queued, 0) << "the queue was emptied";

  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  EXPECT_FALSE(CycleOverdue());
  EXPECT_TRUE(Halted());
  const auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], std::make_pair(uint16_t{kVmErrorCycleOverrun}, MakeErrorPosition(0, 0)));
}

TEST_F(EndlessProgramTest, AnEndlessEndProgramRunsForTheLockWaitThenEnds) {
  LoopingApp app;
  app.endless_end = true;
  Store(app);
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 1; }));
  auto stop = std::async(std::launch::async, [] { return StopApplication(); });
  EXPECT_EQ(stop.wait_for(milliseconds(100)), std::future_status::timeout) << "the end program runs on";
  EXPECT_FALSE(Traced("Program 2 ended"));
  ASSERT_TRUE(ComesBack(stop));
  EXPECT_EQ(stop.get(), 0);
  EXPECT_TRUE(Traced("Program 2 ended at position 8: the end program ran for 3000 ms without ending"));
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
}

// DINT 1 counts the passes of the cyclic program (1), which first calls the
// block SLOW (with `block`), then program 3, which returns at once: a call,
// where a stop that ended programs it should not would end this one. With
// `endless` program 1 then jumps back to its start. The end program (2) sets
// DINT 3 := 99, and the test driver's channel shows DINT 3.
struct PassingApp {
  bool block = false;
  bool endless = false;

  std::vector<uint8_t> Build() const {
    using tools::Lbl;
    using tools::VmAssembler;
    tools::CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName("Passing").SetPeriodUs(10000).SetChangeKeys(0x11, 0x22);
    b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
    b.AddInitial32(2, 1);
    VmAssembler cyclic;
    cyclic.Label("top");
    if (block) {
      b.AddFbClass(HeldBlock::kClass, 1, HeldBlock::kName).AddFbInstance(HeldBlock::kClass, 1);
      b.SetFbInstanceIndexes(1, 1).SetFbInstanceDataSize(8);
      cyclic.Op("CALLFB", {1, std::vector<int64_t>{}});
    }
    cyclic.Op("CALLP", {3}).Op("ADD.DINT", {1, 1, 2});
    if (endless) cyclic.Op("JMP", {Lbl{"top"}});
    b.AddProgram(cyclic.Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("LDI.DWORD", {3, 99}).Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("RET").Bytes());
    b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2});
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
    return io.BuildInto(b.SetExtensionLevel(25));
  }
};

class SlowCycleTest : public EndlessProgramTest {
 protected:
  void SetUp() override {
    EndlessProgramTest::SetUp();
    ASSERT_TRUE(AddFbDllBlocks(&kHeldBlock, 1));
  }
  // Whatever a test held comes back, so that the fixture's stop ends.
  void TearDown() override {
    ReleaseExchange();
    HeldBlock::Open();
    EndlessProgramTest::TearDown();
  }

  void StartCounting(const PassingApp& app) {
    Write("j8.cod", app.Build());
    ASSERT_EQ(ColdStartStored(), 0);
    ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 2; }));
  }
  // Holds the driver's next exchange and waits until the cycle is in it.
  bool HoldExchange() {
    layout_.Control("VADA/Vada_TestIo.dll", "exchange=hang\n");
    return WaitFor([&] { return LogHas("hang 7"); });
  }
  void ReleaseExchange() { layout_.Control("VADA/Vada_TestIo.dll", "exchange=values\n"); }
  // Waits (at most 10 s) until the clock has been read `times` more times:
  // while the cycle is inside its programs, only a waiting stop reads it, once
  // for each look at the programs' passes.
  bool StopLooks(int times) {
    const long until = clock_.reads.load() + times;
    return WaitFor([&] { return clock_.reads.load() >= until; });
  }
  bool LogHas(const std::string& line) {
    const std::vector<std::string> log = Log("VADA/Vada_TestIo.dll");
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  static bool TracedContaining(const std::string& part) {
    std::lock_guard<std::mutex> lock(traces_mutex);
    return std::any_of(traces.begin(), traces.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }

  // Once the stop waits for the cycle thread, moves the clock on by the
  // lock's wait `times` times, giving the stop's polls time to look each
  // time; true while the stop still waits.
  bool StillWaits(std::future<uint16_t>& stop, int times) {
    // The stop takes the time its wait starts at right after asking the
    // cycle to end; a loaded machine may start its thread late.
    if (!WaitFor([] { return Runtime().app_run_state.load() == kAppStopRequested; })) return false;
    std::this_thread::sleep_for(milliseconds(50));
    for (int i = 0; i < times; ++i) {
      clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
      if (stop.wait_for(milliseconds(200)) == std::future_status::ready) return false;
    }
    return true;
  }

  // A stop in order: no program was ended, the end program ran and one more
  // exchange showed its result before the driver closed, and "j8.hot" holds
  // an application that runs on when warm-started.
  void ExpectStoppedInOrder() {
    EXPECT_FALSE(TracedContaining(" ended at position "));
    EXPECT_TRUE(Traced("Application stopped"));
    const std::vector<std::string> io = Log("VADA/Vada_TestIo.dll");
    ASSERT_GE(io.size(), 2u);
    EXPECT_EQ(io[io.size() - 2], "values 7 99") << "the end program ran";
    EXPECT_EQ(io.back(), "close 7");
    ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
    EXPECT_FALSE(Halted()) << "saved as running, not ended";
    const int32_t counted = Read<int32_t>(kTable32Bit, 1);
    EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) > counted; })) << "it runs on";
    EXPECT_EQ(StopApplication(), 0);
  }
};

TEST_F(SlowCycleTest, AStopWaitsOnAnIoExchangeLongerThanTheLockWaitAndStopsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartCounting(PassingApp{}));
  ASSERT_TRUE(HoldExchange());
  auto stop = std::async(std::launch::async, [] { return StopApplication(StopWait::kOrGiveUp); });
  // Twice the lock's wait, within the operator's bound.
  EXPECT_TRUE(StillWaits(stop, 2));
  ReleaseExchange();
  ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0);
  ExpectStoppedInOrder();
}

TEST_F(SlowCycleTest, AStopWaitsOnABlockLongerThanTheLockWaitAndStopsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartCounting(PassingApp{.block = true}));
  HeldBlock::Close();
  ASSERT_TRUE(HeldBlock::AwaitHeld());
  auto stop = std::async(std::launch::async, [] { return StopApplication(); });
  EXPECT_TRUE(StillWaits(stop, 4));
  HeldBlock::Open();
  ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0);
  ExpectStoppedInOrder();
}

TEST_F(SlowCycleTest, AnEndlessProgramThatCallsABlockOnEveryPassIsEndedAllTheSame) {
  Write("j8.cod", PassingApp{.block = true, .endless = true}.Build());
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(Overdue());
  ASSERT_TRUE(StopReturns());
  EXPECT_TRUE(TracedContaining(" ended at position 0: the application is to stop, and its programs kept looping"));
}

// The stop tells a program that loops from one that waits in a call by the
// passes between its looks: one that looped while the stop began and then
// waits in a block is not ended for the time it waits, and once it loops
// again it has the whole lock's wait afresh.
TEST_F(SlowCycleTest, AProgramThatLoopedAndThenWaitsInABlockIsNotEndedForTheWait) {
  Write("j8.cod", PassingApp{.block = true, .endless = true}.Build());
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([] { return HeldBlock::Calls() > 100; })) << "it loops";
  auto stop = std::async(std::launch::async, [] { return StopApplication(); });
  ASSERT_TRUE(WaitFor([] { return Runtime().app_run_state.load() == kAppStopRequested; }));
  ASSERT_TRUE(StopLooks(3)) << "the stop saw it loop";
  HeldBlock::Close();
  ASSERT_TRUE(HeldBlock::AwaitHeld());
  ASSERT_TRUE(StopLooks(20)) << "and then saw it wait";
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
    ASSERT_TRUE(StopLooks(2));
  }
  const long calls = HeldBlock::Calls();
  HeldBlock::Open();
  EXPECT_TRUE(WaitFor([&] { return HeldBlock::Calls() > calls + 100; })) << "it loops on, not ended for its wait";
  EXPECT_FALSE(TracedContaining(" ended at position "));

  ASSERT_TRUE(ComesBack(stop));
  EXPECT_EQ(stop.get(), 0);
  EXPECT_TRUE(TracedContaining(" ended at position 0: the application is to stop, and its programs kept looping"));
}

// The operator gets control back from a cycle that does not come back; the
// application stays loaded, nothing starts over it, and once the cycle has
// come back the dialog's Stop finishes the stop in order.
TEST_F(SlowCycleTest, AnOperatorStopGivesUpOnACycleThatDoesNotComeBackAndALaterStopFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(StartCounting(PassingApp{}));
  ASSERT_TRUE(HoldExchange());
  auto stop = std::async(std::launch::async, [] { return StopApplication(StopWait::kOrGiveUp); });
  EXPECT_TRUE(StillWaits(stop, 3)) << "not before 10000 ms";
  clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
  const bool gave_up = stop.wait_for(seconds(10)) == std::future_status::ready;
  if (!gave_up) ReleaseExchange();  // so that the stop ends before the test does
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_TRUE(Traced("Stop given up after 10000 ms: the cycle has not come back from the I/O exchange or the blocks' "
                     "end-of-cycle work."));
  EXPECT_FALSE(Traced("Application stopped"));
  EXPECT_NE(Runtime().vmdb.load(), nullptr) << "the application stays loaded";
  auto again = std::async(std::launch::async, [] { return StopApplication(StopWait::kOrGiveUp); });
  ASSERT_EQ(again.wait_for(seconds(10)), std::future_status::ready) << "a stop while the cycle is out answers at once";
  EXPECT_EQ(again.get(), 1);
  EXPECT_TRUE(Traced("Stop refused: the cycle has not come back from the I/O exchange or the blocks' end-of-cycle "
                     "work since the last stop gave up on it"));
  EXPECT_EQ(ColdStartStored(), 1) << "nothing starts over it";
  EXPECT_EQ(HotRestart(StartOptions{0, 0, "change"}), 1) << "nothing changes it";
  EXPECT_TRUE(Traced("Online change refused: the application is being stopped"));

  ReleaseExchange();
  ASSERT_TRUE(WaitFor([] { return Runtime().app_run_state.load() == kAppNoCycle; })) << "the cycle came back";
  StopRunningApplication();
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  ExpectStoppedInOrder();
}

// On the system's own clock: a stop does not wait out the 60 s between two
// cycles.
TEST_F(SupervisorTest, AStopDoesNotWaitOutALongPeriod) {
  CounterApp app;
  app.period_us = 60000000;
  StoreApplication(app);
  OpenEngine();
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 1; }));
  auto stop = std::async(std::launch::async, [] { return StopApplication(); });
  ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0);
}

}  // namespace
}  // namespace velmora
