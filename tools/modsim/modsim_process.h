#pragma once
// Test support: a pty pair made by socat and modsim serving one end of it,
// each in a process of its own, ended with the object. The test talks to the
// modules through the other end (`host_path()`, e.g. as KOVSDK_COM<n>) and
// controls modsim with JSON lines (`Send`), each answered by one JSON line.
//
//   ModsimProcess sim(VELMORA_MODSIM);
//   ASSERT_TRUE(sim.ready());
//   sim.Send(R"({"op":"module","address":1,"name":"B08P"})");
//   setenv("KOVSDK_COM7", sim.host_path().c_str(), 1);
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace velmora::modsim {

class ModsimProcess {
 public:
  explicit ModsimProcess(const std::string& modsim, bool backplane = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "modsim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    line_path_ = (dir_ / "line").string();
    host_path_ = (dir_ / "host").string();
    socat_ = Spawn({"socat", "pty,raw,echo=0,link=" + line_path_, "pty,raw,echo=0,link=" + host_path_}, nullptr,
                   nullptr);
    if (socat_ <= 0 || !WaitForLinks()) return;
    std::vector<std::string> args = {modsim, "--line", line_path_};
    if (backplane) args.push_back("--backplane");
    int to_child[2], from_child[2];
    // Close-on-exec, so that modsim holds no copy of the test's ends.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    modsim_ = Spawn(args, &to_child[0], &from_child[1]);
    close(to_child[0]);
    close(from_child[1]);
    control_ = to_child[1];
    answers_ = from_child[0];
    ready_ = modsim_ > 0 && ReadLine() == "{\"ready\":true}";
  }

  ~ModsimProcess() {
    if (control_ >= 0) close(control_);  // modsim ends at the end of its input
    if (modsim_ > 0) Reap(modsim_);
    if (answers_ >= 0) close(answers_);
    if (socat_ > 0) {
      kill(socat_, SIGTERM);
      Reap(socat_);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ModsimProcess(const ModsimProcess&) = delete;
  ModsimProcess& operator=(const ModsimProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& host_path() const { return host_path_; }

  // One control line and its answer; "" when modsim does not answer in 10 s.
  std::string Send(const std::string& json) {
    const std::string line = json + "\n";
    if (control_ < 0 || write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine();
  }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, const int* stdin_fd, const int* stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, *stdin_fd, STDIN_FILENO);
    if (stdout_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, *stdout_fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void Reap(pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return;
      }
      usleep(2000);
    }
  }

  // socat makes the links once both ptys exist.
  bool WaitForLinks() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(line_path_) || !std::filesystem::exists(host_path_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(2000);
    }
    return true;
  }

  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd in{answers_, POLLIN, 0};
      if (poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[4096];
      const ssize_t n = read(answers_, bytes, sizeof bytes);
      if (n <= 0) return "";
      buffer_.append(bytes, static_cast<size_t>(n));
    }
  }

  std::filesystem::path dir_;
  std::string line_path_;
  std::string host_path_;
  pid_t socat_ = 0;
  pid_t modsim_ = 0;
  int control_ = -1;
  int answers_ = -1;
  std::string buffer_;
  bool ready_ = false;
};

}  // namespace velmora::modsim
