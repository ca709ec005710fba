/*
 * Starts threads, sets their scheduling and puts them to sleep, on top of POSIX threads. Both ways
 * of starting go through Launch, which passes function, argument and priority in a heap record to
 * ThreadTrampoline; that sets the priority from inside the new thread and then calls the function.
 * The level asked for is kept per thread, apart from what the kernel granted.
 */
#include "foundation/os_thread.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "foundation/os_clock.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

// Below the kernel's threaded interrupt handlers (50 by default), so device
// I/O keeps being served; above every time-sharing thread.
constexpr int kTimeCriticalFifoPriority = 40;

thread_local int t_priority = kPriorityNormal;

struct StartRecord {
  ThreadFunction function;
  void* argument;
  int priority;
};

void* ThreadTrampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  // Freed before the function runs, so a thread that runs for long, or ends without returning
  // here, does not hold on to it.
  delete static_cast<StartRecord*>(raw);
  SetCurrentThreadPriority(record.priority);
  record.function(record.argument);
  return nullptr;
}

bool Launch(ThreadFunction function, void* argument, int priority, bool detached, pthread_t* out) {
  if (function == nullptr) return false;
  auto* record = new (std::nothrow) StartRecord{function, argument, priority};
  if (record == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ThreadTrampoline, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread has taken over the record, so it is still owned here.
    delete record;
    return false;
  }
  if (out != nullptr) *out = thread;
  return true;
}

}  // namespace

// Returns 0 on success and 1 on failure, the reverse of the bool from Launch. The thread is
// detached and cannot be joined.
int StartThread(ThreadFunction function, uint8_t urgent, void* argument) {
  const int priority = urgent != 0 ? kPriorityTimeCritical : kPriorityAboveNormal;
  return Launch(function, argument, priority, true, nullptr) ? 0 : 1;
}

void SetThreadUrgency(uint8_t urgent) {
  SetCurrentThreadPriority(urgent != 0 ? kPriorityTimeCritical : kPriorityAboveNormal);
}

ThreadHandle CurrentThreadHandle() { return pthread_self(); }

bool StartJoinableThread(ThreadFunction function, void* argument, int priority, ThreadHandle* handle) {
  if (handle == nullptr) return false;
  return Launch(function, argument, priority, false, handle);
}

void JoinThread(ThreadHandle handle) { pthread_join(handle, nullptr); }

bool SetCurrentThreadPriority(int level) {
  // Kept even if the kernel refuses the level, so CurrentThreadPriority tells the request and
  // CurrentThreadIsRealTime the actual policy.
  t_priority = level;
  if (level == kPriorityTimeCritical) {
    sched_param fifo{};
    fifo.sched_priority = kTimeCriticalFifoPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0) return true;
    TracePrint("Time-critical priority not permitted: the thread runs at normal priority\n");
  }
  // Levels other than time-critical all end up the same here: SCHED_OTHER with priority 0, the
  // value Linux requires for it. A refused time-critical request also lands here and returns
  // false.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  return level != kPriorityTimeCritical;
}

int CurrentThreadPriority() { return t_priority; }

bool CurrentThreadIsRealTime() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

void SleepMs(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal ends the sleep early and leaves the remaining time in `wait`, so the loop sleeps just
  // the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
  }
}

void SleepUntilNs(int64_t deadline_ns) {
  // A negative deadline lies in the past, and its remainder would be an invalid nanosecond count.
  if (deadline_ns < 0) return;
  const timespec at{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  // The deadline is absolute, so repeating the call after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

uint32_t TickMs() { return ClockTickMs(); }

void* MemAlloc(uint32_t bytes) { return std::malloc(bytes); }

void MemFree(void* block) { std::free(block); }

int32_t LinkNop(int32_t socket) { return socket; }

}  // namespace velmora
