// One runtime per program directory: the lock on the folder, the holder read
// from /proc/locks, the restarted runtime's bounded wait, and the program
// itself refusing a second start on a folder in use while the first runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "program_dir_claim.h"
#include "shell_command.h"
#include "workbench_client/child_process.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = DirectoryClaim::Outcome;

TEST(FlockHolder, OnlyAHeldWholeFileFlockOfThatFileNamesItsProcess) {
  const dev_t device = makedev(0xfe, 0x01);
  struct Case {
    const char* what;
    std::string locks;
    std::optional<pid_t> holder;
  };
  const Case cases[] = {
      {"held", "1: FLOCK  ADVISORY  WRITE 4321 fe:01:77 0 EOF\n", 4321},
      {"among others, without a last line end",
       "1: POSIX  ADVISORY  WRITE 11 fe:01:77 0 EOF\n2: FLOCK  ADVISORY  WRITE 12 fe:01:78 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 13 fe:01:77 0 EOF",
       13},
      {"a waiter is no holder", "1: -> FLOCK  ADVISORY  WRITE 99 fe:01:77 0 EOF\n", std::nullopt},
      {"another kind of lock", "1: OFDLCK ADVISORY  READ -1 fe:01:77 0 EOF\n", std::nullopt},
      {"another file", "1: FLOCK  ADVISORY  WRITE 4321 fe:01:770 0 EOF\n", std::nullopt},
      {"another device, the only lock of the inode", "1: FLOCK  ADVISORY  WRITE 55 00:2a:77 0 EOF\n", 55},
      {"another device, two locks of the inode",
       "1: FLOCK  ADVISORY  WRITE 55 00:2a:77 0 EOF\n2: FLOCK  ADVISORY  WRITE 56 00:2b:77 0 EOF\n", std::nullopt},
      {"not a number", "1: FLOCK  ADVISORY  WRITE 4x21 fe:01:77 0 EOF\n", std::nullopt},
      {"no inode", "1: FLOCK  ADVISORY  WRITE 4321 fe:01 0 EOF\n", std::nullopt},
      {"cut short", "1: FLOCK  ADVISORY  WRITE", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FlockHolder(c.locks, device, 77), c.holder) << c.what;
}

class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-claim.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const int fd : held_) close(fd);
    fs::remove_all(dir_);
  }
  DirectoryClaim Claim(std::optional<pid_t> replaced = std::nullopt, std::chrono::milliseconds bound = 0ms) {
    DirectoryClaim claim = ClaimDirectory(dir_.string(), replaced, bound);
    if (claim.outcome == Outcome::kHeld) held_.push_back(claim.fd);
    return claim;
  }
  void Release(int fd) {
    std::erase(held_, fd);
    close(fd);
  }
  fs::path dir_;
  std::vector<int> held_;
};

TEST_F(ClaimTest, ASecondClaimNamesTheHolderAndAReleasedFolderIsClaimedAgain) {
  const DirectoryClaim first = Claim();
  ASSERT_EQ(first.outcome, Outcome::kHeld) << first.failure;
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing is created in the program directory";
  EXPECT_NE(fcntl(first.fd, F_GETFD) & FD_CLOEXEC, 0) << "no process started later carries the claim";
  const DirectoryClaim second = Claim();
  EXPECT_EQ(second.outcome, Outcome::kInUse);
  EXPECT_EQ(second.holder, getpid());
  Release(first.fd);
  EXPECT_EQ(Claim().outcome, Outcome::kHeld);

  const DirectoryClaim missing = ClaimDirectory((dir_ / "missing").string());
  EXPECT_EQ(missing.outcome, Outcome::kFailed);
  EXPECT_EQ(missing.failure, "No such file or directory");
}

// Only the process a restart replaces is waited for, and only as long as the bound.
TEST_F(ClaimTest, ARestartWaitsForTheProcessItReplacesAndForNoOther) {
  const DirectoryClaim first = Claim();
  ASSERT_EQ(first.outcome, Outcome::kHeld);
  EXPECT_EQ(Claim(getppid(), 60s).outcome, Outcome::kInUse) << "another holder refuses at once";
  EXPECT_EQ(Claim(getpid(), 50ms).outcome, Outcome::kInUse) << "the bound ends the wait";

  std::thread ending([&] {
    std::this_thread::sleep_for(200ms);
    close(first.fd);
  });
  const DirectoryClaim restarted = ClaimDirectory(dir_.string(), getpid(), 60s);
  ending.join();
  std::erase(held_, first.fd);
  ASSERT_EQ(restarted.outcome, Outcome::kHeld);
  held_.push_back(restarted.fd);
}

