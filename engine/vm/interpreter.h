#pragma once
// The executor of application code: runs one program of the VMDB from its
// resume position until it ends, waits, stops at a breakpoint or faults.
//
// Code is executed from the code image. The check pass
// (program_check.h) must have accepted every program before it runs: the
// interpreter then trusts instruction boundaries, jump targets and the fixed
// operand numbers, and checks only what is known at run time (array element
// indexes, raw-area offsets, pointer-table entries, dynamic instances).
#include <cstdint>

namespace velmora {

struct Vmdb;
struct VmdbStatus;

// The standard-function dispatcher that VmdbAppInfo::dispatcher names:
// receives the function-number word of instruction 285; 0 = failed.
using StandardFunctionDispatcher = uint8_t (*)(Vmdb* vmdb, const uint16_t* number_word);

// 1: the run ended normally, go on with the next program; 0: it stopped at a
// breakpoint or halted, run no more programs this cycle. Program index 0 runs
// the queued system program from `code_start`.
//
// Programs of the attached code run in their threaded form (threaded_code.h);
// RunProgramReference runs them on the switch interpreter alone, the
// reference that the threaded form must match step for step.
uint8_t RunProgram(Vmdb* vmdb, VmdbStatus* status, const uint8_t* code_start, uint32_t spare,
                   uint16_t program_index);
uint8_t RunProgramReference(Vmdb* vmdb, VmdbStatus* status, const uint8_t* code_start, uint32_t spare,
                            uint16_t program_index);

// Forcing of variables through their LockFlags byte (the group bit).
void LockVariable(Vmdb* vmdb, uint16_t index, uint8_t group_bit);
void UnlockVariable(Vmdb* vmdb, uint16_t index, uint8_t group_bit);
void UnlockAllVariables(Vmdb* vmdb);

// Only while the code image asks for the SFC options; index 0 sets every entry.
void SetStepFlag(Vmdb* vmdb, uint16_t step, int16_t value);
void SetTransitionBreak(Vmdb* vmdb, uint16_t transition, int16_t value);

}  // namespace velmora
