#include "supervisor/application_hand_over.h"

#include <cstdio>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/handle_heap.h"
#include "foundation/io_driver_table.h"
#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "services/network_services.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle.h"
#include "supervisor/retain_store.h"
#include "supervisor/runtime_state.h"
#include "vm/block_registry.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"
#include "vm/running_timers.h"

namespace velmora {
namespace {

// The kept blocks, locked for their VMDB and code while the caller works on
// them; each Lock is matched by an Unlock.
struct LockedKept {
  explicit LockedKept(KeptApplication* kept)
      : kept_(kept),
        code_(LockCodeBuffer(&kept->code) == 0 ? kept->code.published : nullptr),
        vmdb_(LockCodeBuffer(&kept->data) == 0 ? reinterpret_cast<Vmdb*>(kept->data.published) : nullptr) {}
  ~LockedKept() {
    if (code_ != nullptr) UnlockCodeBuffer(&kept_->code);
    if (vmdb_ != nullptr) UnlockCodeBuffer(&kept_->data);
  }
  LockedKept(const LockedKept&) = delete;
  LockedKept& operator=(const LockedKept&) = delete;
  const uint8_t* code() const { return code_; }
  Vmdb* vmdb() const { return vmdb_; }

 private:
  KeptApplication* kept_;
  const uint8_t* code_;
  Vmdb* vmdb_;
};

// A buffer's block moves whole, with its kind (which says how it is freed):
// whoever held it before holds an empty buffer of that kind.
void MoveBuffer(CodeBuffer* from, CodeBuffer* to) {
  *to = *from;
  *from = CodeBuffer{};
  from->kind = to->kind;
}

// However often it was locked.
void UnlockWhole(CodeBuffer* buffer) {
  for (uint32_t locks = buffer->lock_count; locks != 0 && (buffer->flags & kCodeBufferLocked) != 0; --locks) {
    UnlockCodeBuffer(buffer);
  }
}

// The block manager's buffers, unlocked, hold what the supervisor's pointers
// named; the pointers are cleared first so that no reader finds them.
void TakeBlocksFromSupervisor(KeptApplication* kept) {
  RuntimeState& rt = Runtime();
  BlockManager& blocks = SupervisorBlocks();
  rt.vmdb.store(nullptr);
  rt.code.store(nullptr);
  rt.code_size.store(0);
  UnlockWhole(&blocks.code);
  UnlockWhole(&blocks.data);
  MoveBuffer(&blocks.code, &kept->code);
  MoveBuffer(&blocks.data, &kept->data);
  kept->held = true;
}

void FreeKeptBlocks(KeptApplication* kept) {
  FreeCodeBuffer(&kept->code);
  FreeCodeBuffer(&kept->data);
  kept->held = false;
}

}  // namespace

bool PauseApplicationCycle() {
  RuntimeState& rt = Runtime();
  if (rt.vmdb.load() == nullptr || rt.app_run_state.load() != kAppRunning) return false;
  // A switch is asked like a stop, and gives up like one on a cycle that
  // does not come back: the runtime main thread must go on serving.
  return StopCycleThread(StopWait::kOrGiveUp);
}

void ContinueApplicationCycle() {
  if (Runtime().vmdb.load() != nullptr) StartCycleThread();
}

void KeepPausedApplication(KeptApplication* kept) {
  RuntimeState& rt = Runtime();
  Vmdb* vmdb = rt.vmdb.load();
  if (vmdb == nullptr || kept->held) return;
  // As a stop keeps the session for a warm start of this unit.
  if (DataBlockSave(&SupervisorBlocks()) != 0) TracePrint("Cannot save \"j8.hot\"\n");
  NetworkServices& net = Network();
  if (rt.event_server != nullptr) {
    char name[16];
    std::snprintf(name, sizeof name, "%.15s", GetVmdbStatus(vmdb) != nullptr ? GetVmdbStatus(vmdb)->app_name : "");
    net.PostAppStoppedEvent(rt.event_server, name);
    net.StopVariableEvents(vmdb, rt.event_server);
  }
  net.CloseModbusClients(vmdb);
  net.CloseBindingConnections(vmdb);
  StoreRetainedValues(vmdb, RetainName().c_str());
  IoDriversClose(vmdb);
  LibraryHookClose(vmdb);
  TakeBlocksFromSupervisor(kept);
  TracePrint("Application stopped\n\n");
}

bool ReopenKeptVmdb(const CodeImage& image, Vmdb* vmdb) {
  if (VmdbStatus* status = GetVmdbStatus(vmdb)) {
    status->error_count = 0;
    status->unresolved_count = 0;
    status->system_program_queued = 0;
    status->running_timer_count = 0;
    status->cycle_stamp = TickMs();
  }
  LoadProgramTable(image, vmdb);
  BindBlockInstances(image, vmdb, false);
  HotRestartBlockInstances(vmdb, vmdb->tables[kTableBlockInstances].used);
  ResetRunningTimers(vmdb);
  LibraryHookOpen(image, vmdb);
  // The driver area holds what the drivers had: laid again before use. A
  // reopen that fails has closed what it opened.
  if (IoDriversReopen(vmdb, image) != 0) return false;
  Network().OpenBindingConnections(vmdb);
  return true;
}

uint16_t ResumeKeptApplication(KeptApplication* kept) {
  if (!kept->held) return 1;
  BlockManager& blocks = SupervisorBlocks();
  // Nothing of the follower's is left here once it has ended without a
  // copy; whatever is, the kept application has the newer claim on this unit.
  for (CodeBuffer* buffer : {&blocks.code, &blocks.data}) {
    UnlockWhole(buffer);
    FreeCodeBuffer(buffer);
  }
  bool reopened = false;
  {
    const LockedKept locked(kept);
    if (locked.code() != nullptr && locked.vmdb() != nullptr) {
      const CodeImage image{locked.code(), kept->code.size};
      reopened = ReopenKeptVmdb(image, locked.vmdb());
      NetworkServices& net = Network();
      if (reopened && net.OpenModbusClients(locked.vmdb()) != 0) TracePrint("Cannot open MODBUS client connection");
      if (reopened && Runtime().event_server != nullptr &&
          net.ProducePublicVariables(image, locked.vmdb(), Runtime().event_server) != 0) {
        TracePrint("Cannot produce all public variables");
      }
    }
  }
  if (!reopened) {
    TracePrint("The kept application cannot run again: its I/O drivers do not open\n");
    GiveUpKeptApplication(kept);
    return 1;
  }
  MoveBuffer(&kept->code, &blocks.code);
  MoveBuffer(&kept->data, &blocks.data);
  kept->held = false;
  return TakeOverApplication();
}

void GiveUpKeptApplication(KeptApplication* kept) {
  if (!kept->held) return;
  {
    const LockedKept locked(kept);
    if (Vmdb* vmdb = locked.vmdb()) {
      BeforeReleaseHook(vmdb);
      ExitBlocks(vmdb);
      ReleaseAllHandles(vmdb);
      if (HandleHeap* heap = AppHeap(vmdb)) HandleHeapClear(heap);
      ReleaseAppHeap(vmdb);
    }
  }
  FreeKeptBlocks(kept);
}

}  // namespace velmora
