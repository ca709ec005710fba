/*
 * Runs an Xvfb process for a test executable and points DISPLAY at it. Start spawns the server
 * with the write end of a pipe, then blocks until a display number comes back through it. Stop
 * signals the process and waits for it, and SharedXvfb holds one session for the whole run.
 */
#include "xvfb_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

extern char** environ;

namespace velmora::test {
namespace {

bool Executable(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool XvfbSession::Start() {
  if (!Executable("Xvfb")) return false;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const std::string fd = std::to_string(pipe_fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                   "-dpi", "96"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, the read below would never see end of file if Xvfb exits early.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    pid_ = -1;
    return false;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waits a second at most, so that the deadline is looked at again while Xvfb stays silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(pipe_fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(pipe_fds[0]);
  if (number.empty()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  return true;
}

void XvfbSession::Stop() {
  // A pid of -1 must not reach kill, which would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

XvfbSession* SharedXvfb() {
  // Runs once: a failed start is remembered as null and not tried again, and a started server ends
  // with the static at exit.
  static std::unique_ptr<XvfbSession> session = [] {
    auto s = std::make_unique<XvfbSession>();
    if (!s->Start()) s.reset();
    return s;
  }();
  return session.get();
}

}  // namespace velmora::test
