// The headless program's end: every signal that ends it (SIGHUP too, as a
// closed terminal sends it) stops the application in order and saves it,
// within the time limit; one it was started with ignored stays ignored; a
// request is taken at once even while a workbench stop waits on a driver that
// never returns, so that the time limit counts from the request; a console
// that does not drain holds up neither the runtime nor its end; and the state
// line says what changed without repeating itself every few seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "headless_state_line.h"
#include "held_console.h"
#include "signal_state.h"
#include "terminate_road.h"
#include "vmasm/vm_assembler.h"
#include "window_registry/window_registry.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ConsoleHold;
using testing_support::HeldConsole;
using testing_support::WaitFor;

// The product's promise: every road ends the process within the limit. The
// allowance covers the test's own polling and a busy machine's scheduling.
constexpr milliseconds kEndBound = seconds(kTerminateLimitSeconds) + seconds(2);

// What the test I/O driver traces at its open through its own copy of the
// engine foundation: such a copy hands its lines to the program's console.
constexpr char kPlugInsOwnTrace[] = "Vada_TestIo: traced by its own copy of the engine";

// "Driven": DINT 1 counts the cycles, every 20 ms, the end program sets
// DINT 3, and the test I/O driver ("VADA\Vada_TestIo.dll", driver 7)
// exchanges in each cycle.
std::vector<uint8_t> DrivenApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Driven").SetPeriodUs(20000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgram(tools::VmAssembler().Op("LDI.DWORD", {3, 99}).Op("END").Bytes());
  b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2});
  tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
  return io.BuildInto(b.SetExtensionLevel(25));
}

class HeadlessTerminate : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMORA_HEADLESS", "1", 1);
    registry_ = runtime_.dir() / "registry";
    fs::create_directories(registry_);
    fs::permissions(registry_, fs::perms::owner_all);
    setenv("VELMORA_WINDOW_REGISTRY", registry_.c_str(), 1);
    fs::create_directories(runtime_.dir() / "VADA");
    fs::copy_file(VELMORA_TEST_IO_DRIVER, runtime_.dir() / "VADA/Vada_TestIo.dll");
    SetDriver(std::string("open_trace=") + kPlugInsOwnTrace + "\n");
    runtime_.WriteFile("j8.cod", DrivenApplication());
  }
  void TearDown() override { unsetenv("VELMORA_WINDOW_REGISTRY"); }

  void SetDriver(const std::string& control) const {
    runtime_.WriteFile("VADA/Vada_TestIo.dll.cfg", wbclient::Bytes(control.begin(), control.end()));
  }
  bool Logged(const std::string& text) const { return runtime_.Log().find(text) != std::string::npos; }
  // Whether the driver's call log has a line that begins with `start`.
  bool DriverLogged(const std::string& start) const {
    std::ifstream log(runtime_.dir() / "VADA/Vada_TestIo.dll.log");
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with(start)) return true;
    }
    return false;
  }
  // Started, and its state line says the application runs.
  void StartRunning() {
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(WaitFor([&] { return Logged("Velmora: running Driven"); })) << runtime_.Log();
  }
  // The driver's exchange no longer returns: nothing inside the runtime can
  // end the cycle.
  void HangTheDriver() {
    SetDriver("exchange=hang\n");
    ASSERT_TRUE(WaitFor([&] { return DriverLogged("hang 7"); })) << runtime_.Log();
  }
  // Two workbench answers half a second apart: the first could come before
  // a signal sent just now arrived.
  void ExpectServing() {
    wbclient::TcpLink link;
    ASSERT_TRUE(link.Connect(runtime_.workbench_port()));
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_TRUE(link.Request(wbclient::AliveFrame()).has_value()) << runtime_.Log();
    }
  }
  // Sends the request of a road: a signal, or the terminate message.
  void Request(const std::string& road) {
    if (road == "terminate message") {
      const auto window = FindProcessWindow(runtime_.pid(), "Velmora");
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));
      return;
    }
    const int signal = road == "SIGINT" ? SIGINT : road == "SIGHUP" ? SIGHUP : SIGTERM;
    ASSERT_EQ(kill(runtime_.pid(), signal), 0);
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  fs::path registry_;
};

