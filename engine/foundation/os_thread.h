#pragma once
// Threads, priorities, sleep, the millisecond tick and the process heap.
//
// Priorities follow the controller's scale of eight levels, 0 (time-critical,
// the most urgent) to 7 (idle). On Linux the time-critical level runs the
// thread under SCHED_FIFO when the process may do so; otherwise the thread
// runs at normal priority after one trace line. Every other level runs under
// the normal time-sharing policy: the scheduler does not tell "above normal"
// from "normal" without privileges, and nothing in the engine depends on it.
#include <pthread.h>

#include <cstdint>

namespace velmora {

constexpr int kPriorityTimeCritical = 0;
constexpr int kPriorityAboveNormal = 2;
constexpr int kPriorityNormal = 3;
constexpr int kPriorityIdle = 7;

using ThreadFunction = uint32_t (*)(void* argument);
using ThreadHandle = pthread_t;

// Starts a detached thread (default stack, at once) at priority 0 when urgent
// is non-zero, else 2. 0 when the thread runs, 1 when it could not be created.
int StartThread(ThreadFunction function, uint8_t urgent, void* argument);
// Sets the calling thread's priority to 0 when urgent is non-zero, else 2.
void SetThreadUrgency(uint8_t urgent);
ThreadHandle CurrentThreadHandle();

// A thread the caller ends by its own means (a stop flag) and then joins.
// The priority is set inside the new thread before the function runs.
// True when the thread runs; *handle is then to be joined exactly once.
bool StartJoinableThread(ThreadFunction function, void* argument, int priority, ThreadHandle* handle);
void JoinThread(ThreadHandle handle);

// Applies a priority level to the calling thread. False only when the
// time-critical level was refused and the thread fell back to normal.
bool SetCurrentThreadPriority(int level);
// The level last applied to the calling thread (3 for a thread never set).
int CurrentThreadPriority();
// True while the calling thread runs under real-time scheduling.
bool CurrentThreadIsRealTime();

// Suspends the calling thread; 0 gives up the rest of the time slice.
void SleepMs(uint32_t milliseconds);
// Suspends the calling thread until ClockMonotonicNs reaches the deadline; a
// deadline already passed returns at once. Sleeping to an absolute deadline
// keeps the wake-up latency of one wait out of the next.
void SleepUntilNs(int64_t deadline_ns);
// The tick of os_clock.h.
uint32_t TickMs();

// A block from the process heap, or null. MemFree ignores null.
void* MemAlloc(uint32_t bytes);
void MemFree(void* block);

// The redundancy link's per-link set-up step: returns the socket unchanged.
int32_t LinkNop(int32_t socket);

}  // namespace velmora
