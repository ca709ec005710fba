#pragma once
// Ending a running program from another thread. The interpreter has no
// instruction budget: an application may legitimately run long. What it does
// have are two requests that any thread may make, both answered at a
// program's backward jumps and calls, the places a program that never ends
// must pass through again and again ("passes"). While neither is made, a
// pass costs one relaxed load.
//
// - A watch only counts the passes: the party that waits on the programs
//   (a stop) tells from the count whether they keep looping or wait in a
//   block, a function or a driver, which no interrupt could end anyway and
//   which come back by themselves.
// - An interrupt ends the program at its next pass, through the
//   interpreter's own fault road: engine error 30 (cycle time overrun) at the
//   position the program would have gone on from, a trace that ends with the
//   raiser's reason, and a halt, so the application is stopped (status flag
//   0x0002) and stays so.
//
// Both nest: each raise or watch is undone by one clear or end of the same
// party. One runtime per process, so the requests are process-wide.
#include <atomic>
#include <cstdint>

namespace velmora {

namespace vm_detail {
// Raised interrupts and running watches together: the interpreter's one check.
inline std::atomic<uint32_t> program_requests{0};
}  // namespace vm_detail

// `why` (a text that outlives the request) completes the trace of each
// program so ended: "Program <n> ended at position <p>: <why>".
void RaiseProgramInterrupt(const char* why);
void ClearProgramInterrupt();
bool ProgramInterruptRaised();

void WatchProgramPasses();
void EndProgramPassWatch();
// Passes counted while any watch or interrupt was up; only its changes mean
// anything.
uint32_t ProgramPasses();

// The interpreter's check at a pass.
inline bool ProgramPassRequested() {
  return vm_detail::program_requests.load(std::memory_order_relaxed) != 0;
}
// Behind that check: counts the pass; true when the program is to end there.
[[gnu::cold]] bool ProgramPassEnds();
// The reason of the latest raise.
const char* ProgramInterruptReason();

}  // namespace velmora
