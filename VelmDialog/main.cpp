// The runtime program. With a display it is the operator's window; without
// one, with a window that cannot open, or with --headless, it runs headless
// and the state goes to standard error. Either way SIGTERM, SIGINT and
// SIGHUP terminate it in order (each one it was started with ignored stays
// ignored, terminate_road.h), and its window takes messages from other
// processes, so that 1027 terminates the runtime. Its start options are in
// start_settings.h. Its console is written by a thread of its own
// (console_lines.h): a console that does not drain, or whose reader has gone,
// costs lines, never the runtime.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>

#include "foundation/console_lines.h"
#include "foundation/program_dir.h"
#include "headless_program.h"
#include "program_dir_claim.h"
#include "start_settings.h"
#include "sync/annotated_mutex.h"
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
// The watcher runs from before the window exists, as the headless program's
// does: the window starts the runtime, which loads the plug-ins at once, and
// a load that hangs holds the loader's lock, which the making of a thread
// waits for. A request that comes before the window exists is posted to it
// once it does; its time limit runs from the request.
TerminateSignalWatcher signal_watcher;
// Taken by the watcher's handler and by WatchSignals only; no other lock is
// taken under it, and posting takes the dialog layer's queue lock only.
Mutex window_mutex;
MainDialog* signalled_window TSA_GUARDED_BY(window_mutex) = nullptr;
bool asked_before_window TSA_GUARDED_BY(window_mutex) = false;

void PostTerminateRequest(const char*) {
  const MutexLock lock(window_mutex);
  if (signalled_window == nullptr) {
    asked_before_window = true;
    return;
  }
  dialog::Window::Post(signalled_window, kWmTerminateRuntime, 0, 0);
}

// The window the watcher posts to from now on; null once it has ended.
void WatchSignals(MainDialog* dialog) {
  const MutexLock lock(window_mutex);
  signalled_window = dialog;
  if (dialog != nullptr && asked_before_window) dialog::Window::Post(dialog, kWmTerminateRuntime, 0, 0);
}

bool AskedBeforeWindow() {
  const MutexLock lock(window_mutex);
  return asked_before_window;
}
#endif

// A standard stream the program was started without (2>&-) would be the
// number the next file opened gets, and console lines would go into that
// file or socket: each one missing is held by /dev/null instead, before any
// static object of the program opens a descriptor.
__attribute__((constructor(101))) void HoldMissingStandardStreams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

int RunProgram(int argc, char** argv) {
  if (const std::optional<int> ended = ReadStartOptions(argc, argv)) return *ended;
  bool headless = false;
  if (const int refused = ApplyStartSettings(&headless); refused != 0) return refused;
  if (const int refused = ClaimProgramDirectory(!headless); refused != 0) return refused;

  // Every thread inherits the blocked signals, so only the waits below see them.
  const sigset_t signals = TerminateSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ConsolePrintf(ConsoleStream::kError, "Velmora: program directory %s\n", ProgramDirectory().c_str());
#ifdef VELMORA_WITH_DIALOG
  if (!headless) {
    // A window that cannot open costs the operator the window, never the
    // controller: the runtime then runs headless.
    std::string why;
    if (dialog::InitDialogs(&why)) {
      signal_watcher.Start(signals, &PostTerminateRequest);
      const int result = RunOperatorProgram(&WatchSignals, &ArmTerminateLimit);
      signal_watcher.Stop();
      if (result != kNoOperatorWindow) return result;
      // The runtime has not been started: a request to end starts nothing.
      if (AskedBeforeWindow()) return 0;
      why = "the main window cannot be created";
    }
    ConsolePrintf(ConsoleStream::kError, "Velmora: no operator window (%s); running headless\n", why.c_str());
  }
#endif
  return RunHeadless(signals);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails, and the line is lost;
  // nothing else of the runtime is.
  signal(SIGPIPE, SIG_IGN);
  if (!velmora::StartConsoleWriter()) {
    velmora::ConsoleLine(velmora::ConsoleStream::kError, "Velmora: cannot start the thread that writes its console");
    return 1;
  }
  // Before anything is loaded: a load that hangs would hold up the making of
  // this thread for good (terminate_road.h).
  if (!velmora::StartTerminateLimit()) {
    velmora::ConsoleLine(velmora::ConsoleStream::kError, "Velmora: cannot start the thread of its time limit to end");
    velmora::DrainConsole(velmora::kLastLinesBound);
    return 1;
  }
  const int result = velmora::RunProgram(argc, argv);
  velmora::DrainConsole(velmora::kLastLinesBound);
  return result;
}
