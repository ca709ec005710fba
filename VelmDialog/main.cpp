// The runtime program. With a display it is the operator's window; without
// one, with a window that cannot open, or with --headless, it runs headless:
// SIGTERM or SIGINT terminate it in order and the state goes to standard
// error. Either way its window takes messages from other processes, so that
// 1027 terminates the runtime.
//
// Every start option is also an environment setting, and the program puts
// the options it was given into its environment: the processes it starts
// (the restart program) hand them to the runtime they start again without
// arguments, which then starts the way this one did.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/program_dir.h"
#include "redundancy/redundancy_layer.h"
#include "supervisor/runtime_main.h"
#include "window_registry/window_registry.h"
#ifdef VELMORA_WITH_DIALOG
#include "dialog/dialog_app.h"
#include "main_dialog.h"
#include "runtime_app.h"
#endif

namespace {

// The environment settings of the start options, and the one that names the
// runtime's own executable for the restart program.
constexpr char kProgramDirSetting[] = "KOVSDK_PROGRAM_DIR";
constexpr char kEventPortSetting[] = "VELMORA_EVENT_PORT";
constexpr char kDiscoveryPortSetting[] = "VELMORA_DISCOVERY_PORT";
constexpr char kHeadlessSetting[] = "VELMORA_HEADLESS";
constexpr char kRuntimeProgramSetting[] = "VELMORA_RUNTIME_PROGRAM";

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--dir DIR] [--event-port PORT] [--discovery-port PORT] [--headless]\n"
               "          [--redundancy-test main|backup]\n"
               "  --dir DIR: the program directory (default: the program's own folder;\n"
               "    setting KOVSDK_PROGRAM_DIR)\n"
               "  --event-port PORT: the event server's TCP port (default 9000; 0: any free one;\n"
               "    setting VELMORA_EVENT_PORT)\n"
               "  --discovery-port PORT: the UDP port workbench discovery is answered on\n"
               "    (default 11173; 0: none; setting VELMORA_DISCOVERY_PORT)\n"
               "  --headless: no window, even with a display (setting VELMORA_HEADLESS=1)\n"
               "  --redundancy-test: tests only; runs the unit in a redundant mode\n",
               program);
}

// A port number in decimal; false for anything else.
bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value > 65535 || text[0] == '-' || text[0] == '+') return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The port of an environment setting, if it is set; false when it holds no
// port number.
bool PortSetting(const char* name, void (*apply)(uint16_t)) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return true;
  uint16_t port = 0;
  if (!ParsePort(text, &port)) {
    std::fprintf(stderr, "Velmora: %s=\"%s\" is not a port number\n", name, text);
    return false;
  }
  apply(port);
  return true;
}

// Reads the options into their settings; 0, or the exit code of a refused start.
int ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(option, "--headless") == 0) {
      setenv(kHeadlessSetting, "1", 1);
      continue;
    }
    if (value == nullptr) {
      Usage(argv[0]);
      return 2;
    }
    ++i;
    uint16_t port = 0;
    if (std::strcmp(option, "--dir") == 0) {
      if (!velmora::SetProgramDirectory(value)) {
        std::fprintf(stderr, "Velmora: cannot use \"%s\" as the program directory\n", value);
        return 2;
      }
    } else if (std::strcmp(option, "--event-port") == 0 || std::strcmp(option, "--discovery-port") == 0) {
      if (!ParsePort(value, &port)) {
        std::fprintf(stderr, "Velmora: \"%s\" is not a port number\n", value);
        return 2;
      }
      setenv(option[2] == 'e' ? kEventPortSetting : kDiscoveryPortSetting, value, 1);
    } else if (std::strcmp(option, "--redundancy-test") == 0) {
      if (std::strcmp(value, "main") != 0 && std::strcmp(value, "backup") != 0) {
        Usage(argv[0]);
        return 2;
      }
      velmora::SwitchOnRedundancyLayer(std::strcmp(value, "main") == 0 ? 1 : 2);
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  return 0;
}

