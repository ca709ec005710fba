#include "supervisor/application_hand_over.h"

#include <cstdio>
#include <initializer_list>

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
#include "supervisor/redundancy_hooks.h"
#include "supervisor/retain_store.h"
#include "supervisor/runtime_state.h"
#include "vm/block_registry.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"
#include "vm/running_timers.h"

namespace velmora {
namespace {

// The application's blocks, locked for its VMDB and code while the caller
// works on them; each Lock is matched by an Unlock.
struct LockedApplication {
  explicit LockedApplication(OwnedApplication* app)
      : app_(app),
        code_(LockCodeBuffer(&app->blocks.code) == 0 ? app->blocks.code.published : nullptr),
        vmdb_(LockCodeBuffer(&app->blocks.data) == 0 ? reinterpret_cast<Vmdb*>(app->blocks.data.published) : nullptr) {}
  ~LockedApplication() {
    if (code_ != nullptr) UnlockCodeBuffer(&app_->blocks.code);
    if (vmdb_ != nullptr) UnlockCodeBuffer(&app_->blocks.data);
  }
  LockedApplication(const LockedApplication&) = delete;
  LockedApplication& operator=(const LockedApplication&) = delete;
  const uint8_t* code() const { return code_; }
  Vmdb* vmdb() const { return vmdb_; }

 private:
  OwnedApplication* app_;
  const uint8_t* code_;
  Vmdb* vmdb_;
};

// However often it was locked.
void UnlockWhole(CodeBuffer* buffer) {
  for (uint32_t locks = buffer->lock_count; locks != 0 && (buffer->flags & kCodeBufferLocked) != 0; --locks) {
    UnlockCodeBuffer(buffer);
  }
}

// A buffer's block moves whole, with its kind (which says how it is freed):
// whoever held it before holds an empty buffer of that kind.
void MoveBuffer(CodeBuffer* from, CodeBuffer* to) {
  UnlockWhole(from);
  *to = *from;
  *from = CodeBuffer{};
  from->kind = to->kind;
}

// The supervisor's pointers are cleared first, so that no reader finds them.
void TakeBlocksFromSupervisor(KeptApplication* kept) {
  RuntimeState& rt = Runtime();
  BlockManager& blocks = SupervisorBlocks();
  rt.vmdb.store(nullptr);
  rt.code.store(nullptr);
  rt.code_size.store(0);
  MoveBuffer(&blocks.code, &kept->blocks.code);
  MoveBuffer(&blocks.data, &kept->blocks.data);
}

// An application that will not run goes with what is open of it: a copy's
// connections and published variables, the library hooks a reopen opened.
void DropApplication(std::unique_ptr<OwnedApplication> app) {
  {
    const LockedApplication locked(app.get());
    if (Vmdb* vmdb = locked.vmdb()) {
      NetworkServices& net = Network();
      if (Runtime().event_server != nullptr) net.StopVariableEvents(vmdb, Runtime().event_server);
      net.CloseModbusClients(vmdb);
      LibraryHookClose(vmdb);
    }
  }
  GiveUpKeptApplication(std::move(app));
}

// Made runnable with its own data, moved into the supervisor's block manager
// and started. `reopen_services`: its Modbus clients and published variables
// were closed (a kept application) and open again.
uint16_t RunOwnedApplication(std::unique_ptr<OwnedApplication> app, bool reopen_services, const char* cannot_run) {
  if (app == nullptr) return 1;
  // Never beside a running application: it would stand in its place.
  if (Runtime().vmdb.load() != nullptr) {
    TracePrint("An application runs already: the one kept or prepared goes\n");
    DropApplication(std::move(app));
    return 1;
  }
  BlockManager& blocks = SupervisorBlocks();
  // Whatever is left here, the application moving in has the newer claim.
  for (CodeBuffer* buffer : {&blocks.code, &blocks.data}) {
    UnlockWhole(buffer);
    FreeCodeBuffer(buffer);
  }
  bool reopened = false;
  {
    const LockedApplication locked(app.get());
    if (locked.code() != nullptr && locked.vmdb() != nullptr) {
      const CodeImage image{locked.code(), app->blocks.code.size};
      reopened = ReopenKeptVmdb(image, locked.vmdb());
      NetworkServices& net = Network();
      if (reopened && reopen_services) {
        if (net.OpenModbusClients(locked.vmdb()) != 0) TracePrint("Cannot open MODBUS client connection");
        if (Runtime().event_server != nullptr &&
            net.ProducePublicVariables(image, locked.vmdb(), Runtime().event_server) != 0) {
          TracePrint("Cannot produce all public variables");
        }
      }
    }
  }
  if (!reopened) {
    TracePrint("%s", cannot_run);
    DropApplication(std::move(app));
    return 1;
  }
  MoveBuffer(&app->blocks.code, &blocks.code);
  MoveBuffer(&app->blocks.data, &blocks.data);
  app.reset();
  return TakeOverApplication();
}

}  // namespace

OwnedApplication::OwnedApplication() { InitBlockManager(&blocks, 0); }

OwnedApplication::~OwnedApplication() {
  for (CodeBuffer* buffer : {&blocks.code, &blocks.data}) {
    UnlockWhole(buffer);
    FreeCodeBuffer(buffer);
  }
}

bool PauseApplicationCycle() {
  RuntimeState& rt = Runtime();
  if (rt.vmdb.load() == nullptr || rt.app_run_state.load() != kAppRunning) return false;
  // A switch is asked like a stop, and gives up like one on a cycle that
  // does not come back: the owner must go on with its requests. The layer
  // hears of the stopped cycle as of a stop's (its hand-over says the
  // application is kept, not stopped); a cycle that continues says it runs.
  if (!StopCycleThread(StopWait::kOrGiveUp)) return false;
  if (const RedundancyLayer* r = Redundancy()) r->app_running(false);
  return true;
}

void ContinueApplicationCycle() {
  if (Runtime().vmdb.load() != nullptr) StartCycleThread();
}

std::unique_ptr<KeptApplication> KeepPausedApplication() {
  RuntimeState& rt = Runtime();
  Vmdb* vmdb = rt.vmdb.load();
  if (vmdb == nullptr) return nullptr;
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
  auto kept = std::make_unique<KeptApplication>();
  TakeBlocksFromSupervisor(kept.get());
  TracePrint("Application stopped\n\n");
  return kept;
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

uint16_t ResumeKeptApplication(std::unique_ptr<KeptApplication> kept) {
  return RunOwnedApplication(std::move(kept), true, "The kept application cannot run again: its I/O drivers do not open\n");
}

uint16_t TakeOverPreparedCopy(std::unique_ptr<OwnedApplication> copy) {
  return RunOwnedApplication(std::move(copy), false, "The prepared copy cannot run: its I/O drivers do not open\n");
}

void GiveUpKeptApplication(std::unique_ptr<KeptApplication> kept) {
  if (kept == nullptr) return;
  {
    const LockedApplication locked(kept.get());
    if (Vmdb* vmdb = locked.vmdb()) {
      BeforeReleaseHook(vmdb);
      ExitBlocks(vmdb);
      ReleaseAllHandles(vmdb);
      if (HandleHeap* heap = AppHeap(vmdb)) HandleHeapClear(heap);
      ReleaseAppHeap(vmdb);
    }
  }
  kept.reset();
}

}  // namespace velmora
