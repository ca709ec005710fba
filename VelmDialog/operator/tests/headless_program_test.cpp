// The program without a window: its message endpoint still exists, so the
// terminate message of a function-block library ends it in order; and a
// windowed start whose display does not answer runs headless and serves the
// workbench.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "supervisor/runtime_config.h"
#include "window_registry/window_registry.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs the real program as a child process in a directory of its own, finds its window entry from
// outside and posts the terminate message. The exit code, the log and the vanished entry together
// show an orderly end rather than a crash.
TEST(HeadlessProgramTest, TheTerminateMessageEndsTheRuntimeInOrder) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/headless-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "registry");
  fs::permissions(dir / "registry", fs::perms::owner_all);
  // Set before the spawn, because the child inherits this environment and must use the same
  // registry as the lookups below.
  setenv("VELMORA_WINDOW_REGISTRY", (dir / "registry").c_str(), 1);
  RuntimeConfig config = DefaultRuntimeConfig();
  config.workbench_port = wbclient::FreePort(SOCK_STREAM);
  // The configuration is written as the raw bytes of the structure, so the test and the program
  // must agree on its layout.
  std::ofstream(dir / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);

  const std::string log = (dir / "log.txt").string();
  const std::string event_port = std::to_string(wbclient::FreePort(SOCK_STREAM));
  std::vector<std::string> args = {VELMORA_PROGRAM, "--headless",   "--dir",           dir.string(),
                                   "--event-port",  event_port,    "--discovery-port", "0"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // null added last ends the list, as posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is the child's standard error; what it writes there is read back for the checks
  // and the failure texts.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The endpoint appears once the program runs.
  std::optional<RegisteredWindow> window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The assignment inside the condition keeps the last result, so after a timeout the window is
  // empty and the assertion below fails.
  while (!(window = FindProcessWindow(pid, "Velmora")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));

  // A pidfd becomes readable when its process ends, which gives a wait with a time limit; a plain
  // waitpid has none.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = poll(&p, 1, 30000) == 1;
  close(pidfd);
  // A child that did not end in time is killed first, or the waitpid below could block for good.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  unsetenv("VELMORA_WINDOW_REGISTRY");
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_TRUE(ended) << text.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find("terminating (terminate message)"), std::string::npos) << text.str();
  EXPECT_TRUE(EnumerateWindows().empty() || !FindProcessWindow(pid, "Velmora")) << "the window is gone";
  fs::remove_all(dir);
}

// An X display number no server answers on: no socket and no lock of it.
std::string SilentDisplay() {
  // Starting from the process id spreads parallel runs over different numbers: process 12345
  // begins at 700 + 345 = 1045.
  for (int n = 700 + getpid() % 1000;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
  }
}

TEST(HeadlessProgramTest, AWindowedStartWithoutADisplayRunsHeadlessAndServesTheWorkbench) {
  const char* before = std::getenv("DISPLAY");
  // A copy is kept because setenv may invalidate the pointer that getenv returned.
  const std::string kept = before != nullptr ? before : "";
  const std::string display = SilentDisplay();
  setenv("DISPLAY", display.c_str(), 1);
  wbclient::RuntimeProcess runtime(VELMORA_PROGRAM);
  const bool started = runtime.Start();
  // The variable is put back before the first assertion, so a failed start does not leave the
  // silent display to later tests.
  if (before != nullptr) {
    setenv("DISPLAY", kept.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(started) << runtime.Log();

  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(runtime.workbench_port()));
  EXPECT_TRUE(link.Request(wbclient::AliveFrame()).has_value()) << "the workbench gets answers";
  // The display's own number in the text ties the fallback to this start and its reason.
  EXPECT_NE(runtime.Log().find("Velmora: no operator window (cannot open the display \"" + display +
                               "\"); running headless"),
            std::string::npos)
      << runtime.Log();
  runtime.Stop();
  EXPECT_NE(runtime.Log().find("Velmora: terminating (SIGTERM)"), std::string::npos) << runtime.Log();
}

}  // namespace
}  // namespace velmora
