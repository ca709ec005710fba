// The runtime program. With a display it is the operator's window; without
// one, with a window that cannot open, or with --headless, it runs headless
// and the state goes to standard error. Either way SIGTERM, SIGINT and
// SIGHUP terminate it in order, and its window takes messages from other
// processes, so that 1027 terminates the runtime. Its start options are in
// start_settings.h.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "foundation/program_dir.h"
#include "headless_program.h"
#include "program_dir_claim.h"
#include "start_settings.h"
#include "terminate_road.h"
#include "window_registry/window_registry.h"
#ifdef VELMORA_WITH_DIALOG
#include "dialog/dialog_app.h"
#include "main_dialog.h"
#include "runtime_app.h"
#endif

namespace velmora {
namespace {

#ifdef VELMORA_WITH_DIALOG
// A signal terminates the windowed runtime as the terminate message does.
TerminateSignalWatcher signal_watcher;

void WatchSignals(MainDialog* dialog) {
  if (dialog == nullptr) {
    signal_watcher.Stop();
    return;
  }
  signal_watcher.Start(TerminateSignals(), [dialog](const char*) {
    dialog::Window::Post(dialog, kWmTerminateRuntime, 0, 0);
  });
}
#endif

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (const std::optional<int> ended = velmora::ReadStartOptions(argc, argv)) return *ended;
  bool headless = false;
  if (const int refused = velmora::ApplyStartSettings(&headless); refused != 0) return refused;
  if (const int refused = velmora::ClaimProgramDirectory(!headless); refused != 0) return refused;

  // Every thread inherits the blocked signals, so only the waits below see them.
  const sigset_t signals = velmora::TerminateSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::fprintf(stderr, "Velmora: program directory %s\n", velmora::ProgramDirectory().c_str());
#ifdef VELMORA_WITH_DIALOG
  if (!headless) {
    // A window that cannot open costs the operator the window, never the
    // controller: the runtime then runs headless.
    std::string why;
    if (velmora::dialog::InitDialogs(&why)) {
      const int result = velmora::RunOperatorProgram(&velmora::WatchSignals, &velmora::ArmTerminateLimit);
      if (result != velmora::kNoOperatorWindow) return result;
      why = "the main window cannot be created";
    }
    std::fprintf(stderr, "Velmora: no operator window (%s); running headless\n", why.c_str());
  }
#endif
  return velmora::RunHeadless(signals);
}