// A closed terminal or SSH session sends SIGHUP to the runtime it started.
TEST_F(HeadlessTerminate, EverySignalStopsTheApplicationInOrderAndSavesIt) {
  for (const char* road : {"SIGHUP", "SIGINT", "SIGTERM"}) {
    SCOPED_TRACE(road);
    fs::remove(runtime_.dir() / "j8.hot");
    ASSERT_NO_FATAL_FAILURE(StartRunning());
    EXPECT_TRUE(Logged(kPlugInsOwnTrace)) << runtime_.Log();
    ASSERT_NO_FATAL_FAILURE(Request(road));
    EXPECT_TRUE(runtime_.WaitForExit(kEndBound)) << runtime_.Log();
    EXPECT_EQ(runtime_.exit_code(), 0) << runtime_.Log();
    const std::string log = runtime_.Log();
    EXPECT_NE(log.find(std::string("Velmora: terminating (") + road + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Application stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("not ended in order"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(runtime_.dir() / "j8.hot")) << "the warm-start data is kept";
    runtime_.Stop();
  }
}

std::string SignalName(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

// Started with a terminate signal ignored (nohup for SIGHUP, a shell without
// job control running it in the background for SIGINT), the runtime keeps
// running when that signal comes; the other roads still end it in order.
class HeadlessTerminateIgnoredAtStart : public HeadlessTerminate, public ::testing::WithParamInterface<int> {};

TEST_P(HeadlessTerminateIgnoredAtStart, StaysIgnoredWhileAnotherSignalEndsIt) {
  const int ignored = GetParam();
  runtime_.IgnoreAtStart(ignored);
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ASSERT_EQ(kill(runtime_.pid(), ignored), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectServing());
  EXPECT_FALSE(Logged("terminating")) << runtime_.Log();

  const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
  ASSERT_EQ(kill(runtime_.pid(), other), 0);
  EXPECT_TRUE(runtime_.WaitForExit(kEndBound)) << runtime_.Log();
  EXPECT_EQ(runtime_.exit_code(), 0) << runtime_.Log();
  EXPECT_TRUE(Logged(std::string("Velmora: terminating (") + SignalName(other) + ")")) << runtime_.Log();
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessTerminateIgnoredAtStart, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) { return SignalName(info.param); });

// While a workbench stop waits on a cycle that never comes back, the state
// line waits behind it; the request is taken all the same, before the stop
// answers, and the process ends by the time limit counted from it.
class HeadlessTerminateBehindAStop : public HeadlessTerminate, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeadlessTerminateBehindAStop, IsTakenAtOnceAndEndsByTheTimeLimit) {
  const std::string road = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ASSERT_NO_FATAL_FAILURE(HangTheDriver());
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(runtime_.workbench_port()));
  ASSERT_TRUE(link.Send(wbclient::StartFrame(5, false, false, "stop")));
  // The runtime main thread takes the stop within its next turn.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Request(road));
  ASSERT_TRUE(WaitFor([&] { return Logged("Velmora: terminating (" + road + ")"); })) << runtime_.Log();
  EXPECT_FALSE(link.Receive(std::chrono::milliseconds(0)).has_value())
      << "the request waited for the stop's answer\n"
      << runtime_.Log();

  const bool ended = runtime_.WaitForExit(kEndBound);
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("terminate_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(ended) << "within the limit, counted from the request\n" << runtime_.Log();
  EXPECT_GE(took, seconds(kTerminateLimitSeconds)) << "the limit gives the orderly end its whole time";
  EXPECT_EQ(runtime_.exit_code(), 1) << runtime_.Log();
  EXPECT_TRUE(Logged("Velmora: not ended in order within 10 s; ending now")) << runtime_.Log();
}

INSTANTIATE_TEST_SUITE_P(Roads, HeadlessTerminateBehindAStop, ::testing::Values("SIGTERM", "terminate message"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "SIGTERM" ? "Sigterm" : "TerminateMessage";
                         });

// A console that does not drain costs the runtime its lines, nothing else:
// the runtime starts, runs and serves, and a terminate ends it in order
// within the limit, or by the limit itself when a driver holds the cycle.
class HeadlessTerminateOnAHeldConsole : public HeadlessTerminate,
                                        public ::testing::WithParamInterface<ConsoleHold> {
 protected:
  // Running: the driver exchanges in the application's cycles.
  void StartOnTheHeldConsole() {
    ASSERT_TRUE(console_.ok());
    runtime_.SetConsole(console_.descriptor());
    ASSERT_TRUE(runtime_.Start());
    ASSERT_TRUE(WaitFor([&] { return DriverLogged("exchange 7"); }));
  }

  HeldConsole console_{GetParam()};
};

TEST_P(HeadlessTerminateOnAHeldConsole, ServesAndEndsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartOnTheHeldConsole());
  ASSERT_NO_FATAL_FAILURE(ExpectServing());
  // Its console's writer takes no signal at all; a write of any other thread
  // to a reader that has gone fails the same way, without a SIGPIPE.
  const auto signals = testing_support::ReadSignalState(runtime_.pid());
  ASSERT_TRUE(signals.has_value());
  EXPECT_NE(signals->ignored & testing_support::SignalBit(SIGPIPE), 0u);
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  ASSERT_TRUE(runtime_.WaitForExit(kEndBound));
  EXPECT_EQ(runtime_.exit_code(), 0) << "ended in order, not by a signal or the limit";
  EXPECT_TRUE(fs::exists(runtime_.dir() / "j8.hot")) << "the warm-start data is kept";
}

