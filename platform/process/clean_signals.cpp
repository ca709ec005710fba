#include "process/clean_signals.h"

#include <signal.h>

#include <initializer_list>

namespace velmora {
namespace {

bool IgnoredNow(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

bool SetCleanSignalState(posix_spawnattr_t* attributes, short flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The runtime blocks its terminate signals but never changes what they do:
  // one ignored now was ignored by whoever started the runtime (nohup), and
  // a program it starts (the runtime started again by the restart program)
  // keeps it so. SIGPIPE and SIGUSR1 are the runtime's own.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!IgnoredNow(signal)) sigaddset(&defaults, signal);
  }
  for (const int signal : {SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
  const short all_flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return posix_spawnattr_setsigmask(attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes, &defaults) == 0 &&
         posix_spawnattr_setflags(attributes, all_flags) == 0;
}

}  // namespace velmora
