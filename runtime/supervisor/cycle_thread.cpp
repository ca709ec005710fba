/*
 * Runs the application's cycles on one thread and ends that thread on request. The loop takes the
 * loaded VMDB from the shared runtime state, holds the VMDB lock while RunOneCycle does the
 * cycle's work, and sleeps to the next deadline without it. In a cycle the network variables and
 * the I/O exchange come before the programs. The steps test the status flags themselves, because
 * stopped, held and unresolved applications skip different ones. StartCycleThread sets the run
 * state before it creates the thread; StopCycleThread joins the thread before its caller may free
 * what the cycle used.
 */
#include "supervisor/cycle_thread.h"

#include <cstdint>
#include <cstring>

#include "foundation/elapsed_time.h"
#include "foundation/error_queue.h"
#include "foundation/handle_heap.h"
#include "foundation/io_driver_table.h"
#include "foundation/os_thread.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "services/network_services.h"
#include "vm/block_registry.h"
#include "vm/program_scheduler.h"
#include "vm/retain_layout.h"
#include "vm/running_timers.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_state.h"
#include "supervisor/stop_wait.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {
namespace {

constexpr uint32_t kIdleSleepMs = 100;

// Where the cycle thread is, for the trace of a stop that waits on it.
constexpr const char kStageLockWait[] = "the wait for the VMDB lock";
constexpr const char kStageFirstCycleHook[] = "the first-cycle hook";
constexpr const char kStageBinding[] = "the binding of network variables";
constexpr const char kStageIo[] = "the I/O exchange or the blocks' end-of-cycle work";
constexpr const char kStageModbus[] = "the Modbus client";
constexpr const char kStagePrograms[] = "its programs";
constexpr const char kStageEvents[] = "the signal recorder or the event server";
constexpr const char kStagePartner[] = "the exchange with the redundant partner";
constexpr const char kStageBetween[] = "the time between two cycles";
std::atomic<const char*> cycle_stage{kStageBetween};

void EnterStage(const char* stage) { cycle_stage.store(stage, std::memory_order_relaxed); }

std::atomic<RetainHook> first_cycle_hook{nullptr};
std::atomic<RetainHook> warm_start_hook{nullptr};
ThreadHandle cycle_thread_handle{};
// Stays true when a stop gives up, so the next StopCycleThread still joins the thread.
bool cycle_thread_started = false;

bool Stopped(const VmdbStatus* s) { return (s->flags & kStatusStopped) != 0; }
bool Unresolved(const VmdbStatus* s) { return (s->flags & kStatusUnresolved) != 0; }
// Held alone is not enough: without the skip option a held application goes on with its I/O
// exchange.
bool HeldWithIo(const VmdbStatus* s) {
  return (s->flags & kStatusHeld) != 0 && (s->options & kOptionSkipIoWhenHeld) != 0;
}

// An application that misses a block, a function or a driver never runs a program.
void MarkStopped(VmdbStatus* s) {
  s->flags = static_cast<uint16_t>((s->flags & ~kStatusRunning) | kStatusStopped);
}

void RunListAt(Vmdb* vmdb, uint16_t index, bool cyclic) {
  const auto* lists = VmdbTableAs<ProgramListEntry>(vmdb, kTableProgramLists);
  if (lists != nullptr && index < vmdb->tables[kTableProgramLists].capacity) {
    RunProgramList(vmdb, &lists[index], cyclic ? 1 : 0);
  }
}

// What the operator's display reads, from the status the cycle leaves.
void PublishForOperator(Vmdb* vmdb) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  if (s != nullptr) OperatorView().PublishCycle(s->cycle_count, (s->flags & (kStatusStopped | kStatusUnresolved)) != 0);
}

// The cycle's length on the cycle clock in whole microseconds, as the timing
// fields keep it.
uint32_t DurationUs(int64_t start_ns, int64_t end_ns) {
  // An end before the start counts as 0, parts of a microsecond are dropped (1,999 ns give 1), and
  // a duration beyond 32 bits, about 71 minutes, stays at the maximum instead of wrapping.
  const int64_t us = end_ns > start_ns ? (end_ns - start_ns) / 1000 : 0;
  return us < int64_t{UINT32_MAX} ? static_cast<uint32_t>(us) : UINT32_MAX;
}

