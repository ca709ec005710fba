// The main program with a display: its own X server, an application stored
// and running, and xdotool in the operator's place. The program decides
// nothing from the test; what it did is read back through the workbench
// port, the window registry and the X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "running_application.h"
#include "xvfb_session.h"
#include "toolhelp/process_snapshot.h"
#include "vmasm/vm_assembler.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using tools::ValueTable;

constexpr const char* kTitle = "Velmora 2.2.0";

// "Demo": DINT 1 counts the cycles, every 20 ms.
std::vector<uint8_t> DemoApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Demo").SetPeriodUs(20000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial32(2, 1);
  tools::VmAssembler main;
  main.Op("ADD.DINT", {1, 1, 2});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

// A shell command's standard output and exit status.
struct CommandResult {
  std::string output;
  int status = -1;
};
CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[256];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool OnPath(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1").status == 0; }

// The ids of the visible windows with exactly this title, waiting (at most
// 30 s) until there is one.
std::vector<std::string> VisibleWindows(const std::string& title) {
  const CommandResult r = Shell("timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$' 2>/dev/null");
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    if (end > start) ids.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

// Other copies of "Velmora.exe" on the machine than `mine`.
bool OtherRuntimeRuns(pid_t mine) {
  std::vector<ProcessEntry> processes;
  if (!TakeProcessSnapshot(&processes)) return true;
  for (const ProcessEntry& p : processes) {
    if (p.exe_name == "Velmora.exe" && p.pid != mine) return true;
  }
  return false;
}

class OperatorProgram : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (test::SharedXvfb() == nullptr) GTEST_SKIP() << "no Xvfb";
    if (!OnPath("xdotool")) GTEST_SKIP() << "no xdotool";
    // The program's windows and folders stay inside the test's directory.
    const fs::path registry = runtime_.dir() / "registry";
    fs::create_directories(registry);
    fs::permissions(registry, fs::perms::owner_all);
    setenv("VELMORA_WINDOW_REGISTRY", registry.c_str(), 1);
    setenv("VELMORA_CONTROLLER_ROOT", (runtime_.dir() / "controller").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_WINDOW_REGISTRY");
    unsetenv("VELMORA_CONTROLLER_ROOT");
  }

  // True once DINT 1 has moved on, so the application runs.
  bool Counting() {
    return Eventually([&] {
      const int32_t before = Dint(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Dint(1) != before;
    });
  }
  // True once DINT 1 stands still for half a second, so the application stopped.
  bool StandingStill() {
    return Eventually([&] {
      const int32_t before = Dint(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return Dint(1) == before;
    });
  }
  uint16_t StoredPort() const {
    std::ifstream in(runtime_.dir() / "Config.bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 52) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[50]) | static_cast<uint8_t>(bytes[51]) << 8);
  }
  // A left click at a point of the window, as the layout places its controls
  // on a 96 DPI screen.
  static bool Click(const std::string& window, int x, int y) {
    return Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                 " click 1 2>&1")
               .status == 0;
  }
};

TEST_F(OperatorProgram, TheWindowShowsTheRunningApplicationAndASecondStartShowsItAgain) {
  Launch(DemoApplication());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Counting()) << runtime_.Log();

  const std::vector<std::string> windows = VisibleWindows(kTitle);
  ASSERT_EQ(windows.size(), 1u) << runtime_.Log();

  fs::create_directories(SCREENSHOT_DIR);

  // The operator stops and starts the application.
  constexpr int kButtonRowY = 359, kStartX = 284, kStopX = 364;
  ASSERT_TRUE(Click(windows[0], kStopX, kButtonRowY));
  EXPECT_TRUE(StandingStill()) << runtime_.Log();
  ASSERT_TRUE(Click(windows[0], kStartX, kButtonRowY));
  EXPECT_TRUE(Counting()) << runtime_.Log();

  // The retain memory is not exported while the application runs.
  constexpr int kTabRowY = 23, kGeneralTabX = 40, kRetainTabX = 100;
  ASSERT_TRUE(Click(windows[0], kRetainTabX, kTabRowY));
  constexpr int kRetainButtonRowY = 202, kExportX = 296;
  ASSERT_TRUE(Click(windows[0], kExportX, kRetainButtonRowY));
  const std::vector<std::string> boxes = VisibleWindows("Retain Error");
  ASSERT_EQ(boxes.size(), 1u) << "the refusal";
  const fs::path screenshot_box = fs::path(SCREENSHOT_DIR) / "operator_refusal.png";
  if (OnPath("import")) Shell("import -window root '" + screenshot_box.string() + "' 2>&1");
  EXPECT_EQ(Shell("xdotool windowfocus --sync " + boxes[0] + " key Return 2>&1").status, 0);
  EXPECT_TRUE(Eventually([] { return Shell("xdotool search --onlyvisible --name '^Retain Error$'").output.empty(); }));
  for (const fs::directory_entry& file : fs::recursive_directory_iterator(runtime_.dir())) {
    EXPECT_NE(file.path().extension(), ".ret") << "nothing exported: " << file.path();
  }
  ASSERT_TRUE(Click(windows[0], kGeneralTabX, kTabRowY));

  // A port above 65535 is stored as 65535, from the next start on.
  constexpr int kPortRowY = 232, kPortEditX = 222, kSetX = 292;
  ASSERT_TRUE(Click(windows[0], kPortEditX, kPortRowY));
  EXPECT_EQ(Shell("xdotool windowfocus --sync " + windows[0] + " key ctrl+a type 70000 2>&1").status, 0);
  ASSERT_TRUE(Click(windows[0], kSetX, kPortRowY));
  const std::vector<std::string> warnings = VisibleWindows("Warning");
  ASSERT_EQ(warnings.size(), 1u) << "the restart advice";
  EXPECT_EQ(Shell("xdotool windowfocus --sync " + warnings[0] + " key Return 2>&1").status, 0);
  EXPECT_TRUE(Eventually([] { return Shell("xdotool search --onlyvisible --name '^Warning$'").output.empty(); }));
  EXPECT_TRUE(Eventually([&] { return StoredPort() == 65535; })) << StoredPort();

  // The window as the operator sees it, kept for people to look at.
  const fs::path screenshot = fs::path(SCREENSHOT_DIR) / "operator_window.png";
  fs::remove(screenshot);
  if (OnPath("import")) {
    EXPECT_EQ(Shell("import -window " + windows[0] + " '" + screenshot.string() + "' 2>&1").status, 0);
    EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 0);
  }

  // A second start finds the first copy, brings its window back and ends.
  // It asks the first other copy on the machine, so it only proves something
  // while no other runtime runs.
  if (!OtherRuntimeRuns(runtime_.pid())) {
    const CommandResult second = Shell("timeout 60 '" + std::string(VELMORA_PROGRAM) + "' --dir '" +
                                     runtime_.dir().string() + "' --event-port 0 2>&1");
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(VisibleWindows(kTitle), windows) << "the first window, and only it";
    EXPECT_TRUE(Counting()) << "the application still runs";
  } else {
    std::printf("the second start is not checked: another runtime runs on this machine\n");
  }

  // Terminate, answered Yes, ends the runtime.
  constexpr int kTerminateX = 443;
  ASSERT_TRUE(Click(windows[0], kTerminateX, kButtonRowY));
  const std::vector<std::string> questions = VisibleWindows("Terminate");
  ASSERT_EQ(questions.size(), 1u) << "the question";
  EXPECT_EQ(Shell("xdotool windowfocus --sync " + questions[0] + " key Return 2>&1").status, 0);
  EXPECT_TRUE(runtime_.WaitForExit(std::chrono::seconds(30))) << runtime_.Log();
}

}  // namespace
}  // namespace velmora
