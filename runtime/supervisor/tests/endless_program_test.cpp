// Application code that never ends, by every road it comes: a cyclic
// program, the queued system program resumed from "j8.hot", the end program
// of a stop. A stop waits on it no longer than the VMDB lock's wait, then
// ends it at its next backward jump through error 30 and a trace; the
// application stays stopped, the runtime goes on. And a stop does not wait
// out the rest of a long cycle period.
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "foundation/error_queue.h"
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
  // The stop, on a thread of its own; true when it returned 0 within 10 s.
  bool StopReturns() {
    auto stop = std::async(std::launch::async, [] { return StopApplication(); });
    return stop.wait_for(seconds(10)) == std::future_status::ready && stop.get() == 0;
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
  EXPECT_TRUE(Traced("Program 1 ended at position 0:"));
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
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    clock_.Advance(int64_t{kVmdbLockWaitMs} * SteppedClock::kMs);
    ended = stop.wait_for(milliseconds(20)) == std::future_status::ready;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(stop.get(), 0);
  EXPECT_TRUE(Traced("Program 2 ended at position 8:"));
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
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