uint32_t CycleThread(void*) {
  RuntimeState& rt = Runtime();
  CycleClock& clock = ActiveCycleClock();
  int64_t due = clock.NowNs();
  const RedundancyLayer* redundancy = Redundancy();
  if (redundancy != nullptr) redundancy->cycle_thread_start(rt.vmdb.load());
  while (rt.app_run_state.load() == kAppRunning) {
    Vmdb* vmdb = rt.vmdb.load();
    if (vmdb == nullptr) {
      SleepMs(kIdleSleepMs);
      // Without this, the idle time would count as a missed slot once a VMDB appears.
      due = clock.NowNs();
      continue;
    }
    // The duration includes the wait for the lock and the hook.
    const int64_t start = clock.NowNs();
    EnterStage(kStageLockWait);
    if (!TakeVmdbLockForCycle()) {  // 3000 ms already passed: skip this cycle
      // The schedule starts anew, so the time lost on the lock is not counted against the next
      // cycle.
      due = clock.NowNs();
      continue;
    }
    if (redundancy != nullptr && !redundancy->cycle_start(vmdb)) {
      // Held by the redundancy layer: no I/O and no programs until it lets
      // the cycle go; the cycle's period goes on.
      ReleaseVmdbLock();
      EnterStage(kStageBetween);
      const int64_t period = int64_t{GetVmdbStatus(vmdb)->timing.period_us} * 1000;
      due = NextCycleDeadline(due, clock.NowNs(), period);
      if (rt.app_run_state.load() == kAppRunning) clock.SleepUntilNs(due);
      continue;
    }
    EnterStage(kStageFirstCycleHook);
    if (RetainHook hook = first_cycle_hook.load()) hook(IsFirstCycle());
    // Taken once, after the wait for the lock, so the steps of the cycle work with the same time.
    const uint32_t stamp = TickMs();
    RunOneCycle(vmdb, stamp, rt.event_server);
    const int64_t end = clock.NowNs();
    const int64_t period = int64_t{GetVmdbStatus(vmdb)->timing.period_us} * 1000;
    // With a period of 10 ms, a cycle due at 100 ms that starts at 106 and ends at 112 lasted only
    // 6 ms, but it ended after 110 and counts as an overrun. Its next start is then at 120.
    RecordCycleTiming(vmdb, DurationUs(start, end), period != 0 && end > due + period);
    PublishForOperator(vmdb);
    ReleaseVmdbLock();
    // The wait for the partner's data exchange holds no lock: the data went
    // into the layer's own copy at the start of the cycle.
    EnterStage(kStagePartner);
    if (redundancy != nullptr) redundancy->cycle_end();
    EnterStage(kStageBetween);
    due = NextCycleDeadline(due, end, period);
    // A stop asked for during the cycle skips the sleep; one that comes after this test ends the
    // sleep through EndSleeps.
    if (rt.app_run_state.load() == kAppRunning) clock.SleepUntilNs(due);
  }
  EnterStage(kStageBetween);
  rt.app_run_state.store(kAppNoCycle);
  return 0;
}

}  // namespace

void SetRetainHooks(RetainHook first_cycle, RetainHook warm_start) {
  first_cycle_hook = first_cycle;
  warm_start_hook = warm_start;
}
RetainHook FirstCycleHook() { return first_cycle_hook; }
RetainHook WarmStartHook() { return warm_start_hook; }

void StartCycleThread() {
  RuntimeState& rt = Runtime();
  if (const VmdbStatus* s = GetVmdbStatus(rt.vmdb.load())) {
    OperatorView().Publish(s->app_name, s->cycle_count, (s->flags & (kStatusStopped | kStatusUnresolved)) != 0);
  }
  // Set before the thread exists, because CycleThread leaves its loop at once when it does not
  // find this state.
  rt.app_run_state.store(kAppRunning);
  // Takes back the EndSleeps of the last stop; otherwise sleeps would go on ending early and
  // cycles would start before their deadlines.
  ActiveCycleClock().AllowSleeps();
  cycle_thread_started = StartJoinableThread(&CycleThread, nullptr, kPriorityTimeCritical, &cycle_thread_handle);
  if (!cycle_thread_started) rt.app_run_state.store(kAppNoCycle);
  if (const RedundancyLayer* r = Redundancy(); r != nullptr && cycle_thread_started) r->app_running(true);
}

