/*
 * Starts, takes over and stops the application, as work handed to the life-cycle owner through
 * RunLifeCycle. A cold start loads the code, sizes and creates the data block, builds the
 * application in it and only then starts the cycle thread; when a step fails, the end of the same
 * function releases what was made. A stop first ends the cycle, then saves the data, closes the
 * services, runs the end program, stores the retained values, closes what the build opened, writes
 * changed code back and frees both blocks. Steps that may take long name their stage first, so a
 * stop that is given up can say where it hangs.
 */
#include "supervisor/lifecycle.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/code_image.h"
#include "foundation/handle_heap.h"
#include "foundation/io_driver_table.h"
#include "foundation/library_file.h"
#include "foundation/program_dir.h"
#include "foundation/serial_port.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "services/fb_extension.h"
#include "services/network_services.h"
#include "supervisor/code_blocks.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/program_deadline.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/retain_store.h"
#include "supervisor/runtime_state.h"
#include "supervisor/start_refusal.h"
#include "supervisor/stop_wait.h"
#include "supervisor/vmdb_lock.h"
#include "vm/block_registry.h"
#include "vm/fb_library_loader.h"
#include "vm/handle_table.h"

namespace velmora {
namespace {

// The manager owns the memory; the code and VMDB pointers in the runtime state point into its
// locked blocks and hold only until the matching unlock.
BlockManager block_manager;

// The steps of a stop, for the trace of a stop given up on one of them
// (lifecycle_owner.h).
constexpr StopStage kStageCycle{"the wait for the cycle to end", false};
constexpr StopStage kStageBuild{"the build of the application and the open of its I/O drivers"};
constexpr StopStage kStageSave{"the save of \"j8.hot\""};
constexpr StopStage kStageServices{"the end of the network services"};
constexpr StopStage kStageEndProgram{"the end program"};
constexpr StopStage kStageLastIo{"the last I/O exchange"};
constexpr StopStage kStageRetain{"the store of the retained values"};
constexpr StopStage kStageBlocksExit{"the blocks' exit"};
constexpr StopStage kStageDriversClose{"the I/O drivers' close"};
constexpr StopStage kStageLibraryClose{"the libraries' close hooks"};
constexpr StopStage kStageHandles{"the release of the handles"};
constexpr StopStage kStageWriteBack{"the write-back of \"j8.cod\""};
constexpr StopStage kStageRelease{"the release of the code and data blocks"};
constexpr StopStage kStageSerialPorts{"the close of the serial ports"};

const char* AppName(Vmdb* vmdb) {
  const VmdbStatus* s = GetVmdbStatus(vmdb);
  return s != nullptr ? s->app_name : "";
}

// A start's options as its request carries them to the owner: the name is
// copied, since the caller's (a workbench connection's buffer) does not wait.
struct OwnedStart {
  explicit OwnedStart(const StartOptions& request)
      : start_mode(request.start_mode), paused(request.paused), name(request.name != nullptr ? request.name : "") {}
  // The name in the view points into this object, so the view must not outlive it.
  StartOptions view() const { return StartOptions{start_mode, paused, name.c_str()}; }
  uint8_t start_mode;
  uint8_t paused;
  std::string name;
};

uint16_t ColdStartNow(const StartOptions& request);

}  // namespace

BlockManager& SupervisorBlocks() { return block_manager; }

void SetProgramsPaused(Vmdb* vmdb, bool paused) {
  VmdbStatus* s = GetVmdbStatus(vmdb);
  if (s == nullptr) return;
  if (paused) {
    s->flags = static_cast<uint16_t>(s->flags & ~kStatusRunning);
  } else {
    s->flags |= kStatusRunning;
  }
}

// Clears the shared pointer before the memory goes, so nobody can pick up a freed image. A second
// call finds null and frees nothing, but the redundancy layer is told each time.
void ReleaseCodeBlock() {
  RuntimeState& rt = Runtime();
  if (const RedundancyLayer* r = Redundancy()) r->code_released();
  if (rt.code.load() == nullptr) return;
  rt.code.store(nullptr);
  rt.code_size.store(0);
  CodeBlockUnlock(&block_manager);
  CodeBlockFree(&block_manager);
}

// Frees the memory only. What the build opened and the application's heap are reached through the
// VMDB, so they must be closed and released before this call.
void ReleaseDataBlock() {
  RuntimeState& rt = Runtime();
  if (rt.vmdb.load() == nullptr) return;
  OperatorView().Clear();
  rt.vmdb.store(nullptr);
  DataBlockUnlock(&block_manager);
  DataBlockFree(&block_manager);
}

bool ReloadCodeBlock(std::string* why) {
  RuntimeState& rt = Runtime();
  ReleaseCodeBlock();
  if (CodeBlockLoad(&block_manager, why) != 0) return false;
  uint8_t* code = CodeBlockLock(&block_manager);
  if (code == nullptr) {
    if (why != nullptr) *why = "its block cannot be locked";
    return false;
  }
  // The size goes in before the pointer, so whoever finds a code pointer finds its size as well.
  // ReleaseCodeBlock clears them in the opposite order.
  rt.code_size.store(block_manager.code.size);
  rt.code.store(code);
  if (const RedundancyLayer* r = Redundancy()) r->code_snapshot(&block_manager);
  return true;
}

uint16_t StartColdApplication(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, EventServer* event_server,
                              const StartOptions& request) {
  if (code == nullptr || vmdb == nullptr) return 1;
  const CodeImage image{code, code_size};
  if (const uint16_t built = BuildVmdb(image, vmdb, true, true); built != 0) return built;
  if (request.paused) SetProgramsPaused(vmdb, true);
  // A layout too large for the retain memory is reported (error 31) and the
  // start goes on; the back end keeps to the memory either way.
  const std::string retain_name = RetainName();
  CheckRetainFits(vmdb, retain_name.c_str());
  // Mode 0 keeps the values the build gave; any other mode puts the stored ones over them, so this
  // must come after the build.
  if (request.start_mode != 0) {
    LoadRetainedValues(vmdb, retain_name.c_str());
    GetVmdbStatus(vmdb)->options |= kOptionRetainLoaded;
  }
  NetworkServices& net = Network();
  // From here on a failure is only traced: the application starts without that connection, and the
  // function still gives 0.
  if (net.OpenModbusClients(vmdb) != 0) TracePrint("Cannot open MODBUS client connection");
  if (net.OpenBindingConnections(vmdb) != 0) TracePrint("Cannot open connections to external variables");
  if (event_server != nullptr) {
    if (net.ProducePublicVariables(image, vmdb, event_server) != 0) TracePrint("Cannot produce all public variables");
    net.PostAppStartedEvent(event_server, request.name != nullptr ? request.name : "");
  }
  return 0;
}

// Both callbacks share one copy of the options, which lives as long as either of them. `start` is
// kept as a bare pointer, so it must be a text that outlives the work, such as a literal.
LifeCycleWork StartWork(const char* start, const StartOptions& request,
                        uint16_t (*now)(const StartOptions& request)) {
  const auto owned = std::make_shared<const OwnedStart>(request);
  LifeCycleWork work;
  work.kind = LifeCycleKind::kStart;
  work.what = start;
  work.run = [owned, now] { return now(owned->view()); };
  work.refused = [owned, start](LifeCycleRefusal why) {
    TraceStartRefused(start, owned->name.c_str(), 1, LifeCycleRefusalText(why));
  };
  return work;
}

LifeCycleWork ColdStartWork(const StartOptions& request) { return StartWork("Cold start", request, &ColdStartNow); }

uint16_t ColdStart(const StartOptions& request) { return RunLifeCycle(ColdStartWork(request)); }

namespace {

uint16_t ColdStartNow(const StartOptions& request) {
  RuntimeState& rt = Runtime();
  if (const char* why = ChangeRefusal()) {
    TraceStartRefused("Cold start", request.name, 1, why);
    return 1;
  }
  if (rt.vmdb.load() != nullptr) {
    TraceStartRefused("Cold start", request.name, 1, "an application is loaded");
    return 1;
  }
  if (std::string why; !ReloadCodeBlock(&why)) {
    TraceStartRefused("Cold start", request.name, 1, ("no valid code in \"j8.cod\": " + why).c_str());
    return 1;
  }

  const CodeImage image = RunningCode();
  VmdbTable directory[kVmdbTableCount];
  uint16_t status = SizeVmdbDirectory(image, directory);
  // Set ahead of each step to the reason that holds if the step fails; the one trace at the end
  // then names the step that broke the chain.
  const char* refusal = "the code does not build";
  Vmdb* vmdb = nullptr;
  if (status == 0) {
    refusal = "no memory for its data";
    status = DataBlockCreate(&block_manager, ComputeVmdbSize(directory));
  }
  if (status == 0) {
    vmdb = DataBlockLock(&block_manager);
    if (vmdb == nullptr) status = 1;
  }
  if (status == 0) {
    // Stored before the next step that can fail: ReleaseDataBlock does nothing while this pointer
    // is null, so the clean-up below would otherwise leave the block allocated.
    rt.vmdb.store(vmdb);
    if (RetainHook hook = WarmStartHook()) hook(request.start_mode != 0 ? 1 : 0);
    std::memcpy(vmdb->tables, directory, sizeof directory);
    if (!AssignVmdbAddresses(vmdb, VmdbSize(vmdb))) status = 1;
  }
  if (status == 0 && LifeCycleEndAsked()) {
    status = 1;
    refusal = LifeCycleRefusalText(LifeCycleRefusal::kEnding);
  }
  if (status == 0) {
    refusal = "the application does not build (code or I/O drivers)";
    EnterStopStage(kStageBuild);
    status = StartColdApplication(image.data, image.size, vmdb, rt.event_server, request);
  }
  if (status == 0 && LifeCycleEndAsked()) {
    // By now drivers and connections are open, so the plain release below is not enough. When the
    // end is asked for before the build, there is nothing of the kind to close.
    EndUnrunApplication(vmdb);
    status = 1;
    refusal = LifeCycleRefusalText(LifeCycleRefusal::kEnding);
  }
  bool kept_from_running = false;  // its line names it
  if (status == 0) {
    // Traced before the thread starts, while no cycle can change the status yet. An unresolved
    // application still gets its thread, and the start counts as a success.
    kept_from_running = TraceUnresolvedStart("Cold start", request.name, vmdb);
    StartCycleThread();
    if (rt.app_run_state.load() != kAppRunning) {
      EndFailedApplication(vmdb);
      status = 1;
      refusal = "its cycle thread did not start";
    }
  }
  if (status != 0) {
    TraceStartRefused("Cold start", request.name, status, refusal);
    // Before the data block goes, because the heap is found through the VMDB.
    if (vmdb != nullptr) ReleaseAppHeap(vmdb);
    ReleaseDataBlock();
    ReleaseCodeBlock();
  } else if (!kept_from_running) {
    TraceStarted("Cold start");
  }
  return status;
}

uint16_t TakeOverNow() {
  RuntimeState& rt = Runtime();
  // Only the role thread's takeover, once it has left the passive state.
  if (UnitIsPassive()) return 1;
  if (rt.vmdb.load() != nullptr) return 1;
  // Nothing is loaded, sized or built here: the code and data must already be in the manager's
  // blocks, and the cycle goes on from the values they hold. If either cannot be locked, both are
  // freed.
  uint8_t* code = CodeBlockLock(&block_manager);
  Vmdb* vmdb = code != nullptr ? DataBlockLock(&block_manager) : nullptr;
  if (code == nullptr || vmdb == nullptr) {
    if (code != nullptr) CodeBlockUnlock(&block_manager);
    DataBlockFree(&block_manager);
    CodeBlockFree(&block_manager);
    return 1;
  }
  rt.code_size.store(block_manager.code.size);
  rt.code.store(code);
  rt.vmdb.store(vmdb);
  TracePrint("Hot restart after redundant partner failure.\n");
  StartCycleThread();
  if (rt.app_run_state.load() != kAppRunning) {
    EndFailedApplication(vmdb);
    ReleaseDataBlock();
    ReleaseCodeBlock();
    return 1;
  }
  return 0;
}

}  // namespace

uint16_t ColdStartStored() {
  // A passive unit runs no application of its own.
  if (const RedundancyLayer* r = Redundancy(); r != nullptr && r->standby_running()) return 1;
  return ColdStart(StartOptions{1, 0, "j8"});
}

uint16_t TakeOverApplication() {
  LifeCycleWork work;
  work.kind = LifeCycleKind::kTakeOver;
  work.what = "Takeover";
  work.run = &TakeOverNow;
  return RunLifeCycle(std::move(work));
}

namespace {

// The end program once, then the last I/O exchange.
void RunEndProgram(Vmdb* vmdb) {
  uint16_t end = 0;
  // Without an end program the last I/O exchange is left out too. Both use the stamp of the last
  // cycle and the timers are not advanced, so no time passes for the application.
  if (FindProgramList(vmdb, "@@E", &end) == 0) {
    const uint32_t stamp = GetVmdbStatus(vmdb)->cycle_stamp;
    {
      // The stop waits on its end program no longer than on a running cycle.
      EnterStopStage(kStageEndProgram);
      // The limit ends with this inner block, so it covers the end program but not the I/O
      // exchange after it.
      const ProgramDeadline deadline(kVmdbLockWaitMs, "the end program ran for 3000 ms without ending");
      RunProgramListOnce(vmdb, end, stamp, false);
    }
    EnterStopStage(kStageLastIo);
    IoCycle(vmdb, stamp);
  }
}

// What the build opened, closed: the blocks, the drivers, the library hooks
// and the handles.
void CloseBuiltApplication(Vmdb* vmdb) {
  EnterStopStage(kStageBlocksExit);
  ExitBlocks(vmdb);
  EnterStopStage(kStageDriversClose);
  IoDriversClose(vmdb);
  EnterStopStage(kStageLibraryClose);
  LibraryHookClose(vmdb);
  EnterStopStage(kStageHandles);
  ReleaseAllHandles(vmdb);
  if (HandleHeap* heap = AppHeap(vmdb)) HandleHeapClear(heap);
  // The heap is released last, once the blocks, drivers, hooks and handles are closed. The VMDB
  // itself stays for the caller to free.
  ReleaseAppHeap(vmdb);
}

void EndServices(Vmdb* vmdb, EventServer* event_server, const char* app_name) {
  EnterStopStage(kStageServices);
  NetworkServices& net = Network();
  if (event_server != nullptr) {
    net.PostAppStoppedEvent(event_server, app_name);
    net.StopVariableEvents(vmdb, event_server);
  }
  net.CloseModbusClients(vmdb);
  net.CloseBindingConnections(vmdb);
}

}  // namespace

void ShutdownApplication(Vmdb* vmdb) {
  // First, so that what the end program changes is among the retained values stored below; those
  // are stored before the blocks exit.
  RunEndProgram(vmdb);
  EnterStopStage(kStageRetain);
  BeforeReleaseHook(vmdb);
  StoreRetainedValues(vmdb, RetainName().c_str());
  CloseBuiltApplication(vmdb);
}

void StopApplicationServices(Vmdb* vmdb, EventServer* event_server, const char* app_name) {
  // The network goes first: when the end program runs, the Modbus client and binding connections
  // are already closed, and its results reach only the I/O drivers.
  EndServices(vmdb, event_server, app_name);
  ShutdownApplication(vmdb);
}

void EndFailedApplication(Vmdb* vmdb) {
  // Room for 15 characters and the terminator. The precision in the format also keeps the read to
  // 15 characters if the name in the VMDB has no terminator.
  char name[16];
  std::snprintf(name, sizeof name, "%.15s", AppName(vmdb));
  StopApplicationServices(vmdb, Runtime().event_server, name);
  CloseAllSerialPorts();
}

// For an application that was built but never ran a cycle: unlike EndFailedApplication it runs no
// end program and stores no retained values, so the values kept from the last session stay as they
// are. The caller frees the blocks.
void EndUnrunApplication(Vmdb* vmdb) {
  char name[16];
  std::snprintf(name, sizeof name, "%.15s", AppName(vmdb));
  EndServices(vmdb, Runtime().event_server, name);
  CloseBuiltApplication(vmdb);
  CloseAllSerialPorts();
}

namespace {

// The stop of a loaded application, on the life-cycle owner.
uint16_t StopLoadedApplication(StopWait wait) {
  RuntimeState& rt = Runtime();
  Vmdb* vmdb = rt.vmdb.load();
  if (vmdb == nullptr) return 1;
  EnterStopStage(kStageCycle);
  // When the wait gives up, the cycle thread may still be using the blocks, so nothing has been
  // saved, closed or freed at this point.
  if (!StopCycleThread(wait)) return 1;
  // A save that fails is reported, and the "j8.hot" of an earlier stop goes:
  // a warm start must never resume a session older than this one.
  EnterStopStage(kStageSave);
  // Saved after the last cycle has ended and before the end program runs, so "j8.hot" holds the
  // state between two cycles, without the end program's changes.
  bool saved = DataBlockSave(&block_manager) == 0;
  if (!saved) {
    TracePrint("Cannot save \"j8.hot\"\n");
    if (DiscardCodeFile(kCodeBufferData) != 0) TracePrint("Cannot remove the older \"j8.hot\"\n");
  }
  char name[16];
  std::snprintf(name, sizeof name, "%.15s", AppName(vmdb));
  StopApplicationServices(vmdb, rt.event_server, name);
  EnterStopStage(kStageWriteBack);
  if (CodeBlockSaveIfChanged(&block_manager) != 0) {
    TracePrint("Cannot write back \"j8.cod\"\n");
    saved = false;
  }
  EnterStopStage(kStageRelease);
  ReleaseDataBlock();
  ReleaseCodeBlock();
  EnterStopStage(kStageSerialPorts);
  CloseAllSerialPorts();
  TracePrint("Application stopped\n\n");
  // A 1 from here means that a save or write-back failed; the application is stopped and released
  // all the same.
  return saved ? 0 : 1;
}

// An operator's stop that is refused says why; the stops of terminate and of
// the redundancy layer find nothing to stop as a matter of course.
uint16_t StopNow(StopWait wait) {
  const bool operator_stop = wait == StopWait::kOrGiveUp;
  if (const RedundancyLayer* r = Redundancy()) {
    if (r->standby_running()) {
      if (operator_stop) TracePrint("Stop refused: %s\n", kPassiveUnitRefusal);
      return 1;
    }
    r->app_running(false);
  }
  if (operator_stop && Runtime().vmdb.load() == nullptr) {
    TracePrint("Stop refused: no application is loaded\n");
    return 1;
  }
  return StopLoadedApplication(wait);
}

void TraceStopRefused(LifeCycleRefusal why) {
  if (why == LifeCycleRefusal::kCycleOut) {
    TracePrint("Stop refused: the cycle has not come back from %s since the last stop gave up on it\n", CycleStage());
  } else {
    TracePrint("Stop refused: %s\n", LifeCycleRefusalText(why));
  }
}

// With a stage, the stop had begun and hangs in that step. Without one there is no step to name,
// and the trace gives the busy text instead.
void TraceStopUnanswered(const char* stage) {
  if (stage != nullptr) {
    TracePrint("Stop given up after %u ms: the stop has not come back from %s. It ends the application by itself "
               "once that returns\n",
               kStopGiveUpMs, stage);
  } else {
    TracePrint("Stop given up after %u ms: %s\n", kStopGiveUpMs, LifeCycleRefusalText(LifeCycleRefusal::kBusy));
  }
}

}  // namespace

LifeCycleWork StopWork() {
  LifeCycleWork work;
  work.kind = LifeCycleKind::kStop;
  work.what = "Stop";
  work.bound_ms = kStopGiveUpMs;
  work.run = [] { return StopNow(StopWait::kOrGiveUp); };
  work.refused = &TraceStopRefused;
  work.unanswered = &TraceStopUnanswered;
  return work;
}

uint16_t StopApplication(StopWait wait) {
  if (wait == StopWait::kOrGiveUp) return RunLifeCycle(StopWork());
  // Waits its turn behind a pending stop, whose steps may still use what
  // this one frees.
  LifeCycleWork work;
  work.kind = LifeCycleKind::kEnd;
  work.what = "Stop";
  work.run = [] { return StopNow(StopWait::kUntilEnded); };
  return RunLifeCycle(std::move(work));
}

void LoadRetainHooks() {
  const std::string path = ProgramPath("FB\\Fb_Hold.dll");
  // The library stays loaded for the life of the process.
  std::string why;
  void* library = OpenLibrary(path, &why);
  if (library == nullptr) {
    // Without the file there are no hooks; a refused file is said once: the
    // block libraries' load at start has said so when it refused it alike.
    if (why != "not found" && FbDllPassedOver("Fb_Hold.dll") != why) {
      TracePrint("Retain hooks: \"FB/Fb_Hold.dll\" in \"%s\": %s\n", ProgramDirectory().c_str(), why.c_str());
    }
    SetRetainHooks(nullptr, nullptr);
    return;
  }
  // dlsym gives null for an export the library does not have, and a null hook is not called, so
  // either one may be missing without the other.
  SetRetainHooks(reinterpret_cast<RetainHook>(dlsym(library, kFirstCycleExport)),
                 reinterpret_cast<RetainHook>(dlsym(library, kWarmStartExport)));
}

}  // namespace velmora
