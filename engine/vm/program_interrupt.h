#pragma once
// Ending a running program from another thread. The interpreter has no
// instruction budget: an application may legitimately run long. What it does
// have is a request that any thread may raise while it needs a program to
// end (a stop or a terminate that would otherwise wait on it for good); the
// interpreter answers it at the program's next backward jump or call, the
// places a program that never ends must pass through again and again. There
// it costs one relaxed load; between them, nothing.
//
// The answer is the interpreter's own fault road: engine error 30 (cycle time
// overrun) at the position the program would have gone on from, a trace, and
// a halt, so the application is stopped (status flag 0x0002) and stays so.
//
// Requests nest: each raise is undone by one clear of the same party, and
// programs are ended while any is raised. One runtime per process, so the
// request is process-wide.
#include <atomic>
#include <cstdint>

namespace velmora {

namespace vm_detail {
inline std::atomic<uint32_t> program_interrupts{0};
}  // namespace vm_detail

void RaiseProgramInterrupt();
void ClearProgramInterrupt();

inline bool ProgramInterruptRaised() {
  return vm_detail::program_interrupts.load(std::memory_order_relaxed) != 0;
}

}  // namespace velmora
