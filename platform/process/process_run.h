#pragma once
// Runs a program with a command line and waits for its exit code, as the
// controller's process creation does for a program that is given one.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The arguments of a command line: blanks separate them, double quotes
// enclose one that holds blanks and are dropped.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Starts `program` (a native path) with the command line's arguments, the
// caller's environment and standard streams and none of its other files, and
// a clean signal state (clean_signals.h).
// The new process's id, or 0 when it could not be started.
pid_t StartProcess(const std::string& program, const std::string& command_line);

// Waits for the process's end: its exit code, or 128 and the signal's number
// for one a signal ended; -1 when there is no such child.
int WaitForExitCode(pid_t pid);

}  // namespace velmora
