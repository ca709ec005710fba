// A request to end that comes while the headless program starts: one that
// came before its first line starts nothing (no port, no driver, no cycle),
// and one that comes a few milliseconds in ends whatever had begun in order,
// its driver closed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// DINT 1 counts the cycles; the test I/O driver ("VADA\Vada_TestIo.dll",
// driver 7) logs every call.
std::vector<uint8_t> DrivenApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Driven").SetPeriodUs(20000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
  return io.BuildInto(b.SetExtensionLevel(25));
}

class TerminateAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMORA_HEADLESS", "1", 1);
    setenv("VELMORA_WINDOW_REGISTRY", (runtime_.dir() / "registry").c_str(), 1);
    fs::create_directories(runtime_.dir() / "registry");
    fs::create_directories(runtime_.dir() / "VADA");
    fs::copy_file(VELMORA_TEST_IO_DRIVER, runtime_.dir() / "VADA/Vada_TestIo.dll");
    runtime_.WriteFile("j8.cod", DrivenApplication());
  }
  void TearDown() override { unsetenv("VELMORA_WINDOW_REGISTRY"); }

  std::vector<std::string> DriverLog() const {
    std::ifstream in(runtime_.dir() / "VADA/Vada_TestIo.dll.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
};

TEST_F(TerminateAtStart, ARequestBeforeTheFirstLineStartsNothing) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove(runtime_.dir() / "VADA/Vada_TestIo.dll.log");
    ASSERT_TRUE(runtime_.Spawn(signal));
    ASSERT_TRUE(runtime_.WaitForExit(seconds(20))) << runtime_.Log();
    const std::string log = runtime_.Log();
    EXPECT_EQ(runtime_.exit_code(), 0) << log;
    EXPECT_NE(log.find("Velmora: terminating"), std::string::npos) << log;
    EXPECT_EQ(log.find("TCP port"), std::string::npos) << "no port opened: " << log;
    EXPECT_EQ(log.find("UDP port"), std::string::npos) << log;
    EXPECT_FALSE(Has(DriverLog(), "open")) << "no driver opened";
    EXPECT_FALSE(Has(DriverLog(), "exchange")) << "no cycle ran";
  }
}

TEST_F(TerminateAtStart, ARequestAFewMillisecondsInEndsWhatBeganInOrder) {
  // From before the program takes its signals to past its driver's open.
  for (const int delay_ms : {0, 5, 10, 20, 40, 60, 80, 120, 160, 240}) {
    SCOPED_TRACE("after " + std::to_string(delay_ms) + " ms");
    fs::remove(runtime_.dir() / "VADA/Vada_TestIo.dll.log");
    ASSERT_TRUE(runtime_.Spawn());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
    ASSERT_TRUE(runtime_.WaitForExit(seconds(20))) << runtime_.Log();
    const std::vector<std::string> io = DriverLog();
    if (runtime_.exit_code() == 128 + SIGTERM) {
      // It came before the program took the signals: nothing had begun.
      EXPECT_FALSE(Has(io, "open")) << runtime_.Log();
      continue;
    }
    EXPECT_EQ(runtime_.exit_code(), 0) << runtime_.Log();
    if (Has(io, "open")) {
      EXPECT_TRUE(Has(io, "close 7")) << "a driver that opened is closed again";
    }
  }
}

}  // namespace
}  // namespace velmora
