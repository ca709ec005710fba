// The runtime program: starts the runtime main thread in the program
// directory and terminates it in order on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/program_dir.h"
#include "redundancy/redundancy_layer.h"
#include "supervisor/runtime_main.h"

namespace {

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--dir DIR] [--event-port PORT] [--redundancy-test main|backup]\n"
               "  DIR: the program directory (default: the program's own folder)\n"
               "  PORT: the event server's TCP port (default 9000)\n"
               "  --redundancy-test: tests only; runs the unit in a redundant mode\n",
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
    } else if (std::strcmp(argv[i], "--event-port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port > 65535) {
        std::fprintf(stderr, "Velmora: \"%s\" is not a port number\n", argv[i]);
        return 2;
      }
      velmora::SetEventServerPort(static_cast<uint16_t>(port));
    } else if (std::strcmp(argv[i], "--redundancy-test") == 0 && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode != "main" && mode != "backup") {
        Usage(argv[0]);
        return 2;
      }
      velmora::SwitchOnRedundancyLayer(mode == "main" ? 1 : 2);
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