TEST_P(HeadlessTerminateOnAHeldConsole, AHeldCycleEndsByTheLimit) {
  ASSERT_NO_FATAL_FAILURE(StartOnTheHeldConsole());
  ASSERT_NO_FATAL_FAILURE(HangTheDriver());
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  ASSERT_TRUE(runtime_.WaitForExit(kEndBound)) << "the limit's own line held it up";
  EXPECT_EQ(runtime_.exit_code(), 1);
}

INSTANTIATE_TEST_SUITE_P(Consoles, HeadlessTerminateOnAHeldConsole,
                         ::testing::Values(ConsoleHold::kFullPipe, ConsoleHold::kPausedTerminal,
                                           ConsoleHold::kReaderGone),
                         [](const ::testing::TestParamInfo<ConsoleHold>& info) {
                           return testing_support::ConsoleHoldName(info.param);
                         });

// Started without standard output and error (>&- 2>&-), the runtime keeps
// those numbers for nothing: the files and sockets it opens get others, so
// no console line can go into one of them.
TEST_F(HeadlessTerminate, StartedWithoutAConsoleItsLinesGoNowhereElse) {
  runtime_.SetConsole(wbclient::RuntimeProcess::kNoConsole);
  ASSERT_TRUE(runtime_.Start());
  ASSERT_TRUE(WaitFor([&] { return DriverLogged("exchange 7"); }));
  for (const int stream : {1, 2}) {
    const std::string descriptor = "/proc/" + std::to_string(runtime_.pid()) + "/fd/" + std::to_string(stream);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(descriptor, error), "/dev/null") << descriptor << error.message();
  }
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  ASSERT_TRUE(runtime_.WaitForExit(kEndBound));
  EXPECT_EQ(runtime_.exit_code(), 0);
}

// The first start opens the drivers long before it publishes the
// application's name: while a driver's open holds the start, the state line
// says nothing (not "idle No Task"), and once the start has ended it says
// that the application runs.
TEST_F(HeadlessTerminate, TheStateLineSaysNothingUntilTheStartHasEnded) {
  SetDriver("open=hang\n");
  ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
  ASSERT_TRUE(WaitFor([&] { return DriverLogged("hang-open 7"); })) << runtime_.Log();
  const size_t held_at = runtime_.Log().size();
  // The line is read once a second: two readings at least fall in the hold.
  const auto said = [&] { return runtime_.Log().find("Velmora: ", held_at) != std::string::npos; };
  EXPECT_FALSE(WaitFor(said, milliseconds(2500))) << runtime_.Log().substr(held_at);
  SetDriver("");
  ASSERT_TRUE(WaitFor([&] { return Logged("Velmora: running Driven"); })) << runtime_.Log();
  const std::string log = runtime_.Log();
  EXPECT_EQ(log.find("Velmora: ", held_at), log.find("Velmora: running Driven")) << log.substr(held_at);
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  EXPECT_TRUE(runtime_.WaitForExit(kEndBound)) << runtime_.Log();
}

TEST(HeadlessStateLine, PrintsChangesAndRepeatsOnlyARunningCountAtMostOnceAMinute) {
  using Clock = HeadlessStateLine::Clock;
  const HeadlessState idle{"No Task", false, false, 0};
  const HeadlessState running{"Demo", true, false, 500};
  const HeadlessState later{"Demo", true, false, 3500};
  const HeadlessState stopped{"Demo", false, true, 0};
  // Copies of the states above rather than states written in place: GCC 12
  // at -O3 warns (wrongly) of strings used uninitialized in the table's
  // clean-up when they are.
  auto counted = [](HeadlessState state, uint32_t cycles, uint32_t changes) {
    state.cycles = cycles;
    state.changes = changes;
    return state;
  };
  struct Step {
    int second;
    HeadlessState state;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {0, idle, "idle No Task"},
      {5, idle, std::nullopt},
      {125, idle, std::nullopt},  // nothing new to say, however long
      {126, running, "running Demo, 500 cycles"},
      {131, later, std::nullopt},
      {185, later, std::nullopt},
      {186, later, "running Demo, 3500 cycles"},
      {187, stopped, "stopped Demo"},  // a change is said at once
      {188, running, "running Demo, 500 cycles"},
      {189, idle, "idle No Task"},
      // The runtime's count of changes tells what a poll cannot: a stop and
      // a start (or a start and a stop) between two polls.
      {190, counted(running, 40, 1), "running Demo, 40 cycles"},
      {191, counted(running, 140, 1), std::nullopt},
      {192, counted(running, 20, 3), "running Demo, 20 cycles"},
      {193, counted(idle, 0, 4), "idle No Task"},
      {194, counted(idle, 0, 6), "idle No Task"},
      {195, counted(idle, 0, 6), std::nullopt},
  };
  HeadlessStateLine line;
  const Clock::time_point start{std::chrono::hours(1)};
  for (const Step& step : steps) {
    EXPECT_EQ(line.Next(step.state, start + seconds(step.second)), step.line) << "at " << step.second << " s";
  }
}

}  // namespace
}  // namespace velmora
