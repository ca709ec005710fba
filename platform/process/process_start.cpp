/*
 * Spawns a program in its own session, with the path as its only argument; a failed preparation or
 * spawn gives 0, and both spawn objects are released either way.
 */
#include "process/process_start.h"

#include <spawn.h>
#include <unistd.h>

#include "process/clean_signals.h"

namespace velmora {

pid_t StartProgram(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  pid_t pid = 0;
  const bool prepared = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
                        SetCleanSignalState(&attributes, POSIX_SPAWN_SETSID);
  // argv[0] is the full path here, whereas StartProcess passes just the last component.
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  if (!prepared || posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace velmora
