// The runtime program: starts the runtime main thread in the program
// directory and terminates it in order on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/program_dir.h"
#include "supervisor/runtime_main.h"

namespace {

void Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--dir DIR]\n  DIR: the program directory (default: the program's own folder)\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      if (!velmora::SetProgramDirectory(argv[++i])) {
        std::fprintf(stderr, "Velmora: cannot use \"%s\" as the program directory\n", argv[i]);
        return 2;
      }
    } else {
      Usage(argv[0]);
      return 2;
    }
  }

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::fprintf(stderr, "Velmora: program directory %s\n", velmora::ProgramDirectory().c_str());
  if (!velmora::StartRuntimeMainThread()) {
    std::fprintf(stderr, "Velmora: cannot start the runtime main thread\n");
    return 1;
  }
  // Stands in for the dialog's display: the state and the application when
  // they change, and the cycle count now and then while it runs.
  int signal = 0;
  std::string shown;
  for (int second = 0;; ++second) {
    const timespec one_second{1, 0};
    signal = sigtimedwait(&signals, nullptr, &one_second);
    if (signal == SIGINT || signal == SIGTERM) break;
    char name[32];
    velmora::GetApplicationName(name, sizeof name);
    const bool running = velmora::GetRuntimeState() == velmora::kRuntimeRunning;
    const std::string now = std::string(running ? "running " : "idle ") + name;
    if (now != shown || (running && second % 5 == 0)) {
      if (running) {
        std::fprintf(stderr, "Velmora: %s, %u cycles\n", now.c_str(), velmora::GetApplicationCycles());
      } else {
        std::fprintf(stderr, "Velmora: %s\n", now.c_str());
      }
      shown = now;
    }
  }
  std::fprintf(stderr, "Velmora: terminating (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  velmora::RequestRuntimeTerminate();
  return 0;
}
