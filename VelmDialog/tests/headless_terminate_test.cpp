// The headless program's end: every signal that ends it (SIGHUP too, as a
// closed terminal sends it) stops the application in order and saves it;
// a request is taken at once even while a workbench stop waits on a driver
// that never returns, so that the time limit counts from the request; and the
// state line says what changed without repeating itself every few seconds.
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

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "headless_state_line.h"
#include "vmasm/vm_assembler.h"
#include "window_registry/window_registry.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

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

bool Eventually(const std::function<bool()>& condition, seconds bound = seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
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
    SetDriver("");
    runtime_.WriteFile("j8.cod", DrivenApplication());
  }
  void TearDown() override { unsetenv("VELMORA_WINDOW_REGISTRY"); }

  void SetDriver(const std::string& control) const {
    runtime_.WriteFile("VADA/Vada_TestIo.dll.cfg", wbclient::Bytes(control.begin(), control.end()));
  }
  bool Logged(const std::string& text) const { return runtime_.Log().find(text) != std::string::npos; }
  // Started, and its state line says the application runs.
  void StartRunning() {
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    ASSERT_TRUE(Eventually([&] { return Logged("Velmora: running Driven"); })) << runtime_.Log();
  }
  // The driver's exchange no longer returns: nothing inside the runtime can
  // end the cycle.
  void HangTheDriver() {
    SetDriver("exchange=hang\n");
    ASSERT_TRUE(Eventually([&] {
      std::ifstream log(runtime_.dir() / "VADA/Vada_TestIo.dll.log");
      for (std::string line; std::getline(log, line);) {
        if (line == "hang 7") return true;
      }
      return false;
    })) << runtime_.Log();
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
    ASSERT_NO_FATAL_FAILURE(Request(road));
    EXPECT_TRUE(runtime_.WaitForExit(seconds(30))) << runtime_.Log();
    const std::string log = runtime_.Log();
    EXPECT_NE(log.find(std::string("Velmora: terminating (") + road + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Application stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("not ended in order"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(runtime_.dir() / "j8.hot")) << "the warm-start data is kept";
    runtime_.Stop();
  }
}

// Started under nohup, the runtime keeps running when its terminal goes.
TEST_F(HeadlessTerminate, AnIgnoredHangUpStaysIgnored) {
  struct sigaction ignore {}, kept{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &kept);
  runtime_.Start();
  sigaction(SIGHUP, &kept, nullptr);
  ASSERT_TRUE(Eventually([&] { return Logged("Velmora: running Driven"); })) << runtime_.Log();
  ASSERT_EQ(kill(runtime_.pid(), SIGHUP), 0);
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(runtime_.workbench_port()));
  // Two answers apart: the first could come before the signal arrived.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(link.Request(wbclient::AliveFrame()).has_value()) << runtime_.Log();
  }
  EXPECT_FALSE(Logged("terminating")) << runtime_.Log();
}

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
  ASSERT_TRUE(Eventually([&] { return Logged("Velmora: terminating (" + road + ")"); }, seconds(30)))
      << runtime_.Log();
  EXPECT_FALSE(link.Receive(std::chrono::milliseconds(0)).has_value())
      << "the request waited for the stop's answer\n"
      << runtime_.Log();

  const bool ended = runtime_.WaitForExit(seconds(30));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("terminate_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(ended) << runtime_.Log();
  EXPECT_TRUE(Logged("Velmora: not ended in order within 10 s; ending now")) << runtime_.Log();
}

INSTANTIATE_TEST_SUITE_P(Roads, HeadlessTerminateBehindAStop, ::testing::Values("SIGTERM", "terminate message"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "SIGTERM" ? "Sigterm" : "TerminateMessage";
                         });

TEST(HeadlessStateLine, PrintsChangesAndRepeatsOnlyARunningCountAtMostOnceAMinute) {
  using Clock = HeadlessStateLine::Clock;
  const HeadlessState idle{"No Task", false, false, 0};
  const HeadlessState running{"Demo", true, false, 500};
  const HeadlessState later{"Demo", true, false, 3500};
  const HeadlessState stopped{"Demo", false, true, 0};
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
  };
  HeadlessStateLine line;
  const Clock::time_point start{std::chrono::hours(1)};
  for (const Step& step : steps) {
    EXPECT_EQ(line.Next(step.state, start + seconds(step.second)), step.line) << "at " << step.second << " s";
  }
}

}  // namespace
}  // namespace velmora
