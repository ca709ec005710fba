/*
 * Splits a command line, spawns a program with the pieces and collects its exit code. StartProcess
 * releases what it initialised on every path and turns a failure into 0. WaitForExitCode must get
 * a positive id from it, since waitpid takes 0 to mean a child in the caller's process group.
 */
#include "process/process_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "process/clean_signals.h"

namespace velmora {

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false, in_argument = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      // A quote by itself begins an argument, so an empty pair gives an empty argument. Quotes
      // inside a word do not split it: a"b c"d gives ab cd.
      in_argument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) arguments.push_back(current);
      current.clear();
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  if (in_argument) arguments.push_back(current);
  return arguments;
}

pid_t StartProcess(const std::string& program, const std::string& command_line) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  std::vector<std::string> arguments = SplitCommandLine(command_line);
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept.
  arguments.insert(arguments.begin(), program.substr(program.rfind('/') + 1));
  std::vector<char*> argv;
  // argv points into these strings, so arguments must not change before the spawn.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
      !SetCleanSignalState(&attributes, 0) ||
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
    pid = 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitForExitCode(pid_t pid) {
  int status = 0;
  pid_t ended = 0;
  do {
    ended = waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velmora
