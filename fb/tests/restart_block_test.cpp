// The restart block in the running runtime: its rising edge starts the
// restart program from "FB\", which waits until the runtime has ended and then
// starts the "Velmora.exe" of the program directory again, without
// arguments, as a new process that serves the same program directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "fb_end_to_end_support.h"
#include "toolhelp/process_snapshot.h"
#include "vmasm/vm_assembler.h"

namespace velmora::fb::testing {
namespace {

using tools::ValueTable;

// BOOL 1 the restart enable (initially `enable`), 2 the ready output; DINT 1
// counts cycles.
std::vector<uint8_t> RestartApplication(bool enable) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Restart").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial8(1, enable ? 1 : 0).AddInitial32(2, 1);
  b.AddFbClass(200, 1, "KOV_RTRESTART");
  b.AddFbInstance(200, 1);
  tools::VmAssembler main;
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
      while (const std::optional<pid_t> pid = RunningFrom(exe, 0)) {
        kill(*pid, SIGKILL);
        FbRuntime::Eventually([&] { return RunningFrom(exe, 0) != pid; });
      }
    }
  }
  std::filesystem::path restart_exe;
  std::filesystem::path runtime_exe;
};

TEST(RestartBlock, RisingEdgeBringsTheRuntimeBackAsANewProcess) {
  FbRuntime r({FB_KOV_DLL, FB_KOV_RESTART});
  const std::filesystem::path runtime_exe = r.runtime.dir() / "Velmora.exe";
  const std::filesystem::path restart_exe = r.runtime.dir() / "FB" / "Fb_Kov_Restart.exe";
  const EndProcessesFrom cleanup{restart_exe, runtime_exe};
  std::filesystem::copy_file(VELMORA_PROGRAM, runtime_exe);
  std::filesystem::permissions(runtime_exe, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  r.runtime.SetProgram(runtime_exe.string());
  ASSERT_TRUE(r.Start(RestartApplication(true))) << r.runtime.Log();
  const pid_t first = r.runtime.pid();

  ASSERT_TRUE(FbRuntime::Eventually([&] { return RunningFrom(restart_exe, 0).has_value(); })) << r.runtime.Log();
  EXPECT_EQ(r.Value<uint8_t>(kTable8Bit, 2), 1) << "ready";
  // The next start must not restart again.
  r.runtime.WriteFile("j8.cod", RestartApplication(false));

  // The runtime ends in order (here on SIGTERM: the runtime's window that
  // receives the block's message stands in the operator dialog).
  r.runtime.Stop();
  std::optional<pid_t> second;
  ASSERT_TRUE(FbRuntime::Eventually([&] { return (second = RunningFrom(runtime_exe, first)).has_value(); }))
      << r.runtime.Log();
  EXPECT_NE(*second, first);
  const std::string cmdline_path = "/proc/" + std::to_string(*second) + "/cmdline";
  std::ifstream cmdline(cmdline_path);
  std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arguments, runtime_exe.string() + '\0') << "started without arguments";

  // The new runtime serves the same program directory on the same workbench port.
  wbclient::TcpLink link;
  ASSERT_TRUE(FbRuntime::Eventually([&] { return link.Connect(r.runtime.workbench_port()); }));
  r.link.Close();
  ASSERT_TRUE(r.link.Connect(r.runtime.workbench_port()));
  EXPECT_TRUE(FbRuntime::Eventually([&] { return r.Value<int32_t>(kTable32Bit, 1) > 0; }));
  EXPECT_FALSE(RunningFrom(restart_exe, 0).has_value()) << "the restart program has ended";

  kill(*second, SIGTERM);
  EXPECT_TRUE(FbRuntime::Eventually([&] { return !RunningFrom(runtime_exe, 0).has_value(); }));
}

}  // namespace
}  // namespace velmora::fb::testing