bool StopCycleThread(StopWait wait) {
  RuntimeState& rt = Runtime();
  // After a stop that gave up, the thread may have ended by itself since; then only the join is
  // left.
  if (rt.app_run_state.load() != kAppNoCycle) {
    // The request goes before EndSleeps, so that the thread, once woken, finds it and does not
    // begin another cycle.
    rt.app_run_state.store(kAppStopRequested);
    ActiveCycleClock().EndSleeps();
    if (!WaitForCycleThreadEnd(wait)) return false;
  }
  // The thread has left its loop; joining frees it before anything it used goes.
  if (cycle_thread_started) {
    JoinThread(cycle_thread_handle);
    cycle_thread_started = false;
  }
  return true;
}

const char* CycleStage() { return cycle_stage.load(std::memory_order_relaxed); }

bool RecordCycleTiming(Vmdb* vmdb, uint32_t duration_us, bool slot_missed) {
  VmdbStatus* s = GetVmdbStatus(vmdb);
  if (s == nullptr) return false;
  s->timing.last_us = duration_us;
  if (duration_us > s->timing.longest_us) s->timing.longest_us = duration_us;
  const uint32_t period = s->timing.period_us;
  const bool overran = period != 0 && (duration_us > period || slot_missed);
  if (overran) {
    ++s->overruns;
    PostEngineError(vmdb, kVmErrorCycleOverrun, 0, 0);
  }
  return overran;
}

uint32_t CycleWait(Vmdb* vmdb, uint32_t duration_us) {
  RecordCycleTiming(vmdb, duration_us, false);
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  if (s == nullptr || s->timing.period_us == 0) return 0;
  // With a period of 10,000, a duration of 23,000 leaves 7,000 to the third boundary, and one of
  // exactly 10,000 gives a whole period, not 0.
  return s->timing.period_us - duration_us % s->timing.period_us;
}

void BindingStep(Vmdb* vmdb, uint32_t stamp) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  // A held application still exchanges its network variables. The status is not tested for null
  // here; RunOneCycle has done so before it calls the steps.
  if (Stopped(s) || Unresolved(s)) return;
  Network().BindingCycle(vmdb, stamp);
}

int EndOfCycleHooks(Vmdb* vmdb) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  if (Stopped(s)) return 1;
  if (HeldWithIo(s)) return 0;
  if (Unresolved(s)) return 1;
  const int result = LibraryHookCycle(vmdb);
  RunBlockCycleHooks(vmdb);
  StoreRetainedValuesCycle(vmdb);
  return result;
}

int IoCycle(Vmdb* vmdb, uint32_t stamp) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  if (Stopped(s)) return 1;
  if (HeldWithIo(s)) return 0;
  // An unresolved application still gets its exchange; EndOfCycleHooks then refuses the rest and
  // gives 1.
  IoDriversExchange(vmdb, stamp);
  return EndOfCycleHooks(vmdb);
}

void ModbusMasterStep(Vmdb* vmdb, uint32_t stamp) {
  // The client goes on while the application is held or unresolved; ModbusDataStep is the step
  // that pauses then.
  if (Stopped(GetVmdbStatus(vmdb))) return;
  Network().ModbusMasterCycle(vmdb, stamp);
}

void ModbusDataStep(Vmdb* vmdb) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  if (Stopped(s) || HeldWithIo(s) || Unresolved(s)) return;
  Network().ExchangeModbusData(vmdb);
}

int FindProgramList(Vmdb* vmdb, const char* name, uint16_t* index) {
  if (index != nullptr) *index = 0;
  const auto* lists = VmdbTableAs<ProgramListEntry>(vmdb, kTableProgramLists);
  if (lists == nullptr || name == nullptr) return 1;
  const uint16_t count = vmdb->tables[kTableProgramLists].used;
  for (uint16_t i = 1; i < count && i < vmdb->tables[kTableProgramLists].capacity; ++i) {
    const auto* list_name = reinterpret_cast<const char*>(CodeAt(vmdb, lists[i].name, 1));
    // The bytes from the name to the end of the code. A name whose terminator is not among them is
    // passed over, so strcmp does not read past the code: with 100 bytes of code and a name at 96,
    // at most 3 characters fit.
    const uint32_t room = VmdbCodeSize(vmdb) - lists[i].name;
    if (list_name != nullptr && strnlen(list_name, room) < room && std::strcmp(list_name, name) == 0) {
      if (index != nullptr) *index = i;
      return 0;
    }
  }
  return 1;
}

