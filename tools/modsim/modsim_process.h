#pragma once
// Test support: modsim serving the device end of a socat pty pair
// (wbclient::PtyPair, which maps KOVSDK_COM<n> to the other end), run as a
// child process and ended with the object. The test reaches the modules
// through `host_path()` (or as COM<n>) and controls modsim with JSON lines
// (`Send`), each answered by one JSON line.
//
//   ModsimProcess sim(VELMORA_MODSIM, 7);
//   ASSERT_TRUE(sim.ready());
//   sim.Send(R"({"op":"module","address":1,"name":"B08P"})");
//   SerialOpen(&port, "COM7,9600,N,8,1");
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "workbench_client/pty_pair.h"

extern char** environ;

namespace velmora::modsim {

class ModsimProcess {
 public:
  ModsimProcess(const std::string& modsim, int com_number, bool backplane = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "modsim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    pair_ = std::make_unique<wbclient::PtyPair>(dir_, com_number);
    if (!pair_->ok()) return;
    std::vector<std::string> args = {modsim, "--line", pair_->device_end().string()};
    if (backplane) args.push_back("--backplane");
    // Close-on-exec, so that modsim holds no copy of the test's ends.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    modsim_ = Spawn(args, to_child[0], from_child[1]);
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
    pair_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ModsimProcess(const ModsimProcess&) = delete;
  ModsimProcess& operator=(const ModsimProcess&) = delete;

  bool ready() const { return ready_; }
  // The host's end of the line.
  std::string host_path() const { return pair_ ? pair_->port_end().string() : std::string(); }

  // One control line and its answer; "" when modsim does not answer in 10 s.
  std::string Send(const std::string& json) {
    const std::string line = json + "\n";
    if (control_ < 0 || write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine();
  }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits for the end modsim takes at the end of its input; kills it after 10 s.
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

  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
  std::unique_ptr<wbclient::PtyPair> pair_;
  pid_t modsim_ = 0;
  int control_ = -1;
  int answers_ = -1;
  std::string buffer_;
  bool ready_ = false;
};

}  // namespace velmora::modsim
