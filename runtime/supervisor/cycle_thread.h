#pragma once
// The cycle thread: once per cycle period it takes the VMDB lock, calls the
// first-cycle hook, runs one application cycle, records the cycle timing,
// releases the lock and sleeps to the next period boundary. The boundaries are
// absolute deadlines of the cycle clock (cycle_clock.h): waking late never
// moves the cycles that follow.
#include <cstdint>

#include "supervisor/vmdb_lock.h"

namespace velmora {

struct Vmdb;
struct EventServer;

void StartCycleThread();
// Asks the cycle thread to end and waits as `wait` says (stop_wait.h): a
// sleep to the next period ends at once, a cycle is waited for, programs that
// keep looping are ended. True once the thread has ended and is joined;
// false when the stop gave up (the thread ends by itself later, and the next
// call joins it).
bool StopCycleThread(StopWait wait = StopWait::kUntilEnded);
// Where the cycle thread is in its turn, in words for a trace ("the I/O
// exchange or the blocks' end-of-cycle work").
const char* CycleStage();

// Records the duration (microseconds, measured on the cycle clock) in the
// cycle timing. A cycle longer
// than the period, or one that ended past its period slot (it started late),
// is an overrun: the count grows and error 30 is posted. True for an overrun.
bool RecordCycleTiming(Vmdb* vmdb, uint32_t duration_us, bool slot_missed);
// Records the duration and answers the microseconds left to the next period
// boundary counted from the cycle's start.
uint32_t CycleWait(Vmdb* vmdb, uint32_t duration_us);

// One cycle of the application; the cycle thread holds the VMDB lock.
void RunOneCycle(Vmdb* vmdb, uint32_t stamp, EventServer* event_server) TSA_REQUIRES(vmdb_lock);
// 0 when the programs ran, 1 when the application is stopped.
int RunVmCycle(Vmdb* vmdb, uint32_t stamp);
int IoCycle(Vmdb* vmdb, uint32_t stamp);
int EndOfCycleHooks(Vmdb* vmdb);
void BindingStep(Vmdb* vmdb, uint32_t stamp);
void ModbusMasterStep(Vmdb* vmdb, uint32_t stamp);
void ModbusDataStep(Vmdb* vmdb);

// 0 and the list's index when a program list of that name exists among lists
// 1 to n-1 (exact, case-sensitive); otherwise 1 and index 0.
int FindProgramList(Vmdb* vmdb, const char* name, uint16_t* index);
int RunProgramListOnce(Vmdb* vmdb, uint16_t index, uint32_t stamp, bool advance_timers);
int IsFirstCycle();

// Under the VMDB lock held by the caller: the Modbus answer's length, 0 for none.
uint32_t ServeModbusSlaveRequest(Vmdb* vmdb, int kind, const uint8_t* request, uint32_t request_size,
                                 uint8_t* reply);

// The first-cycle and warm-start hooks of the retain block library (or null).
using RetainHook = int (*)(int flag);
void SetRetainHooks(RetainHook first_cycle, RetainHook warm_start);
RetainHook FirstCycleHook();
RetainHook WarmStartHook();

}  // namespace velmora
