// The runtime program. With a display it is the operator's window; without
// one, with a window that cannot open, or with --headless, it runs headless:
// SIGTERM or SIGINT terminate it in order and the state goes to standard
// error. Either way its window takes messages from other processes, so that
// 1027 terminates the runtime. Its start options are in start_settings.h.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "foundation/program_dir.h"
#include "program_dir_claim.h"
#include "start_settings.h"
#include "supervisor/runtime_main.h"
#include "window_registry/window_registry.h"
#ifdef VELMORA_WITH_DIALOG
#include "dialog/dialog_app.h"
#include "main_dialog.h"
#include "runtime_app.h"
#endif

namespace {

// The orderly end stops the application first, and the stop waits for the
// cycle: for a slow one, and for a program that loops on until it ends it.
// What nothing in the runtime can end (a driver or a block that never
// returns) would keep the process alive: this long after the first request
// to terminate, by whichever road it came, the process ends regardless.
constexpr int kTerminateLimitSeconds = 10;

// Every road to the end calls this first, on the thread the request arrives
// on: a thread that is busy (the window's, inside a stop) cannot hold up the
// limit. Only the first call counts.
void ArmTerminateLimit(const char* road) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  std::fprintf(stderr, "Velmora: terminating (%s)\n", road);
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
    const int state = velmora::GetRuntimeState();
    // An application kept from running (stopped, or missing a plug-in) is
    // loaded and its cycle thread turns, but it is not running.
    const bool loaded = state == velmora::kRuntimeRunning || state == velmora::kRuntimeActiveRunning;
    const bool running = loaded && !velmora::IsApplicationStopped();
    const std::string now = std::string(running ? "running " : loaded ? "stopped " : "idle ") + name;
    if (now != shown || (running && second % 5 == 0)) {
      if (running) {
        std::fprintf(stderr, "Velmora: %s, %u cycles\n", now.c_str(), velmora::GetApplicationCycles());
      } else {
        std::fprintf(stderr, "Velmora: %s\n", now.c_str());
      }
      shown = now;
    }
  }
  ArmTerminateLimit(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "terminate message");
  endpoint.Close();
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
        ArmTerminateLimit(signal == SIGINT ? "SIGINT" : "SIGTERM");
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
  if (const std::optional<int> ended = velmora::ReadStartOptions(argc, argv)) return *ended;
  bool headless = false;
  if (const int refused = velmora::ApplyStartSettings(&headless); refused != 0) return refused;
  if (const int refused = velmora::ClaimProgramDirectory(!headless); refused != 0) return refused;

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
      const int result = velmora::RunOperatorProgram(&WatchSignals, &ArmTerminateLimit);
      if (result != velmora::kNoOperatorWindow) return result;
      why = "the main window cannot be created";
    }
    std::fprintf(stderr, "Velmora: no operator window (%s); running headless\n", why.c_str());
  }
#endif
  return RunHeadless(signals);
}
