// The installer as its own process, where it meets the outside first.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "held_console.h"

extern char** environ;

namespace velmora {
namespace {

// Without a display it says so and ends with 1; on an error output whose
// reader has gone the message is lost, the exit code is not.
TEST(InstallerProgram, WithoutADisplayEndsWithItsExitCodeWhoeverReads) {
  testing_support::HeldConsole error_output(testing_support::ConsoleHold::kReaderGone);
  ASSERT_TRUE(error_output.ok());
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(INSTALLER_PROGRAM), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, error_output.descriptor(), STDERR_FILENO);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, INSTALLER_PROGRAM, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(started, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace velmora
