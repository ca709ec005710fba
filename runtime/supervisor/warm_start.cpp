#include "supervisor/warm_start.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/code_image.h"
#include "foundation/console_lines.h"
#include "foundation/engine_address.h"
#include "foundation/error_queue.h"
#include "foundation/io_driver_table.h"
#include "foundation/os_clock.h"
#include "foundation/symbol_table.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_build_hooks.h"
#include "services/network_services.h"
#include "supervisor/code_blocks.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_state.h"
#include "supervisor/saved_block.h"
#include "supervisor/start_refusal.h"
#include "supervisor/vmdb_lock.h"
#include "supervisor/warm_start_refusal.h"
#include "vm/block_registry.h"
#include "vm/online_change_check.h"
#include "vm/program_scheduler.h"
#include "vm/retain_layout.h"
#include "vm/running_timers.h"
#include "vm/threaded_code.h"

namespace velmora {
namespace {

// The six typed tables whose keep-from indexes the keep pass uses.
constexpr int kTypedTables[] = {kTable8Bit, kTable16Bit, kTable32Bit, kTable64Bit, kTableTime, kTableStringPointers};
constexpr int kTypedTableCount = sizeof kTypedTables / sizeof kTypedTables[0];

// For the trace of a caller whose answer's bound passed during it.
constexpr StopStage kStageApply{"the code's apply to the saved data and the open of its I/O drivers"};

// The retain file base name of the settings followed by ".ret".
struct RetainName {
  char text[kRetainBaseNameSize + 4];
  RetainName() {
    char base[kRetainBaseNameSize];
    GetRetainFileBaseName(base, sizeof base);
    std::snprintf(text, sizeof text, "%s.ret", base);
  }
};

CodeAddr OffsetIn(const CodeImage& image, const uint8_t* p) {
  return p != nullptr ? static_cast<CodeAddr>(p - image.data) : 0;
}

void AttachCode(const CodeImage& image, Vmdb* vmdb, VmdbAppInfo* info) {
  SetVmdbCode(vmdb, image.data, image.size);
  const VmdbBuildHooks& hooks = BuildHooks();
  info->dispatcher = hooks.dispatcher ? hooks.dispatcher() : 0;
  info->aux_table = OffsetIn(image, CodeAuxTable(image));
  info->extension_word1 = CodeExtensionWord1(image);
  // The table the application selected stays current until the VMDB is
  // rebuilt, as long as the new code has one of that number.
  uint32_t number = info->string_table_number;
  const uint8_t* table = number != 0 ? CodeStringTable(image, number) : nullptr;
  if (table == nullptr) table = CodeStringTable(image, number = 1);
  info->string_table_number = table != nullptr ? number : 0;
  info->string_table = OffsetIn(image, table);
}

// Initial values for the variables the new code adds: every loader runs with
// the keep-from indexes the tables had before the change.
uint16_t LoadNewInitialValues(const CodeImage& image, Vmdb* vmdb, const uint16_t (&before)[kTypedTableCount]) {
  uint16_t now[kTypedTableCount];
  for (int k = 0; k < kTypedTableCount; ++k) {
    now[k] = vmdb->tables[kTypedTables[k]].keep_from;
    vmdb->tables[kTypedTables[k]].keep_from = before[k];
  }
  uint16_t result = LoadInitial8Bit(image, vmdb, false);
  if (result == 0) result = LoadInitial16Bit(image, vmdb, false);
  if (result == 0) result = LoadInitial32Bit(image, vmdb, false);
  if (result == 0) result = LoadInitial64Bit(image, vmdb, false);
  if (result == 0) result = LoadInitialTime(image, vmdb, false);
  if (result == 0) result = LoadInitialStrings(image, vmdb, false);
  for (int k = 0; k < kTypedTableCount; ++k) vmdb->tables[kTypedTables[k]].keep_from = now[k];
  return result;
}

void ClearTable(Vmdb* vmdb, int table) {
  if (uint8_t* data = VmdbTableData(vmdb, table)) std::memset(data, 0, VmdbTableBytes(vmdb, table));
}

// Step 12: the tables that follow the code's sections, rebuilt on the new code.
uint16_t RebuildCodeTables(const CodeImage& image, Vmdb* vmdb, VmdbAppInfo* info, IoOpenFailure* failure) {
  uint16_t result = LibraryHookApplyChange(image, vmdb);
  if (result == 0) result = LoadInitialRaw(image, vmdb, info->raw_area_used);
  if (result == 0) {
    info->raw_area_used = CodeRawAreaUsed(image);
    result = RebindRetainLayout(image, vmdb);
  }
  // The pointer table's used count follows the new code, or the pointers it
  // adds would stay empty.
  if (result == 0) result = CheckCapacityPointers(image, &vmdb->tables[kTablePointers]);
  if (result == 0) result = LoadPointerTable(image, vmdb);
  if (result == 0) RefreshPointerSymbols(vmdb);
  if (result == 0) result = LoadProgramLists(image, vmdb);
  NetworkServices& net = Network();
  if (result == 0) {
    const uint8_t* modbus = CodeModbusMasterConfig(image);
    const uint32_t modbus_size = modbus != nullptr ? static_cast<uint32_t>(image.data + image.size - modbus) : 0;
    result = static_cast<uint16_t>(net.RebuildModbusConfig(vmdb, modbus, modbus_size));
  }
  if (result == 0) result = static_cast<uint16_t>(net.ResolveModbusVariables(vmdb));
  if (result == 0) {
    ClearTable(vmdb, kTableBindingConnections);
    ClearTable(vmdb, kTableBoundVariables);
    result = static_cast<uint16_t>(net.BuildBinding(image, vmdb));
  }
  if (result == 0) result = static_cast<uint16_t>(net.ResolveBoundVariables(vmdb));
  // The callers closed the drivers while the old code was still attached.
  if (result == 0) result = IoDriversOpen(vmdb, image, failure);
  return result;
}

void OpenApplicationServices(const CodeImage& image, Vmdb* vmdb, EventServer* event_server) {
  NetworkServices& net = Network();
  if (net.OpenModbusClients(vmdb) != 0) TracePrint("Cannot open MODBUS client connection");
  if (net.OpenBindingConnections(vmdb) != 0) TracePrint("Cannot open connections to external variables");
  if (event_server != nullptr && net.ProducePublicVariables(image, vmdb, event_server) != 0) {
    TracePrint("Cannot produce all public variables");
  }
}

void ReleaseApplicationBlocks(Vmdb* vmdb) {
  if (vmdb != nullptr) ReleaseAppHeap(vmdb);
  ReleaseDataBlock();
  ReleaseCodeBlock();
}

}  // namespace

uint16_t ApplyCodeKeepData(const CodeImage& image, Vmdb* vmdb, uint32_t stamp, IoOpenFailure* failure) {
  if (CheckCodeSignature(image) != kCodeSignatureOk || CheckCodeImage(image) != CodeImageFault::kNone) return 1;
  VmdbStatus* status = GetVmdbStatus(vmdb);
  VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  if (status == nullptr || info == nullptr) return kVmErrorChangeNoAppInfo;

  status->held_program = status->held_position = status->held_word3 = 0;
  std::memset(status->breakpoints, 0, sizeof status->breakpoints);
  status->flags = static_cast<uint16_t>(status->flags & ~kStatusBreakpoints);
  status->cycle_stamp = stamp;
  const uint16_t instances_in_use = vmdb->tables[kTableBlockInstances].used;

  if (info->marker != kAppInfoMarker) return kVmErrorChangeNoAppInfo;
  if (CodeHeaderWord(image, kCodeWordCompatibilityStamp) != status->compat_stamp) {
    PostEngineError(vmdb, kVmErrorCompatibilityStamp, 0, 0);
    return kVmErrorCompatibilityStamp;
  }
  uint16_t keep_before[kTypedTableCount];
  for (int k = 0; k < kTypedTableCount; ++k) keep_before[k] = vmdb->tables[kTypedTables[k]].keep_from;
  const uint32_t crc_before = status->image_crc;

  if (const uint16_t result = UpdateStatusFromCode(image, status); result != 0) return result;
  uint16_t result = CheckChangeKeysAndState(image, vmdb);
  if (result == 0 && !CheckOnlineChange(image, vmdb, false, &result)) return result;
  if (result == 0) result = CheckChangeResources(image, vmdb);
  if (result != 0) return result;

  AttachCode(image, vmdb, info);
  if ((result = LoadProgramTable(image, vmdb)) != 0) return result;
  KeepProgramStates(vmdb);
  if (status->image_crc != crc_before) ForgetResumePositions(vmdb);
  if ((status->options & kOptionOnlineChange) == 0 && (result = CreateAppHeap(image, vmdb, true)) != 0) {
    return result;
  }
  if ((result = CheckChangeCallDepth(image, vmdb)) != 0) return result;

  if (result == 0) result = LoadStringTable(image, vmdb);
  if (result == 0) result = RebuildSymbolTable(vmdb, image);
  if (result == 0) result = BindBlockClasses(image, vmdb);
  if (result == 0) result = BindBlockInstances(image, vmdb, false);
  if (result == 0) {
    HotRestartBlockInstances(vmdb, instances_in_use);
    result = BindCustomFunctions(image, vmdb);
  }
  if (result == 0) {
    ResetRunningTimers(vmdb);
    result = AfterBuildHook(image, vmdb);
  }
  if (result == 0) CheckOnlineChange(image, vmdb, true, &result);
  if (result == 0) result = LoadNewInitialValues(image, vmdb, keep_before);
  if (result == 0) result = RebuildCodeTables(image, vmdb, info, failure);
  // The threaded form of the new code, before its first cycle needs it.
  if (result == 0) TranslateAttachedCode(vmdb);
  return result;
}

uint16_t StartWarmApplication(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, const char* retain_name,
                              EventServer* event_server, bool paused, const char* start_name, uint32_t stamp,
                              std::string* refusal) {
  std::string unused;
  std::string& why = refusal != nullptr ? *refusal : unused;
  if (code == nullptr || vmdb == nullptr) {
    why = "no code or no saved data";
    return 1;
  }
  const CodeImage image{code, code_size};
  // The saved block is outside input: the state the interpreter follows is
  // rebuilt from the code, and a directory the code does not size is refused
  // (after the compatibility check, whose refusals say more).
  ForgetSavedExecutionState(vmdb);
  if (const uint16_t result = CheckCodeCompatible(image, vmdb); result != 0) {
    why = CompatibilityRefusal(result, image, vmdb);
    return result;
  }
  if (CheckSavedDirectory(image, vmdb) != 0) {
    why = "the tables of the saved data in \"j8.hot\" do not fit the code";
    return 1;
  }
  IoOpenFailure failure;
  if (const uint16_t result = ApplyCodeKeepData(image, vmdb, stamp, &failure); result != 0) {
    why = failure.answer != 0 ? DriverOpenRefusal(failure) : "the code does not apply to the saved data";
    return result;
  }
  SettleSavedValues(vmdb);
  CheckRetainFits(vmdb, retain_name);
  if (paused) SetProgramsPaused(vmdb, true);
  OpenApplicationServices(image, vmdb, event_server);
  if (event_server != nullptr) Network().PostAppStartedEvent(event_server, start_name != nullptr ? start_name : "");
  return 0;
}

namespace {

uint16_t WarmStartNow(const StartOptions& request) {
  RuntimeState& rt = Runtime();
  if (const char* why = ChangeRefusal()) {
    TraceStartRefused("Warm start", request.name, 1, why);
    return 1;
  }
  if (rt.vmdb.load() != nullptr) {
    TraceStartRefused("Warm start", request.name, 1, "an application is loaded");
    return 1;
  }
  if (std::string why; !ReloadCodeBlock(&why)) {
    TraceStartRefused("Warm start", request.name, 1, ("no valid code in \"j8.cod\": " + why).c_str());
    return 1;
  }
  // The code must pass what a cold start checks before it meets saved data.
  if (const uint16_t builds = CheckImageBuilds(RunningCode()); builds != 0) {
    TraceStartRefused("Warm start", request.name, builds, "the code does not build");
    ReleaseCodeBlock();
    return builds;
  }

  BlockManager& blocks = SupervisorBlocks();
  Vmdb* vmdb = nullptr;
  std::string why;
  const char* refusal = "no saved data in \"j8.hot\"";
  uint16_t status = DataBlockLoad(&blocks);
  if (status == 0) {
    vmdb = DataBlockLock(&blocks);
    if (vmdb == nullptr) status = 1;
  }
  if (status == 0) {
    rt.vmdb.store(vmdb);
    refusal = "the saved data in \"j8.hot\" is damaged";
    // The saved block lay elsewhere; a block whose directory does not fit it
    // is refused rather than trusted.
    if (!AssignVmdbAddresses(vmdb, VmdbSize(vmdb))) {
      status = 1;
      vmdb = nullptr;  // its directory places no table: nothing in it is released
    }
  }
  if (status == 0 && LifeCycleEndAsked()) {
    status = 1;
    refusal = LifeCycleRefusalText(LifeCycleRefusal::kEnding);
  }
  if (status == 0) {
    const RetainName retain_name;
    const CodeImage image = RunningCode();
    EnterStopStage(kStageApply);
    status = StartWarmApplication(image.data, image.size, vmdb, retain_name.text, rt.event_server,
                                  request.paused != 0, request.name, ClockTickMs(), &why);
    refusal = why.c_str();
  }
  if (status == 0 && LifeCycleEndAsked()) {
    EndUnrunApplication(vmdb);
    status = 1;
    refusal = LifeCycleRefusalText(LifeCycleRefusal::kEnding);
  }
  bool kept_from_running = false;  // its line names it
  if (status == 0) {
    kept_from_running = TraceUnresolvedStart("Warm start", request.name, vmdb);
    StartCycleThread();
    if (rt.app_run_state.load() != kAppRunning) {
      EndFailedApplication(vmdb);
      status = 1;
      refusal = "its cycle thread did not start";
    }
  }
  if (status != 0) {
    TraceStartRefused("Warm start", request.name, status, refusal);
    ReleaseApplicationBlocks(vmdb);
  } else if (!kept_from_running) {
    TraceStarted("Warm start");
  }
  return status;
}

}  // namespace

LifeCycleWork WarmStartWork(const StartOptions& request) { return StartWork("Warm start", request, &WarmStartNow); }

uint16_t WarmStartApp(const StartOptions& request) { return RunLifeCycle(WarmStartWork(request)); }

uint16_t ApplyHotRestart(const uint8_t* code, uint32_t code_size, Vmdb* vmdb, EventServer* event_server,
                         const char* start_name, uint32_t stamp) {
  if (code == nullptr || vmdb == nullptr) return 1;
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return 1;
  const CodeImage image{code, code_size};
  status->options |= kOptionOnlineChange;
  if (const uint16_t result = ApplyCodeKeepData(image, vmdb, stamp); result != 0) return result;
  status->options |= kOptionOnlineChange;
  OpenApplicationServices(image, vmdb, event_server);
  if (event_server != nullptr) Network().PostHotRestartEvent(event_server, start_name != nullptr ? start_name : "");
  return 0;
}

namespace {

uint16_t HotRestartNow(const StartOptions& request) {
  RuntimeState& rt = Runtime();
  if (const char* why = ChangeRefusal()) {
    TracePrint("Online change refused: %s\n", why);
    return 1;
  }
  Vmdb* vmdb = rt.vmdb.load();
  if (vmdb == nullptr) return 1;
  // A stop that gave up on its cycle left the application loaded, to be
  // stopped again: nothing changes it before.
  if (rt.app_run_state.load() != kAppRunning) {
    TracePrint("Online change refused: %s\n", LifeCycleRefusalText(LifeCycleRefusal::kStopping));
    return 1;
  }
  BlockManager& blocks = SupervisorBlocks();
  if (UpdateBlockLoad(&blocks) != 0) return 1;
  const uint8_t* update = UpdateBlockLock(&blocks);
  if (update == nullptr) {
    UpdateBlockFree(&blocks);
    return 1;
  }
  // Code a cold start would refuse never replaces the running code, nor
  // reaches "j8.cod" at the next stop.
  if (const uint16_t builds = CheckImageBuilds(CodeImage{update, blocks.update.size}); builds != 0) {
    TracePrint("Online change refused: the code does not build (%u)\n", builds);
    UpdateBlockUnlock(&blocks);
    UpdateBlockFree(&blocks);
    return builds;
  }
  if (!TakeVmdbLock()) {
    UpdateBlockUnlock(&blocks);
    UpdateBlockFree(&blocks);
    return 1;
  }
  uint16_t status = CheckCodeCompatible(CodeImage{update, blocks.update.size}, vmdb);
  UpdateBlockUnlock(&blocks);
  if (status != 0) {
    UpdateBlockFree(&blocks);
    ReleaseVmdbLock();
    return status;
  }

  // Drivers and connections hold places in the old code: they are closed
  // while it is still attached, before the swap frees it.
  NetworkServices& net = Network();
  net.CloseModbusClients(vmdb);
  net.CloseBindingConnections(vmdb);
  IoDriversClose(vmdb);

  rt.code.store(nullptr);
  rt.code_size.store(0);
  CodeBlockUnlock(&blocks);
  status = SwapInUpdateBlock(&blocks);
  const uint8_t* code = status == 0 ? CodeBlockLock(&blocks) : nullptr;
  if (code != nullptr) {
    rt.code_size.store(blocks.code.size);
    rt.code.store(code);
    status = ApplyHotRestart(code, blocks.code.size, vmdb, rt.event_server, request.name, ClockTickMs());
  } else {
    status = 1;
  }
  if (status != 0) {
    ConsolePrintf(ConsoleStream::kOutput, "BuilHot answered %u\n", status);
    // The application is gone. Its cycle thread ends before the lock is
    // given up, so no cycle runs on the half-changed block, and the next
    // start does not meet a second thread.
    StopCycleThread();
    ReleaseVmdbLock();
    // Once the new code is attached, the application ends as a stop ends it.
    if (code != nullptr && VmdbCodeBase(vmdb) == code) EndFailedApplication(vmdb);
    if (code == nullptr) {
      // Nothing was swapped: both code blocks go.
      if ((blocks.update.flags & kCodeBufferLoaded) != 0) UpdateBlockFree(&blocks);
      if (CodeBlockLock(&blocks) != nullptr) rt.code.store(blocks.code.published);
    }
    ReleaseApplicationBlocks(vmdb);
    CloseAllSerialPorts();
    return status;
  }
  ReleaseVmdbLock();
  TraceStarted("Hot start");
  return status;
}

}  // namespace

LifeCycleWork HotRestartWork(const StartOptions& request) {
  LifeCycleWork work = StartWork("Online change", request, &HotRestartNow);
  work.refused = [](LifeCycleRefusal why) { TracePrint("Online change refused: %s\n", LifeCycleRefusalText(why)); };
  return work;
}

uint16_t HotRestart(const StartOptions& request) { return RunLifeCycle(HotRestartWork(request)); }

}  // namespace velmora
