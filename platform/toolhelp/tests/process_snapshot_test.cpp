#include "toolhelp/process_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

extern char** environ;

namespace velmora {
namespace {

TEST(ProcessSnapshotTest, NamesEveryProcessByItsExecutableFile) {
  // A copy of sleep under another name, with an extension as on the controller.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("snapshot-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path exe = dir / "Probe.exe";
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  pid_t child = 0;
  char arg0[] = "renamed-argv", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);

  std::vector<ProcessEntry> processes;
  ASSERT_TRUE(TakeProcessSnapshot(&processes));
  auto named = [&](pid_t pid) {
    const auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == processes.end() ? std::string("<absent>") : it->exe_name;
  };
  EXPECT_EQ(named(child), "Probe.exe") << "the file, not argv[0] or its folder";
  EXPECT_EQ(named(getpid()), "process_snapshot_tests");

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
