#pragma once
// The signal state a started program begins with. posix_spawn hands on the
// starting thread's signal mask and every ignored disposition: every thread
// of the runtime blocks its terminate signals (only its signal thread takes
// them) and it ignores SIGPIPE, so a program it starts (the restart program,
// the package installer) would begin with SIGTERM, SIGINT, SIGHUP and SIGUSR1
// blocked and could only be killed. It begins with no signal blocked and
// those signals, and SIGPIPE, at their defaults, but for a terminate signal
// that whoever started the runtime had it ignore (nohup): that one stays
// ignored, as it does in the runtime.
#include <spawn.h>

namespace velmora {

// Sets `flags` and the clean signal state on `attributes`; false when they
// could not be set (the program is then not started).
bool SetCleanSignalState(posix_spawnattr_t* attributes, short flags);

}  // namespace velmora
