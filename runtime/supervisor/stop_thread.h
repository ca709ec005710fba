#pragma once
// An operator's stop (the workbench's stop request, the Stop button) runs on
// a thread of its own that holds the life-cycle lock. Its steps after the
// cycle (the save of "j8.hot", the end program, the last I/O exchange, the
// blocks' exit, the drivers' close, the library hooks, ...) call outside
// code that may never come back; such a step then holds the stop thread, not
// the caller:
// - The caller waits for the stop no longer than kStopGiveUpMs (on the cycle
//   clock), counted once the wait for the cycle is over: that wait keeps its
//   own limit and gives up by itself (stop_wait.h). Then the caller answers 1
//   and traces the step that holds the stop. Steps already done cannot be
//   undone, so the stop thread goes on and finishes the stop once the step
//   returns ("Application stopped", as usual).
// - While the stop is pending, the life-cycle lock refuses the takers that
//   must keep answering (lifecycle_lock.h), and a further operator's stop
//   answers 1 at once.
// - A stop that must free what the application uses (terminate, the
//   redundancy hand-over) waits for the pending stop to end first
//   (AwaitPendingStop), then stops whatever it left.
//
// Locks: the caller holds none while it waits. The stop thread takes the
// life-cycle lock first, as every thread does (vmdb_lock.h). The stop
// threads' handle has a mutex of its own, held only to start a thread, to
// join one that has already ended its stop, or to look whether a stop is
// pending (the life-cycle lock's own state mutex, the one lock taken under
// it); nothing waits on outside code while holding it.
#include <cstdint>

namespace velmora {

// A step of the stop, in words for the trace of a stop given up on it.
struct StopStage {
  const char* what;
  // False for the wait for the cycle, which has a limit of its own.
  bool timed = true;
};

// Runs `stop` on the stop thread under the life-cycle lock and answers its
// status; 1 when the caller gave up on it or another stop was pending.
uint16_t RunOperatorStop(uint16_t (*stop)());
// Returns once no operator's stop is pending, however long that takes.
void AwaitPendingStop();
// Called by the stop's steps; counts only on the stop thread. `stage` lives
// as long as the program.
void EnterStopStage(const StopStage& stage);

}  // namespace velmora
