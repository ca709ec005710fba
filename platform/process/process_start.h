#pragma once
// Starts a program as a new process of its own, as the controller creates
// one: no command line beyond the program's own name, the caller's
// environment, none of the caller's open files or sockets (so a runtime that
// starts a helper never hands it its listening ports), and a session of its
// own, so that the new process outlives the one that started it, with a
// clean signal state (clean_signals.h).
#include <sys/types.h>

#include <string>

namespace velmora {

// The new process's id, or 0 when it could not be started.
pid_t StartProgram(const std::string& path);

}  // namespace velmora
