// The restart block in the running runtime: its rising edge starts the
// restart program from "FB\", which waits until the runtime has ended and then
// starts the runtime's "Velmora.exe" again, without arguments, as a new
// process that serves the same program directory on the same ports: with the
// runtime inside its program directory (the controller's layout) and with
// the runtime in the build's program folder serving another directory.
//
// Each test is a controller of its own: the restart program waits only for
// that controller's runtime, whatever else runs on the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "fb_end_to_end_support.h"
#include "toolhelp/process_snapshot.h"
#include "vmasm/vm_assembler.h"

namespace velmora::fb::testing {
namespace {

using tools::ValueTable;

// BOOL 1 the restart enable, 2 the ready output; DINT 1 counts cycles, DINT 3
// is the cycle after which the enable rises (none when `enable` is false), so
// the test has time to store the next start's code first.
std::vector<uint8_t> RestartApplication(bool enable) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Restart").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial32(2, 1).AddInitial32(3, enable ? 50 : 0x7FFFFFFF);
  b.AddFbClass(200, 1, "KOV_RTRESTART");
  b.AddFbInstance(200, 1);
  tools::VmAssembler main;
  main.Op("GT.DINT", {1, 1, 3});
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 2}});
  main.Op("ADD.DINT", {1, 1, 2});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

// The processes running this executable file, other than `except`.
std::optional<pid_t> RunningFrom(const std::filesystem::path& exe, pid_t except) {
  std::vector<ProcessEntry> processes;
  if (!TakeProcessSnapshot(&processes)) return {};
  for (const ProcessEntry& p : processes) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", error);
    if (!error && p.pid != except && target == exe) return p.pid;
  }
  return {};
}

// Ends whatever still runs from the program directory, before it goes.
struct EndProcessesFrom {
  ~EndProcessesFrom() {
    for (const auto& exe : {restart_exe, runtime_exe}) {
      for (int tries = 0; tries < 1000; ++tries) {
        const std::optional<pid_t> pid = RunningFrom(exe, 0);
        if (!pid) break;
        kill(*pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::filesystem::path restart_exe;
  std::filesystem::path runtime_exe;
};

class RestartBlock : public FbApplication {
 protected:
  void SetUp() override { setenv("VELMORA_CONTROLLER_ROOT", (runtime_.dir() / "controller").c_str(), 1); }
  void TearDown() override { unsetenv("VELMORA_CONTROLLER_ROOT"); }

  // Runs the application whose block restarts the runtime from `runtime_exe`
  // and checks the runtime that comes back.
  void RestartFrom(const std::filesystem::path& runtime_exe) {
    const std::filesystem::path restart_exe = runtime_.dir() / "FB" / "Fb_Kov_Restart.exe";
    const EndProcessesFrom cleanup{restart_exe, runtime_exe};
    runtime_.SetProgram(runtime_exe.string());
    Launch(RestartApplication(true));
    ASSERT_FALSE(HasFatalFailure());
    const pid_t first = runtime_.pid();
    // The next start must not restart again: its code is stored once this
    // start has read its own, which it has once the application counts.
    ASSERT_TRUE(Eventually([&] { return Dint(1) > 0; })) << runtime_.Log();
    runtime_.WriteFile("j8.cod", RestartApplication(false));

    // The block's terminate message ends the runtime in order.
    ASSERT_TRUE(runtime_.WaitForExit(std::chrono::seconds(20))) << runtime_.Log();
    EXPECT_NE(runtime_.Log().find("Velmora: terminating (terminate message)"), std::string::npos) << runtime_.Log();
    std::optional<pid_t> second;
    ASSERT_TRUE(Eventually([&] { return (second = RunningFrom(runtime_exe, first)).has_value(); }))
        << runtime_.Log();
    EXPECT_NE(*second, first);
    const std::string cmdline_path = "/proc/" + std::to_string(*second) + "/cmdline";
    std::ifstream cmdline(cmdline_path);
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments, runtime_exe.string() + '\0') << "started without arguments";

    // The new runtime serves the same program directory on the same ports.
    wbclient::TcpLink link;
    ASSERT_TRUE(Eventually([&] { return link.Connect(runtime_.workbench_port()); }));
    link_.Close();
    ASSERT_TRUE(link_.Connect(runtime_.workbench_port()));
    EXPECT_TRUE(Eventually([&] { return Dint(1) > 0; }));
    wbclient::TcpLink events;
    EXPECT_TRUE(events.Connect(runtime_.event_port())) << "the event server on the first start's port";
    EXPECT_FALSE(RunningFrom(restart_exe, 0).has_value()) << "the restart program has ended";

    kill(*second, SIGTERM);
    EXPECT_TRUE(Eventually([&] { return !RunningFrom(runtime_exe, 0).has_value(); }));
  }
};

TEST_F(RestartBlock, TheRuntimeInItsProgramDirectoryComesBackAsANewProcess) {
  Install({FB_KOV_DLL, FB_KOV_RESTART});
  const std::filesystem::path runtime_exe = runtime_.dir() / "Velmora.exe";
  std::filesystem::copy_file(VELMORA_PROGRAM, runtime_exe);
  std::filesystem::permissions(runtime_exe, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  RestartFrom(runtime_exe);
}

TEST_F(RestartBlock, ARuntimeServingAnotherDirectoryComesBackServingIt) {
  Install({FB_KOV_DLL, FB_KOV_RESTART});
  ASSERT_FALSE(std::filesystem::exists(runtime_.dir() / "Velmora.exe"));
  RestartFrom(std::filesystem::canonical(VELMORA_PROGRAM));
}

}  // namespace
}  // namespace velmora::fb::testing
