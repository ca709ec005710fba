#include "terminate_road.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "foundation/console_lines.h"

namespace velmora {

namespace {

// Posted once, by the first request to end; the limit's thread waits on it.
sem_t limit_wake;
std::atomic<bool> limit_started{false};  // set once limit_wake is made

// The limit runs before anything is said, and its own line only waits as
// long as a console that drains needs: a console that does not can hold up
// neither the limit nor the end.
void KeepTheLimit() {
  while (sem_wait(&limit_wake) != 0) {
    // A wait a signal handler interrupted (EINTR) waits again.
  }
  std::this_thread::sleep_for(std::chrono::seconds(kTerminateLimitSeconds));
  ConsolePrintf(ConsoleStream::kError, "Velmora: not ended in order within %d s; ending now\n",
                kTerminateLimitSeconds);
  DrainConsole(kLastLinesBound);
  std::_Exit(1);
}

}  // namespace

bool StartTerminateLimit() {
  if (limit_started.load()) return true;
  if (sem_init(&limit_wake, 0, 0) != 0) return false;
  // Every signal blocked while it is made, so that the thread never takes
  // one meant for the terminate signals' own watcher.
  sigset_t all;
  sigset_t kept;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  bool made = true;
  try {
    std::thread(&KeepTheLimit).detach();
  } catch (const std::system_error&) {
    made = false;
  }
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  limit_started.store(made);
  return made;
}

void ArmTerminateLimit(const char* road) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  if (limit_started.load()) sem_post(&limit_wake);
  ConsolePrintf(ConsoleStream::kError, "Velmora: terminating (%s)\n", road);
}

sigset_t TerminateSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  // A blocked signal is kept pending even while it is ignored, and the
  // watcher would take it: a signal ignored at the start stays out of the
  // set to stay ignored.
  for (const int road : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(road, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) sigaddset(&signals, road);
  }
  return signals;
}

const char* TerminateRoad(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "terminate message";
  }
}

void TerminateSignalWatcher::Start(const sigset_t& signals, Handler handler) {
  Stop();
  signals_ = signals;
  handler_ = std::move(handler);
  stopping_ = false;
  thread_ = std::thread([this] { Watch(); });
}

void TerminateSignalWatcher::Watch() {
  int signal = 0;
  while (sigwait(&signals_, &signal) == 0 && !stopping_) {
    const char* road = TerminateRoad(signal);
    ArmTerminateLimit(road);
    if (handler_) handler_(road);
  }
}

void TerminateSignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // SIGUSR1 is in every watched set; sent to the thread, it ends the wait.
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

}  // namespace velmora
