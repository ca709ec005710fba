/*
 * Forks and execs a program with its standard output on a pipe and hands that output back line by
 * line under a time limit. The constructor leaves the child's pid and the pipe's read end in the
 * object; the reading calls collect bytes in a buffer that outlives each call, so a partial line
 * waits there for its rest. Stop and Kill both reap the child and set the pid to -1, which makes a
 * second call do nothing.
 */
#include "workbench_client/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace wbclient {
namespace {

// waitpid with WNOHANG gives 0 only while the child still runs. Stop's 250 tries of 20 ms allow it
// about 5 s.
bool Exited(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log) {
  int pipe_ends[2];
  // Both ends close on exec; the copy dup2 makes on standard output does not carry that flag and
  // stays open.
  if (argv.empty() || pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    const int error = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error >= 0) dup2(error, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of the output.
  close(pipe_ends[1]);
  if (pid_ < 0) {
    close(pipe_ends[0]);
    return;
  }
  output_ = pipe_ends[0];
}

ChildProcess::~ChildProcess() {
  Stop();
  if (output_ >= 0) close(output_);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The buffer comes before the pipe and the clock: lines that arrived in one read come out one
    // per call, even with no time left.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{output_, POLLIN, 0};
    if (output_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string ChildProcess::ReadLineStartingWith(const std::string& prefix, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each read gets only the time still left, so skipped lines do not stretch the bound.
    const std::string line = ReadLine(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (line.rfind(prefix, 0) == 0) return line;
    if (line.empty()) break;
  }
  return "";
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Exited(pid_, 250)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace wbclient
