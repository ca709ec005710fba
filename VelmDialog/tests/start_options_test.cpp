// The program's start options and their environment settings: the ports it
// serves on, what it refuses, and the settings it hands to the processes it
// starts (so that the restart program brings it back the same way).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "workbench_client/workbench_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/start-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Starts the program headless in the directory with the options and
  // `settings` in front of this process's environment.
  void Start(const std::vector<std::string>& options, const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args = {VELMORA_PROGRAM, "--headless", "--dir", dir_.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = settings;
    env.push_back("VELMORA_CONTROLLER_ROOT=" + (dir_ / "controller").string());
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit code once the program has ended by itself (at most 30 s).
  int ExitCode() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -2;
  }
  // The discovery answer on the port, once the program gives one (30 s).
  std::optional<std::string> Discovered(uint16_t port) {
    for (int i = 0; i < 300; ++i) {
      if (auto answer = wbclient::Discover(port, "disc", 100ms)) return answer;
    }
    return std::nullopt;
  }
  std::string Log() const {
    std::stringstream text;
    text << std::ifstream(dir_ / "log.txt").rdbuf();
    return text.str();
  }
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(StartOptionsTest, DiscoveryAnswersOnThePortTheOptionOrTheSettingChooses) {
  const uint16_t port = wbclient::FreePort(SOCK_DGRAM);
  Start({"--event-port", "0", "--discovery-port", std::to_string(port)});
  ASSERT_TRUE(Discovered(port).has_value()) << Log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(ExitCode(), 0) << Log();

  const uint16_t set = wbclient::FreePort(SOCK_DGRAM);
  Start({}, {"VELMORA_EVENT_PORT=0", "VELMORA_DISCOVERY_PORT=" + std::to_string(set)});
  ASSERT_TRUE(Discovered(set).has_value()) << Log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(ExitCode(), 0) << Log();
}

TEST_F(StartOptionsTest, APortThatIsNoPortNumberRefusesTheStart) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> settings;
    const char* logged;
  };
  const Case cases[] = {
      {{"--discovery-port", "70000"}, {}, "\"70000\" is not a port number"},
      {{"--event-port", "-1"}, {}, "\"-1\" is not a port number"},
      {{"--event-port", "12x"}, {}, "\"12x\" is not a port number"},
      {{}, {"VELMORA_EVENT_PORT=abc"}, "VELMORA_EVENT_PORT=\"abc\" is not a port number"},
      {{}, {"VELMORA_DISCOVERY_PORT=65536"}, "VELMORA_DISCOVERY_PORT=\"65536\" is not a port number"},
      {{"--discovery-port"}, {}, "usage:"},
  };
  for (const Case& c : cases) {
    Start(c.options, c.settings);
    EXPECT_EQ(ExitCode(), 2) << c.logged;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

}  // namespace
