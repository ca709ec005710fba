#pragma once
// A stop's wait for the cycle thread to end, once it has asked it to.
//
// A cycle that is slow but comes back (an I/O exchange, a block, a driver
// that takes seconds) is waited for, so that the stop stays orderly: its end
// program runs and "j8.hot" keeps a running application. What the runtime
// cannot wait for is a program that never ends: while the stop waits, the
// programs' passes (backward jumps and calls, program_interrupt.h) are
// counted, and programs that have kept passing for the VMDB lock's wait
// (3000 ms) are ended at their next pass, with error 30 and a trace that says
// why. Programs that wait in a block or a function between passes for about
// 100 ms or more count as waiting there, not as looping.
//
// A cycle that never comes back at all (a driver that never returns) holds
// the stop for good where the stop has to free what the cycle uses
// (terminate, whose own time limit then ends the process). A stop the
// operator asked for instead gives up kStopGiveUpMs after its request came
// (the operator's answer is due then, lifecycle_owner.h), traces where the
// cycle is, and leaves the application loaded: a later stop finishes it once
// the cycle has come back.
#include <cstdint>

#include "supervisor/runtime_state.h"

namespace velmora {

constexpr uint32_t kStopGiveUpMs = 10000;

// True once the cycle thread has ended; false when the stop gave up.
bool WaitForCycleThreadEnd(StopWait wait);

}  // namespace velmora
