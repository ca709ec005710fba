#pragma once
// Which programs run in a cycle and in which order, their run states across
// cycles, the breakpoint list and the saved call stacks of waiting programs.
#include <cstdint>

namespace velmora {

struct Vmdb;
struct ProgramListEntry;

// Program flags (ProgramEntry::flags).
enum : uint16_t {
  kProgramActive = 0x01,
  kProgramSuspended = 0x02,
  kProgramOnCallPath = 0x08,
  kProgramStarted = 0x10,
  kProgramStopRequested = 0x20,
};

// Breakpoint kinds.
enum : int16_t {
  kBreakpointFree = 0,
  kBreakpointStop = 1,
  kBreakpointOneShot = 2,
  kBreakpointTrace = 3,
};

void InitProgramStates(Vmdb* vmdb);
void KeepProgramStates(Vmdb* vmdb);
uint8_t RunAllPrograms(Vmdb* vmdb);
void RunProgramList(Vmdb* vmdb, const ProgramListEntry* list, uint8_t cyclic);
// The RunProgram result for the queued system program; 1 when none is queued.
uint8_t RunQueuedProgram(Vmdb* vmdb);
uint8_t CallProgram(Vmdb* vmdb, uint16_t program);
void SetBreakpoint(Vmdb* vmdb, int16_t program, int16_t position, int16_t kind);
uint8_t TestBreakpoint(Vmdb* vmdb, int16_t program, int16_t position, int16_t statement);
void SaveCallStack(Vmdb* vmdb, uint16_t program);
void RestoreCallStack(Vmdb* vmdb, uint16_t program);
uint8_t ProgramsBusy(Vmdb* vmdb);

}  // namespace velmora
