#pragma once
// Test support: a shell command run to its end, with what it printed on
// standard output and its exit code.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace velmora::testing_support {

struct CommandResult {
  std::string output;
  int status = -1;  // the exit code; -1 when it did not exit (a signal) or could not run
};

inline CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[256];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmora::testing_support
