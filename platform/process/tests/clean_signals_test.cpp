// A program the runtime starts begins with a clean signal state, whatever
// the runtime blocks and ignores: here the test's thread blocks the
// terminate signals and ignores SIGPIPE, as the runtime does, and SIGHUP, as
// a runtime started under nohup does: that one the program keeps ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bounded_wait.h"
#include "process/process_run.h"
#include "process/process_start.h"
#include "signal_state.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::SignalBit;

constexpr int kRuntimeSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGPIPE};

class CleanSignals : public testing::Test {
 protected:
  void SetUp() override {
    sigset_t terminate;
    sigemptyset(&terminate);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&terminate, signal);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &kept_mask_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &kept_pipe_), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &kept_hangup_), 0);
    char pattern[] = "/tmp/velmora-clean-signals.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    sigaction(SIGHUP, &kept_hangup_, nullptr);
    sigaction(SIGPIPE, &kept_pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &kept_mask_, nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The state of the started program once it runs `sleep`, which leaves
  // the state it was given as it is.
  void ExpectClean(pid_t pid) {
    pid_ = pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::WaitFor([&] {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    }));
    const std::optional<testing_support::SignalState> state = testing_support::ReadSignalState(pid);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->blocked, 0u) << std::hex << state->blocked;
    for (const int signal : kRuntimeSignals) {
      EXPECT_EQ(state->ignored & SignalBit(signal), 0u) << sigabbrev_np(signal) << " is ignored";
    }
    EXPECT_NE(state->ignored & SignalBit(SIGHUP), 0u) << "nohup's SIGHUP is kept";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  sigset_t kept_mask_{};
  struct sigaction kept_pipe_ {}, kept_hangup_{};
};

TEST_F(CleanSignals, AProgramStartedAsTheControllerStartsOne) {
  // StartProgram passes no arguments: a script gives `sleep` its own.
  const fs::path program = dir_ / "Fb_Kov_Restart.exe";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  ExpectClean(StartProgram(program.string()));
}

TEST_F(CleanSignals, AProgramStartedWithACommandLine) { ExpectClean(StartProcess("/bin/sleep", "30")); }

}  // namespace
}  // namespace velmora