int RunProgramListOnce(Vmdb* vmdb, uint16_t index, uint32_t stamp, bool advance_timers) {
  VmdbStatus* s = GetVmdbStatus(vmdb);
  if (s == nullptr || index >= vmdb->tables[kTableProgramLists].used) return 1;
  if (Stopped(s)) return 1;
  if (Unresolved(s)) {
    MarkStopped(s);
    return 1;
  }
  if (stamp != 0) s->cycle_stamp = stamp;
  if (advance_timers) AdvanceRunningTimers(vmdb);
  RunListAt(vmdb, index, false);
  return 0;
}

int RunVmCycle(Vmdb* vmdb, uint32_t stamp) {
  VmdbStatus* s = GetVmdbStatus(vmdb);
  if (Stopped(s)) return 1;
  // An unresolved application gets this far once: marked stopped here, it is left out by the
  // Stopped tests of the following cycles.
  if (Unresolved(s)) {
    MarkStopped(s);
    return 1;
  }
  const bool first = s->first_cycle_stamp == 0;
  if (!first) {
    // With 950 ms kept and 1,100 ms elapsed, the sum of 2,050 becomes 2 more seconds and 50 ms.
    // The first cycle has no earlier stamp and adds nothing.
    s->run_millis += ElapsedMsFromTo(s->cycle_stamp, stamp);
    if (s->run_millis > 999) {
      s->run_seconds += s->run_millis / 1000;
      s->run_millis %= 1000;
    }
  } else {
    s->first_cycle_stamp = stamp;
  }
  // Must follow the elapsed time above, which needs the previous cycle's stamp.
  s->cycle_stamp = stamp;
  AdvanceRunningTimers(vmdb);
  uint16_t begin = 0;
  // The begin program runs before the first cyclic run, and the cycle goes on the same when there
  // is none.
  if (first && FindProgramList(vmdb, "@@B", &begin) == 0) RunListAt(vmdb, begin, false);
  if (vmdb->tables[kTableProgramLists].used > 0) {
    RunListAt(vmdb, 0, true);
    RunQueuedProgram(vmdb);
  } else {
    RunAllPrograms(vmdb);
  }
  if (HandleHeap* heap = AppHeap(vmdb)) HandleHeapCollect(heap, 32);
  return 0;
}

void RunOneCycle(Vmdb* vmdb, uint32_t stamp, EventServer* event_server) {
  if (vmdb == nullptr || GetVmdbStatus(vmdb) == nullptr) return;
  EnterStage(kStageBinding);
  BindingStep(vmdb, stamp);
  EnterStage(kStageIo);
  IoCycle(vmdb, stamp);
  EnterStage(kStageModbus);
  ModbusMasterStep(vmdb, stamp);
  ModbusDataStep(vmdb);
  EnterStage(kStagePrograms);
  RunVmCycle(vmdb, stamp);
  EnterStage(kStageEvents);
  Network().SampleSignalRecorder(vmdb);
  if (event_server != nullptr) {
    Network().VariableEventsCycle(vmdb, event_server);
    Network().EventServerPoll(event_server, stamp);
  }
}

int IsFirstCycle() {
  Vmdb* vmdb = Runtime().vmdb.load();
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  return s != nullptr && s->cycle_count == 0 ? 1 : 0;
}

uint32_t ServeModbusSlaveRequest(Vmdb* vmdb, int kind, const uint8_t* request, uint32_t request_size,
                                 uint8_t* reply) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  // A held or unresolved application still answers; a stopped one, or a VMDB without a status, is
  // turned away here.
  if (s == nullptr || Stopped(s)) return 0;
  return Network().ServeModbusDefaultMap(vmdb, request, request_size, reply, kind == 17);
}

}  // namespace velmora
