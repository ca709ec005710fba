#pragma once
// The roads to the program's end that come from outside: the signals, and the
// terminate message that the headless program turns into one. Whatever the
// runtime is doing when a request comes (a stop that waits on its cycle, a
// driver that never returns, a load that never ends inside the loader), the
// request is taken at once by a thread that waits for nothing else, and the
// time limit starts there.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velmora {

// The orderly end stops the application first, and the stop waits for the
// cycle: for a slow one, and for a program that loops on until it ends it.
// What nothing in the runtime can end (a driver or a block that never
// returns) would keep the process alive: this long after the first request
// to terminate, by whichever road it came, the process ends regardless.
constexpr int kTerminateLimitSeconds = 10;

// How long an end, orderly or forced, waits for its last lines to reach the
// console: long enough for a console that drains, short enough that one that
// does not (a paused terminal, a pipe nobody reads) costs the end nothing
// that matters.
constexpr std::chrono::milliseconds kLastLinesBound{250};

// Starts the thread that keeps the limit, at the program's start, before
// anything is loaded. Making a thread waits for a lock the loader holds while
// it maps a library, and a load that hangs there holds it for good: an open
// that waits on a FIFO, a read of a network file system that no longer
// answers. A thread made at the request would never run; this one exists
// already and is only woken. Nothing on its road loads or unloads a library
// either, which a plug-in's constructor that never returns holds up. It
// takes no signal. False when it cannot be started; the limit then never
// ends the process.
bool StartTerminateLimit();

// Every road to the end calls this first, on the thread the request arrives
// on: a thread that is busy (the window's inside a stop, or the headless
// state line's) cannot hold up the limit. Only the first call counts. It
// wakes the limit's thread with a semaphore post, which takes no lock and
// allocates nothing, then queues its line (console_lines.h: never waits on
// the console).
void ArmTerminateLimit(const char* road);

// SIGINT, SIGTERM, SIGHUP and SIGUSR1 (the terminate message turned into a
// signal). Each of the first three is left out when the program was started
// with it ignored: whoever started it so (nohup for SIGHUP, a shell without
// job control running it in the background for SIGINT) asked for it to
// outlive that signal.
// Blocked in every thread from the start, so that only the watcher sees them.
sigset_t TerminateSignals();
// "SIGINT", "SIGTERM", "SIGHUP" or "terminate message".
const char* TerminateRoad(int signal);

// The thread that waits for the terminate signals and does nothing else.
class TerminateSignalWatcher {
 public:
  using Handler = std::function<void(const char* road)>;

  TerminateSignalWatcher() = default;
  ~TerminateSignalWatcher() { Stop(); }
  TerminateSignalWatcher(const TerminateSignalWatcher&) = delete;
  TerminateSignalWatcher& operator=(const TerminateSignalWatcher&) = delete;

  // For each signal of `signals` that arrives: the time limit is armed, then
  // `handler` runs on the watcher's thread with the road's name.
  void Start(const sigset_t& signals, Handler handler);
  // Ends the thread once its handler has returned.
  void Stop();

 private:
  void Watch();

  sigset_t signals_{};
  Handler handler_;
  std::atomic<bool> stopping_{false};  // set before the thread is woken to end
  std::thread thread_;
};

}  // namespace velmora
