#pragma once
// Test support: what a piece of a test answered in a child of the test, for
// loads that may crash the loader or hang in it, and for processes the test
// must change (a namespace of their own) without changing itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace velmora {

// What `answer` returned in a child of the test; or how the child ended when
// it did not answer: an alarm ends a child that hangs after `seconds`, and a
// crash is told by its signal.
inline std::string AnswerInChild(const std::function<std::string()>& answer, unsigned seconds = 10) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    alarm(seconds);
    const std::string text = answer();
    _exit(write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(pipe_ends[0]);
  int status = 0;
  if (child < 0) return "no child";
  while (waitpid(child, &status, 0) != child) {
    if (errno != EINTR) return "no child";
  }
  if (WIFSIGNALED(status)) return std::string("ended by SIG") + sigabbrev_np(WTERMSIG(status));
  // A sanitizer that took the signal ends the child with a code of its own.
  if (WEXITSTATUS(status) != 0) return "ended with exit code " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace velmora
