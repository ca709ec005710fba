// The program's start options and their environment settings: the ports it
// serves on, what it refuses, and the settings it hands to the processes it
// starts (so that the restart program brings it back the same way); and what
// it says of a port it cannot open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

#include "held_port.h"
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
    std::vector<std::string> args = {"--headless", "--dir", dir_.string()};
    args.insert(args.end(), options.begin(), options.end());
    Spawn(args, settings);
  }
  // Starts the program with exactly these arguments; standard output goes
  // to out.txt, standard error to log.txt.
  void Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& settings) {
    std::vector<std::string> args = {VELMORA_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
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
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  std::string Log() const { return Read("log.txt"); }
  std::string Out() const { return Read("out.txt"); }
  std::string Read(const char* name) const {
    std::stringstream text;
    text << std::ifstream(dir_ / name).rdbuf();
    return text.str();
  }
  // True once standard error holds the text (at most 30 s).
  bool Logged(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Config.bin with the workbench port, the rest as the runtime completes it.
  void WriteConfig(uint16_t workbench_port) const {
    std::string config(52, '\0');
    config[50] = static_cast<char>(workbench_port & 0xFF);
    config[51] = static_cast<char>(workbench_port >> 8);
    std::ofstream(dir_ / "Config.bin", std::ios::binary) << config;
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

// One line for each port opened, with the port really listened on: the
// event server's here is one the system chose.
TEST_F(StartOptionsTest, EveryPortOpenedIsNamedOnStandardError) {
  const uint16_t workbench = wbclient::FreePort(SOCK_STREAM);
  const uint16_t discovery = wbclient::FreePort(SOCK_DGRAM);
  WriteConfig(workbench);
  Start({"--event-port", "0", "--discovery-port", std::to_string(discovery)});
  const std::string event_line = "Velmora: event server on TCP port ";
  ASSERT_TRUE(Logged(event_line)) << Log();
  EXPECT_TRUE(Logged("Velmora: workbench and Modbus TCP on TCP port " + std::to_string(workbench) + "\n")) << Log();
  EXPECT_TRUE(Logged("Velmora: workbench discovery on UDP port " + std::to_string(discovery) + "\n")) << Log();
  const std::string log = Log();
  const int event_port = std::atoi(log.c_str() + log.find(event_line) + event_line.size());
  ASSERT_GT(event_port, 0) << log;
  wbclient::TcpLink events;
  EXPECT_TRUE(events.Connect(static_cast<uint16_t>(event_port))) << "the event port named is the one open";
  kill(pid_, SIGTERM);
  EXPECT_EQ(ExitCode(), 0) << Log();

  // Without discovery no discovery line.
  Start({"--event-port", "0", "--discovery-port", "0"});
  ASSERT_TRUE(Logged(event_line)) << Log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(ExitCode(), 0) << Log();
  EXPECT_EQ(Log().find("discovery"), std::string::npos) << Log();
}

TEST_F(StartOptionsTest, APortThatIsNoPortNumberRefusesTheStart) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> settings;
    const char* logged;
  };
  const Case cases[] = {
      // An option is named, with the usage after it, as every option error.
      {{"--discovery-port", "70000"}, {}, "--discovery-port takes a port number (0 to 65535), not \"70000\"\nusage: "},
      {{"--event-port", "abc"}, {}, "--event-port takes a port number (0 to 65535), not \"abc\"\nusage: "},
      {{"--event-port", "-1"}, {}, "--event-port takes a port number (0 to 65535), not \"-1\"\nusage: "},
      {{"--event-port", "12x"}, {}, "--event-port takes a port number (0 to 65535), not \"12x\"\nusage: "},
      {{"--discovery-port"}, {}, "no value given for the option \"--discovery-port\"\nusage: "},
      {{}, {"VELMORA_EVENT_PORT=abc"}, "VELMORA_EVENT_PORT=\"abc\" is not a port number"},
      {{}, {"VELMORA_DISCOVERY_PORT=65536"}, "VELMORA_DISCOVERY_PORT=\"65536\" is not a port number"},
  };
  for (const Case& c : cases) {
    Start(c.options, c.settings);
    EXPECT_EQ(ExitCode(), 2) << c.logged;
    EXPECT_NE(Log().find(std::string("Velmora: ") + c.logged), std::string::npos) << Log();
  }
}

using velmora::testing_support::HeldPort;

// The runtime goes on without the port, and says which one and why.
TEST_F(StartOptionsTest, APortThatCannotBeOpenedIsNamedWithTheReason) {
  struct Case {
    const char* what;
    int type;
    std::string said;  // followed by the port and the reason
  };
  const Case cases[] = {
      {"workbench", SOCK_STREAM, "ERROR: Cant open TCP port "},
      {"event", SOCK_STREAM, "ERROR: Cant open event server port "},
      {"discovery", SOCK_DGRAM, "Cannot open discovery port "},
  };
  for (const Case& c : cases) {
    const HeldPort held(c.type);
    const std::string what = c.what;
    WriteConfig(what == "workbench" ? held.number() : wbclient::FreePort(SOCK_STREAM));
    Start({"--event-port", what == "event" ? held.port() : "0", "--discovery-port",
           what == "discovery" ? held.port() : "0"});
    EXPECT_TRUE(Logged(c.said + held.port() + ": Address already in use\n")) << c.what << ":\n" << Log();
    kill(pid_, SIGTERM);
    EXPECT_EQ(ExitCode(), 0) << c.what << ":\n" << Log();
  }
}

// The setting is refused as the option is: a missing folder or a file.
TEST_F(StartOptionsTest, AProgramDirectoryThatIsNoFolderIsRefusedAsOptionAndAsSetting) {
  const std::string missing = (dir_ / "missing").string();
  const std::string file = (dir_ / "a-file").string();
  std::ofstream(file) << "not a folder";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> settings;
    std::string logged;
  };
  const Case cases[] = {
      {{"--dir", missing}, {}, "cannot use \"" + missing + "\" as the program directory: No such file or directory"},
      {{"--dir", file}, {}, "cannot use \"" + file + "\" as the program directory: not a folder"},
      {{}, {"KOVSDK_PROGRAM_DIR=" + missing},
       "cannot use KOVSDK_PROGRAM_DIR=\"" + missing + "\" as the program directory: No such file or directory"},
      {{}, {"KOVSDK_PROGRAM_DIR=" + file},
       "cannot use KOVSDK_PROGRAM_DIR=\"" + file + "\" as the program directory: not a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--event-port", "0", "--discovery-port", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Spawn(args, c.settings);
    EXPECT_EQ(ExitCode(), 2) << c.logged << "\n" << Log();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

TEST_F(StartOptionsTest, AWrongOptionIsNamedAndHelpPrintsTheUsageToStandardOutput) {
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"stray"}, "unknown option \"stray\""},
      {{"--dir"}, "no value given for the option \"--dir\""},
      {{"--redundancy-test", "sideways"}, "--redundancy-test takes main or backup, not \"sideways\""},
  };
  for (const auto& [options, logged] : refused) {
    Start(options);
    EXPECT_EQ(ExitCode(), 2) << logged;
    EXPECT_NE(Log().find("Velmora: " + logged + "\nusage: "), std::string::npos) << Log();
  }
  Start({"--help"});
  EXPECT_EQ(ExitCode(), 0) << Log();
  EXPECT_EQ(Out().rfind("usage: ", 0), 0u) << Out();
  EXPECT_NE(Out().find("--help"), std::string::npos) << Out();
  EXPECT_EQ(Log(), "");
}

}  // namespace