TEST(DescribeProcess, NamesTheExecutableWhenItCanBeRead) {
  EXPECT_EQ(DescribeProcess(getpid()), "process " + std::to_string(getpid()) + " (" +
                                           fs::read_symlink("/proc/self/exe").string() + ")");
  EXPECT_EQ(DescribeProcess(0), "another process");
}

// The main program on one folder: the first start holds it, a second start
// (headless, on ports of its own) ends at once naming the folder and the
// holder, and the first runs on.
class OneRuntimePerDirectory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(first_.Start()) << first_.Log(); }

  std::string Folder() const { return fs::canonical(first_.dir()).string() + "/"; }
  std::string Holder() const {
    return "process " + std::to_string(first_.pid()) + " (" + fs::canonical(VELMORA_PROGRAM).string() + ")";
  }
  // The arguments of a second start on the first one's folder, with
  // `settings` in its environment.
  std::vector<std::string> SecondStart(const std::vector<std::string>& settings = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "VELMORA_CONTROLLER_ROOT=" + (first_.dir() / "controller").string()};
    argv.insert(argv.end(), settings.begin(), settings.end());
    for (const char* a : {VELMORA_PROGRAM, "--headless", "--dir"}) argv.emplace_back(a);
    argv.push_back(first_.dir().string());
    for (const char* a : {"--event-port", "0", "--discovery-port", "0"}) argv.emplace_back(a);
    return argv;
  }
  // Runs a second start to its end: what it printed, and its exit code.
  testing_support::CommandResult RunSecondStart() const {
    std::string command = "timeout 60";
    for (const std::string& a : SecondStart()) command += " '" + a + "'";
    return testing_support::Shell(command + " 2>&1");
  }
  bool Serves() const {
    wbclient::TcpLink link;
    return kill(first_.pid(), 0) == 0 && link.Connect(first_.workbench_port());
  }

  wbclient::RuntimeProcess first_{VELMORA_PROGRAM};
};

TEST_F(OneRuntimePerDirectory, ASecondStartIsRefusedNamingTheFolderAndTheHolderAndTheFirstRunsOn) {
  const testing_support::CommandResult second = RunSecondStart();
  const std::string& log = second.output;
  EXPECT_EQ(second.status, kProgramDirectoryInUse) << log;
  EXPECT_NE(log.find("Velmora: the program directory " + Folder() + " is in use by " + Holder() + "; this start ends\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("port"), std::string::npos) << "nothing opened:\n" << log;
  EXPECT_TRUE(Serves()) << first_.Log();

  // A crashed runtime leaves nothing behind that blocks the next start.
  first_.Kill();
  ASSERT_TRUE(first_.Restart()) << first_.Log();
  EXPECT_TRUE(Serves());
}

// The restart program's start waits for the runtime it replaces rather
// than being refused, and comes up once that one has ended.
TEST_F(OneRuntimePerDirectory, ARestartedRuntimeWaitsForTheOneItReplaces) {
  const fs::path log = first_.dir() / "restarted.txt";
  const auto logged = [&](const std::string& text) {
    std::stringstream all;
    all << std::ifstream(log).rdbuf();
    return all.str().find(text) != std::string::npos;
  };
  const std::string waiting = "Velmora: waiting for " + Holder() + ", which this start replaces, to leave the program directory " + Folder() + "\n";
  wbclient::ChildProcess restarted(SecondStart({"VELMORA_RESTART_OF=" + std::to_string(first_.pid())}), log.string());
  bool waits = false;
  for (int i = 0; i < 2000 && !waits; ++i) {
    waits = logged(waiting);
    if (!waits) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waits) << "restarted:\n" << std::ifstream(log).rdbuf();
  EXPECT_TRUE(Serves());

  first_.Stop();
  bool serves = false;
  for (int i = 0; i < 3000 && !serves; ++i) {
    wbclient::TcpLink link;
    serves = link.Connect(first_.workbench_port(), 100ms);
  }
  EXPECT_TRUE(serves) << "restarted:\n" << std::ifstream(log).rdbuf();
  EXPECT_FALSE(logged("in use")) << std::ifstream(log).rdbuf();
}

}  // namespace
}  // namespace velmora
