#include "headless_program.h"

#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <string>

#include "foundation/console_lines.h"
#include "headless_state_line.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/runtime_main.h"
#include "sync/annotated_mutex.h"
#include "terminate_road.h"
#include "window_registry/window_registry.h"

namespace velmora {
namespace {

// The state as the window's General page would show it, read without a lock
// (runtime_main.h); terminate would not wait on it either way (the watcher).
HeadlessState ReadState() {
  HeadlessState state;
  // Taken first: a change after it is read again at the next poll.
  state.changes = GetApplicationChanges();
  char name[32];
  GetApplicationName(name, sizeof name);
  state.name = name;
  const int code = GetRuntimeState();
  // An application kept from running (stopped, or missing a plug-in) is
  // loaded and its cycle thread turns, but it is not running; so is one
  // whose stop is still under way or gave up on a step (its name is still
  // published, its cycle thread gone).
  const bool turning = code == kRuntimeRunning || code == kRuntimeActiveRunning;
  const bool loaded = turning || state.name != "No Task";
  state.running = turning && !IsApplicationStopped();
  state.stopped = loaded && !state.running;
  if (state.running) state.cycles = GetApplicationCycles();
  return state;
}

// The state, unless a start (or a download, an online change) runs or waits
// on the life-cycle owner: until it has ended there is nothing to tell. A
// start opens the drivers long before it publishes the application's name,
// and the line would say "idle No Task" in between. The gate is tried, never
// waited for, and held while the state is read, so that no request begins
// under the read; a stop under way reads as what it is (stopped), as before.
std::optional<HeadlessState> ReadSettledState() {
  // Before the first start is even posted, the runtime opens its servers
  // and libraries, which may take a while (a library's settle wait).
  if (IsRuntimeStarting()) return std::nullopt;
  const LifeCycleReader reader;
  if (reader.refusal() == LifeCycleRefusal::kBusy) return std::nullopt;
  return ReadState();
}

// Whether the runtime is ending, told by the watcher to the state line: from
// then on the line tells nothing (the stop of the end says what it does).
class RuntimeEnding {
 public:
  void Set() {
    {
      MutexLock lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
  }
  // True once set; waits at most `period` for it.
  bool WaitFor(std::chrono::milliseconds period) {
    MutexLock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + period;
    while (!ending_ && changed_.wait_until(lock.wait_lock(), end) == std::cv_status::no_timeout) {
    }
    return ending_;
  }

 private:
  Mutex mutex_;  // no other lock is taken under it
  std::condition_variable changed_;
  bool ending_ TSA_GUARDED_BY(mutex_) = false;
};

}  // namespace

int RunHeadless(const sigset_t& signals) {
  WindowEndpoint endpoint;
  endpoint.Open(std::string("Velmora ") + "headless", [](const WindowMessage& m) {
    if (m.message == kWmTerminateRuntime) kill(getpid(), SIGUSR1);
  });
  // A request to end that came before the runtime started (even before the
  // program's first line) starts nothing: the watcher takes it, and the
  // runtime main thread is not started at all.
  sigset_t pending;
  sigemptyset(&pending);
  bool asked_to_end = false;
  if (sigpending(&pending) == 0) {
    for (int s = 1; s < NSIG; ++s) {
      asked_to_end = asked_to_end || (sigismember(&signals, s) == 1 && sigismember(&pending, s) == 1);
    }
  }
  // The end runs on the watcher's thread, not on the state line's: the
  // request is taken, and the runtime told, whatever the readers wait on.
  // The watcher is made before the runtime main thread, which loads the
  // plug-ins at once: a load that hangs holds the loader's lock, which the
  // making of a thread waits for.
  RuntimeEnding ending;
  bool terminating = false;  // the watcher's alone
  TerminateSignalWatcher watcher;
  watcher.Start(signals, [&](const char*) {
    if (terminating) return;
    terminating = true;
    ending.Set();
    RequestRuntimeTerminate();
  });
  if (!asked_to_end && !StartRuntimeMainThread()) {
    ConsolePrintf(ConsoleStream::kError, "Velmora: cannot start the runtime main thread\n");
    return 1;
  }

  HeadlessStateLine line;
  while (!ending.WaitFor(std::chrono::seconds(1))) {
    const std::optional<HeadlessState> state = ReadSettledState();
    if (!state) continue;
    if (const auto text = line.Next(*state, HeadlessStateLine::Clock::now())) {
      ConsolePrintf(ConsoleStream::kError, "Velmora: %s\n", text->c_str());
    }
  }
  // Returns once the watcher's request has ended the runtime.
  watcher.Stop();
  // A request the watcher took before the runtime main thread was started
  // found nothing to wait for; the thread started after it ends at once,
  // having opened nothing, and is waited for here.
  RequestRuntimeTerminate();
  endpoint.Close();
  return 0;
}

}  // namespace velmora
