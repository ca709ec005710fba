#include "toolhelp/process_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

class ProcessSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A copy of sleep under another name, with an extension as on the controller.
    exe_ = dir_ / "Probe.exe";
    fs::copy_file("/bin/sleep", exe_);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unsetenv("VELMORA_CONTROLLER_ROOT");
    fs::remove_all(dir_);
  }
  // Starts the probe with this process's environment and `extra` in front.
  pid_t Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries = extra;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "renamed-argv", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, exe_.c_str(), nullptr, nullptr, argv, env.data()), 0);
    children_.push_back(child);
    return child;
  }
  // The name the snapshot gives the process, "<absent>" when it leaves it
  // out; for a child, once it has become the probe.
  std::string Named(pid_t pid) {
    for (int tries = 0; pid != getpid() && !BecameTheProbe(pid) && tries < 1000; ++tries) usleep(2000);
    std::vector<ProcessEntry> processes;
    EXPECT_TRUE(TakeProcessSnapshot(&processes));
    const auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    return it == processes.end() ? "<absent>" : it->exe_name;
  }
  static fs::path ExeOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  }
  // The exec names the new file a moment before the new environment is in
  // place, and a process whose environment reads empty is nobody's.
  bool BecameTheProbe(pid_t pid) const {
    if (ExeOf(pid) != exe_) return false;
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    return environment.peek() != std::ifstream::traits_type::eof();
  }

  fs::path dir_, exe_;
  std::vector<pid_t> children_;
};

TEST_F(ProcessSnapshotTest, NamesEveryProcessByItsExecutableFile) {
  const pid_t child = Start();
  EXPECT_EQ(Named(child), "Probe.exe") << "the file, not argv[0] or its folder";
  EXPECT_EQ(Named(getpid()), "process_snapshot_tests");
}

TEST_F(ProcessSnapshotTest, OnlyTheProcessesOfTheCallersControllerAreSeen) {
  setenv("VELMORA_CONTROLLER_ROOT", (dir_ / "mine").c_str(), 1);
  const pid_t mine = Start();
  const pid_t other = Start({"VELMORA_CONTROLLER_ROOT=" + (dir_ / "other").string()});
  const pid_t default_root = Start({"VELMORA_CONTROLLER_ROOT="});
  EXPECT_EQ(Named(mine), "Probe.exe");
  EXPECT_EQ(Named(other), "<absent>") << "another controller's process";
  EXPECT_EQ(Named(default_root), "<absent>") << "an empty setting is the default root under HOME";
  EXPECT_EQ(Named(getpid()), "process_snapshot_tests") << "the caller, whatever /proc shows of its environment";

  // The default root (no setting) is the one under HOME, for the caller and others alike.
  unsetenv("VELMORA_CONTROLLER_ROOT");
  EXPECT_EQ(Named(default_root), "Probe.exe");
  EXPECT_EQ(Named(mine), "<absent>");
}

TEST(EnvironmentValueTest, FindsTheFirstEntryOfTheNameOnly) {
  using namespace std::string_literals;
  const std::string block = "HOMEX=a\0HOME=/root\0HOME=/second\0EMPTY=\0NOVALUE\0=x\0"s;
  EXPECT_EQ(EnvironmentValue(block, "HOME"), "/root");
  EXPECT_EQ(EnvironmentValue(block, "EMPTY"), "");
  EXPECT_EQ(EnvironmentValue(block, "NOVALUE"), std::nullopt);
  EXPECT_EQ(EnvironmentValue(block, "HOM"), std::nullopt);
  EXPECT_EQ(EnvironmentValue("LAST=unterminated"s, "LAST"), "unterminated");
  EXPECT_EQ(EnvironmentValue(""s, "HOME"), std::nullopt);
}

}  // namespace
}  // namespace velmora