// The settings as the options or the environment left them. The program
// directory and the executable go into the environment as well, for the
// restart program. Runs before any thread, since it changes the environment.
int ApplySettings(bool* headless) {
  if (!PortSetting(kEventPortSetting, velmora::SetEventServerPort) ||
      !PortSetting(kDiscoveryPortSetting, velmora::SetDiscoveryPort)) {
    return 2;
  }
  const char* headless_setting = std::getenv(kHeadlessSetting);
  *headless = headless_setting != nullptr && std::strcmp(headless_setting, "1") == 0;
  setenv(kProgramDirSetting, velmora::ProgramDirectory().c_str(), 1);
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) setenv(kRuntimeProgramSetting, executable.c_str(), 1);
  return 0;
}

// The orderly end stops the application first, and a stop waits on the
// cycle at most the VMDB lock's wait before it ends the running program. What
// the interpreter cannot end (a driver or a block that never returns) would
// keep the process alive: this long after the request to terminate, it ends
// regardless.
constexpr int kTerminateLimitSeconds = 10;

void EndProcessAfterTerminateLimit() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kTerminateLimitSeconds));
    std::fprintf(stderr, "Velmora: not ended in order within %d s; ending now\n", kTerminateLimitSeconds);
    std::_Exit(1);
  }).detach();
}

// SIGUSR1 is the window's terminate message turned into a signal for the
// headless loop, which waits on signals.
sigset_t TerminateSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

int RunHeadless(const sigset_t& signals) {
  velmora::WindowEndpoint endpoint;
  endpoint.Open(std::string("Velmora ") + "headless", [](const velmora::WindowMessage& m) {
    if (m.message == velmora::kWmTerminateRuntime) kill(getpid(), SIGUSR1);
  });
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
    if (signal == SIGINT || signal == SIGTERM || signal == SIGUSR1) break;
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
  std::fprintf(stderr, "Velmora: terminating (%s)\n",
               signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "terminate message");
  endpoint.Close();
  EndProcessAfterTerminateLimit();
  velmora::RequestRuntimeTerminate();
  return 0;
}

#ifdef VELMORA_WITH_DIALOG
// A signal terminates the windowed runtime as the terminate message does.
std::atomic<velmora::MainDialog*> signalled_dialog{nullptr};
std::atomic<bool> program_ending{false};
std::thread signal_watcher;

void WatchSignals(velmora::MainDialog* dialog) {
  if (dialog != nullptr) {
    signalled_dialog = dialog;
    signal_watcher = std::thread([] {
      const sigset_t signals = TerminateSignals();
      int signal = 0;
      while (sigwait(&signals, &signal) == 0 && !program_ending) {
        std::fprintf(stderr, "Velmora: terminating (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
        EndProcessAfterTerminateLimit();
        velmora::dialog::Window::Post(signalled_dialog, velmora::kWmTerminateRuntime, 0, 0);
      }
    });
    return;
  }
  program_ending = true;
  if (signal_watcher.joinable()) {
    pthread_kill(signal_watcher.native_handle(), SIGUSR1);
    signal_watcher.join();
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (const int refused = ReadOptions(argc, argv); refused != 0) return refused;
  bool headless = false;
  if (const int refused = ApplySettings(&headless); refused != 0) return refused;

  // Every thread inherits the blocked signals, so only the waits below see them.
  const sigset_t signals = TerminateSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::fprintf(stderr, "Velmora: program directory %s\n", velmora::ProgramDirectory().c_str());
#ifdef VELMORA_WITH_DIALOG
  if (!headless) {
    // A window that cannot open costs the operator the window, never the
    // controller: the runtime then runs headless.
    std::string why;
    if (velmora::dialog::InitDialogs(&why)) {
      const int result = velmora::RunOperatorProgram(&WatchSignals);
      if (result != velmora::kNoOperatorWindow) return result;
      why = "the main window cannot be created";
    }
    std::fprintf(stderr, "Velmora: no operator window (%s); running headless\n", why.c_str());
  }
#endif
  return RunHeadless(signals);
}
