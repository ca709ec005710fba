#include "supervisor/runtime_main.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "binding/binding_services.h"
#include "blocks/builtin_blocks.h"
#include "events/event_services.h"
#include "events/trace_events.h"
#include "foundation/console_lines.h"
#include "foundation/io_driver_table.h"
#include "foundation/os_thread.h"
#include "foundation/ready_wait.h"
#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_services.h"
#include "services/network_services.h"
#include "supervisor/code_blocks.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/pending_replies.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/retain_store.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_state.h"
#include "supervisor/vmdb_lock.h"
#include "supervisor/warm_start.h"
#include "sync/annotated_mutex.h"
#include "vm/block_registry.h"
#include "vm/engine_hooks.h"
#include "vm/fb_library_loader.h"
#include "workbench/comm_server.h"
#include "workbench/workbench_services.h"

namespace velmora {
namespace {

// The longest wait between turns: time-outs of the servers are checked at
// least this often.
constexpr uint32_t kMainLoopSleepMs = 10;

CommServer comm_server;
WorkbenchServices workbench_services;
// Further service sets chain behind the workbench set; the last one is installed.
ModbusServices modbus_services{workbench_services, &ServeModbusSlaveRequest};
EventServices event_services{modbus_services};
BindingServices binding_services{event_services};
std::atomic<uint16_t> event_server_port{kEventServerPort};
// The port the event server actually listens on, which the connection check
// reports; 0 while none is open.
std::atomic<uint16_t> open_event_port{0};
int kernel_start_result = 0;
Mutex main_thread_mutex;
ThreadHandle main_thread TSA_GUARDED_BY(main_thread_mutex){};
bool main_thread_started TSA_GUARDED_BY(main_thread_mutex) = false;
std::atomic<uint16_t> discovery_port{kDiscoveryPort};
// From the main thread's start until its first start is posted to the
// life-cycle owner (whose queue tells from then on), or it ends without one.
std::atomic<bool> runtime_starting{false};
// Ends the main thread's wait at once when the runtime is to terminate, or
// when the life-cycle owner has answered a request.
WakeUp main_wake;
// The workbench requests whose answers the life-cycle owner gives; the
// runtime main thread's own.
PendingReplies pending_replies;

// The event server is this thread's to serve while no cycle thread runs (a
// running one serves it), an application loaded or not: a stop that a driver
// holds up has ended the cycle thread long before it releases the VMDB. And
// while a cycle holds on past the VMDB lock's wait.
bool ServesEvents() {
  const RuntimeState& rt = Runtime();
  return rt.event_server != nullptr && (rt.app_run_state.load() == kAppNoCycle || CycleOverdue());
}

// Whether this thread has said since the last request that got through that
// requests on the application are refused while a stop is pending: once,
// not for every poll of a workbench.
bool stopping_refusal_traced = false;

void NoteRunningVmdb(const RunningVmdb& app) {
  if (app.held()) {
    stopping_refusal_traced = false;
  } else if (app.stopping() && !stopping_refusal_traced) {
    stopping_refusal_traced = true;
    TracePrint("Workbench requests on the application refused: %s\n", app.why());
  }
}

// Requests on the VMDB (extended requests, Modbus frames) that came while the
// life-cycle owner ran a start or an online change wait for it, held on their
// connections while everything else is served: they are served once it has
// ended, refused once the VMDB lock's wait has passed since they came. A stop
// releases the VMDB: what comes during one is refused at once. The runtime
// main thread's own.
struct DeferredRead {
  int kind = 0;  // 0: none
  int64_t until_ns = 0;
};
DeferredRead deferred_reads[kCommSlotCount];

// Serves a request on the VMDB; false, with nothing sent, when it is to wait
// for the request the owner runs.
bool ServeOnVmdb(int kind, int slot, bool may_wait) {
  NetworkServices& net = Network();
  const RunningVmdb app;
  if (!app.held() && app.busy() && may_wait) return false;
  NoteRunningVmdb(app);
  if (kind == kKindExtended) {
    if (app.held()) {
      ServeExtendedRequest(&comm_server, app.vmdb(), slot);
    } else {
      net.CommServerSendStatus(&comm_server, slot, 1);
    }
  } else if (app.held()) {
    net.AnswerModbusOnCommPort(&comm_server, app.vmdb(), kind, slot);
  }
  return true;
}

void DeferRead(int kind, int slot) {
  Network().CommServerHoldRequest(&comm_server, slot);
  deferred_reads[slot - 1] = DeferredRead{kind, ActiveCycleClock().NowNs() + int64_t{kVmdbLockWaitMs} * 1000000};
}

void ServeDeferredReads() {
  NetworkServices& net = Network();
  for (int i = 0; i < kCommSlotCount; ++i) {
    DeferredRead& read = deferred_reads[i];
    if (read.kind == 0) continue;
    const int slot = i + 1;
    if (!net.CommServerRequestHeld(&comm_server, slot)) {
      read = DeferredRead{};  // its connection went
      continue;
    }
    if (!ServeOnVmdb(read.kind, slot, ActiveCycleClock().NowNs() < read.until_ns)) continue;
    net.CommServerReleaseRequest(&comm_server, slot);
    read = DeferredRead{};
  }
}

// What the main thread serves in a turn, found by one wait on all its
// sockets at once rather than by trying each: the workbench server's, and the
// event server's when this thread serves it.
struct Turn {
  ReadyWait wait;
  bool anything = false;     // something was ready, or the thread was woken
  bool serve_events = false;
  bool events_due = false;   // the event server has clients: polled every turn
};

void WaitForWork(Turn* turn, uint32_t timeout_ms) {
  RuntimeState& rt = Runtime();
  NetworkServices& net = Network();
  net.CommServerWatch(&comm_server, &turn->wait);
  turn->serve_events = ServesEvents();
  if (turn->serve_events) turn->events_due = net.EventServerWatch(rt.event_server, &turn->wait);
  turn->wait.AddWakeUp(main_wake);
  turn->anything = turn->wait.Wait(timeout_ms);
}

// A port that cannot be opened is said on the console with the reason (the
// runtime goes on without it): an operator who finds the workbench or the
// event stream missing learns which port is held, and by what kind of fault.
// Each port opened is said too, one line each: the workbench port comes from
// "Config.bin", which has no checksum, so a damaged file shows here.
void OpenWorkbenchServer(uint16_t port, const char* serial_channel) {
  NetworkServices& net = Network();
  net.CommServerOpen(&comm_server, CommServerConfig{port, 0, serial_channel, discovery_port.load()}, nullptr);
  if (!net.CommServerListening(&comm_server)) {
    ConsolePrintf(ConsoleStream::kError, "ERROR: Cant open TCP port %u: %s\n", port,
                  net.CommServerListenFailure(&comm_server));
  } else {
    ConsolePrintf(ConsoleStream::kError, "Velmora: workbench and Modbus TCP on TCP port %u\n", port);
  }
  if (const uint16_t discovery = net.CommServerDiscoveryPort(&comm_server); discovery != 0) {
    ConsolePrintf(ConsoleStream::kError, "Velmora: workbench discovery on UDP port %u\n", discovery);
  }
}

// The event server, or none when it cannot be had; without it the runtime
// goes on, its traces and events dropped.
EventServer* OpenEventServer() {
  NetworkServices& net = Network();
  EventServerConfig events{};
  events.port = event_server_port.load();
  events.queue_sizes[0] = 1024;
  events.queue_sizes[1] = events.queue_sizes[2] = events.queue_sizes[3] = 32000;
  const uint32_t size = net.EventServerSize(&events);
  if (size == 0) return nullptr;
  auto* server = static_cast<EventServer*>(MemAlloc(size));
  if (server == nullptr) {
    ConsolePrintf(ConsoleStream::kError, "ERROR: Cant open event server port %u: out of memory\n", events.port);
    return nullptr;
  }
  if (net.EventServerOpen(server, &events) != 0) {
    // Read at once: the failed listen is this thread's last socket call.
    ConsolePrintf(ConsoleStream::kError, "ERROR: Cant open event server port %u: %s\n", events.port,
                  SocketErrorText(SocketLastError()));
    MemFree(server);
    return nullptr;
  }
  // The port the system chose when it was free to.
  ConsolePrintf(ConsoleStream::kError, "Velmora: event server on TCP port %u\n", net.EventServerPort(server));
  return server;
}

// The life-cycle request of a workbench start request (kinds 5 to 8).
LifeCycleWork StartRequestWork(int kind, const StartRequest& request) {
  const StartOptions options{static_cast<uint8_t>(request.start_mode ? 1 : 0),
                             static_cast<uint8_t>(request.paused ? 1 : 0), request.name};
  switch (kind) {
    case kKindStop:
      return StopWork();
    case kKindColdStart:
      return ColdStartWork(options);
    case kKindWarmStart:
      return WarmStartWork(options);
    default: {
      // A changed code goes to the partner, read on the owner where it changed.
      LifeCycleWork work = HotRestartWork(options);
      work.run = [change = std::move(work.run)] {
        const uint16_t status = change();
        if (const RedundancyLayer* r = Redundancy(); r != nullptr && status == 0) {
          r->code_snapshot(&SupervisorBlocks());
          r->code_changed();
        }
        return status;
      };
      return work;
    }
  }
}

// A download step as a request: its piece of the frame is copied, since the
// connection's buffer is free once the request is released.
LifeCycleWork DownloadWork(int kind, const DownloadRequest& request) {
  struct Copy {
    DownloadRequest request;
    std::vector<uint8_t> data;
    std::string name;
  };
  auto copy = std::make_shared<Copy>();
  copy->request = request;
  if (request.data != nullptr) copy->data.assign(request.data, request.data + request.data_size);
  copy->name = request.name != nullptr ? request.name : "";
  copy->request.data = copy->data.data();
  copy->request.name = copy->name.c_str();
  LifeCycleWork work;
  work.kind = LifeCycleKind::kStart;
  work.what = "Download";
  work.run = [copy, kind] { return HandleDownloadRequest(kind, copy->request); };
  work.refused = [](LifeCycleRefusal why) { TracePrint("Download refused: %s\n", LifeCycleRefusalText(why)); };
  return work;
}

}  // namespace

CommServer* WorkbenchServer() { return &comm_server; }

void SetDiscoveryPort(uint16_t port) { discovery_port.store(port); }
void SetEventServerPort(uint16_t port) { event_server_port.store(port); }

int KernelInit() {
  InstallBuiltinBlocks();
  IoDriversInit();
  const int loaded = LoadFbDlls();
  RegisterFbDllBlocks();
  InstallEngineBuildHooks();
  return loaded;
}

void KernelExit(int) {
  ClearFbDllBlocks();
  UnloadFbDlls();
  IoDriversUnload();
  InstallBlockLibrary(nullptr);
}

void RuntimeInit(uint16_t port, const char* serial_channel) {
  RuntimeState& rt = Runtime();
  kernel_start_result = KernelInit();
  std::memset(&comm_server, 0, sizeof comm_server);
  rt.vmdb.store(nullptr);
  rt.code.store(nullptr);
  rt.app_run_state.store(kAppNoCycle);
  InitBlockManager(&SupervisorBlocks(), 0);

  InstallNetworkServices(&binding_services);
  SetLifeCycleAnswerWake(&main_wake);
  SetActiveWorkbenchPort(port);
  OpenWorkbenchServer(port, serial_channel);
  rt.event_server = OpenEventServer();
  open_event_port.store(Network().EventServerPort(rt.event_server));
  if (rt.event_server != nullptr) AttachTraceEvents(rt.event_server);
  LoadRetainHooks();
  InstallRetainStore();
  if (const RedundancyLayer* r = Redundancy()) r->open();
}

void StartAfterInit() {
  const RedundancyLayer* r = Redundancy();
  // A redundant unit starts passive and becomes active only when it finds no
  // active partner or loses it.
  if (r != nullptr) {
    r->start();
  } else {
    // Posted, not waited for: the workbench is served while the drivers open.
    const LifeCycleCall start(ColdStartWork(StartOptions{1, 0, "j8"}));
  }
}

void RuntimeExit() {
  RuntimeState& rt = Runtime();
  const RedundancyLayer* r = Redundancy();
  if (r != nullptr) r->close_alive();
  // The requests still pending get no answer now; their work runs in turn.
  pending_replies.Clear();
  for (DeferredRead& read : deferred_reads) read = DeferredRead{};
  // The end's stop waits its turn behind a pending stop: the servers, the
  // blocks and the drivers a pending stop may still use close after it. One
  // that never comes back is the terminate limit's to end (main program).
  StopApplication();
  if (r != nullptr) r->close();
  DetachTraceEvents();
  open_event_port.store(0);
  if (rt.event_server != nullptr) {
    Network().EventServerClose(rt.event_server);
    MemFree(rt.event_server);
    rt.event_server = nullptr;
  }
  Network().CommServerClose(&comm_server);
  ReleaseBlockManager(&SupervisorBlocks());
  KernelExit(kernel_start_result);
  InstallNetworkServices(nullptr);
}

uint16_t HandleDownloadRequest(int kind, const DownloadRequest& request) {
  BlockManager& blocks = SupervisorBlocks();
  // A piece that does not carry exactly the bytes its length declares is a
  // broken transfer: refused before anything of it is stored.
  if (kind == kKindDownloadData && request.length != request.data_size) return 1;
  switch (request.block_type) {
    case 1: {
      // The code block is the life cycle's: a stop releases it, the end of
      // the download starts it. On the owner, or posted to it.
      if (!OnLifeCycleOwner()) return RunLifeCycle(DownloadWork(kind, request));
      uint16_t status = CodeDownloadStep(&blocks, static_cast<uint8_t>(kind), request.data, request.data_size);
      // The end of a code download starts the new application.
      if (status == 0 && kind == 4) {
        status = ColdStart(StartOptions{1, 0, request.name});
        if (const RedundancyLayer* r = Redundancy()) r->code_changed();
      }
      return status;
    }
    case 3:
      // The update block is the online change's.
      if (!OnLifeCycleOwner()) return RunLifeCycle(DownloadWork(kind, request));
      return UpdateDownloadStep(&blocks, static_cast<uint8_t>(kind), request.data, request.data_size);
    default:
      return 1;
  }
}

void ServeExtendedRequest(CommServer* server, Vmdb* vmdb, int slot) {
  NetworkServices& net = Network();
  const uint8_t* request = net.CommServerExtendedRequest(server, slot);
  uint8_t* reply = net.CommServerExtendedReply(server, slot);
  if (request != nullptr && reply != nullptr) {
    // The connection check names the event port actually open, which differs
    // from the usual one when the runtime was given another.
    net.CommServerSendDataReply(server, slot, net.ExecuteExtendedRequest(vmdb, request, reply, open_event_port.load()));
  } else {
    net.CommServerSendStatus(server, slot, 1);
  }
}

bool ServeWorkbench(const ReadyWait* ready) {
  NetworkServices& net = Network();
  const RedundancyLayer* redundancy = Redundancy();
  pending_replies.Answer(&comm_server);
  if (redundancy != nullptr && redundancy->gateway_serves()) return redundancy->gateway_pass(&comm_server, ready);
  net.CommServerPoll(&comm_server, ready);
  ServeDeferredReads();
  int slot = 0;
  bool served = false;
  for (int kind = net.CommServerNextRequest(&comm_server, &slot); kind != 0;
       kind = net.CommServerNextRequest(&comm_server, &slot)) {
    served = true;
    switch (kind) {
      case 1:
      case 16:
      case 17:
        if (!ServeOnVmdb(kind, slot, true)) {
          DeferRead(kind, slot);
          continue;
        }
        break;
      case 2:
      case 3:
      case 4: {
        DownloadRequest request{};
        // The code must not change under a transfer to the partner, and a
        // passive unit takes no application of its own.
        const bool passive = UnitIsPassive();
        if (passive && kind != kKindDownloadData) TracePrint("Download refused: %s\n", kPassiveUnitRefusal);
        const bool held = passive || (redundancy != nullptr && redundancy->sending_code());
        if (!held && net.ParseDownloadRequest(&comm_server, slot, &request)) {
          // Answered when the owner has stored it; the rest is served meanwhile.
          pending_replies.Post(&comm_server, slot, DownloadWork(kind, request));
          continue;
        }
        net.CommServerSendStatus(&comm_server, slot, 1);
        break;
      }
      case 5:
      case 6:
      case 7:
      case 8: {
        StartRequest request{};
        const bool held = (kind == 6 || kind == 8) && redundancy != nullptr && redundancy->sending_code();
        if (!held && net.ParseStartRequest(&comm_server, slot, &request)) {
          pending_replies.Post(&comm_server, slot, StartRequestWork(kind, request));
          continue;
        }
        net.CommServerSendStatus(&comm_server, slot, 1);
        break;
      }
      default:
        if (redundancy == nullptr || !redundancy->workbench_request(&comm_server, kind, slot)) {
          net.CommServerSendStatus(&comm_server, slot, 1);
        } else if (net.CommServerRequestHeld(&comm_server, slot)) {
          continue;  // the layer answers it later
        }
        break;
    }
    net.CommServerReleaseRequest(&comm_server, slot);
  }
  return served;
}

bool IsTerminateRequested() { return (Runtime().terminate_flag.load() & 0xFF) != 0; }

bool IsRuntimeStarting() { return runtime_starting.load(); }

uint32_t RuntimeMainThread(void*) {
  RuntimeState& rt = Runtime();
  rt.runtime_mode = 0;
  LoadRuntimeConfig();
  SetRetainNameChangedFlag(1);
  SetPortChangedFlag(1);
  SetLanChangedFlag(1);
  // Once an end is asked for, nothing more opens and no start begins (the
  // owner refuses the starts that would begin after it).
  if (IsTerminateRequested()) {
    runtime_starting = false;
    return 0;
  }
  RuntimeInit(CurrentRuntimeConfig().workbench_port, nullptr);
  if (!IsTerminateRequested()) StartAfterInit();
  runtime_starting = false;
  while (!IsTerminateRequested()) {
    if (const RedundancyLayer* r = Redundancy()) r->main_turn();
    // In place of a fixed sleep: a request that arrives is served at once, and
    // an idle turn makes this one system call. One pass a turn: a request that
    // comes while it serves ends the next turn's wait at once, so a client
    // that asks again as soon as it has its reply costs one wait per request.
    Turn turn;
    WaitForWork(&turn, kMainLoopSleepMs);
    ServeWorkbench(&turn.wait);
    // While an application runs, the cycle thread serves the event server.
    if (turn.serve_events && (turn.events_due || turn.anything) && ServesEvents()) {
      Network().EventServerPoll(rt.event_server, TickMs());
    }
  }
  RuntimeExit();
  return 0;
}

bool StartRuntimeMainThread() {
  MutexLock lock(main_thread_mutex);
  if (main_thread_started) return true;
  runtime_starting = true;
  main_thread_started = StartJoinableThread(&RuntimeMainThread, nullptr, kPriorityNormal, &main_thread);
  if (!main_thread_started) runtime_starting = false;
  return main_thread_started;
}

void RequestRuntimeTerminate() {
  Runtime().terminate_flag.store(1);
  main_wake.Signal();
  MutexLock lock(main_thread_mutex);
  // An end asked before the thread started stays asked: the thread that
  // starts after it ends at once, having opened nothing.
  if (main_thread_started) {
    JoinThread(main_thread);
    main_thread_started = false;
    // The runtime has ended; a new start (in one process, only tests do
    // that) begins with the flag clear.
    Runtime().terminate_flag.store(0);
  }
}

void StartStoredApplication() {
  if (Runtime().app_run_state.load() == kAppRunning) return;
  ColdStartStored();
}

void StopRunningApplication() {
  // An application whose stop gave up stays loaded, with or without its
  // cycle thread: Stop finishes it.
  const RuntimeState& rt = Runtime();
  if (rt.app_run_state.load() != kAppNoCycle || rt.vmdb.load() != nullptr) StopApplication(StopWait::kOrGiveUp);
}

int GetRuntimeState() {
  const bool running = Runtime().app_run_state.load() == kAppRunning;
  const RedundancyLayer* r = Redundancy();
  const uint32_t mode = Runtime().runtime_mode;
  if (r == nullptr || (mode != 1 && mode != 2)) return running ? kRuntimeRunning : kRuntimeIdle;
  if (r->standby_running()) return r->following() ? kRuntimePassiveFollowing : kRuntimePassive;
  return running ? kRuntimeActiveRunning : kRuntimeActiveIdle;
}

uint32_t GetRuntimeMode() { return Runtime().runtime_mode; }

// The operator's display reads what the life cycle and the cycle thread
// published, so that it never waits behind a stop.
void GetApplicationName(char* buffer, size_t size) { OperatorView().Name(buffer, size); }

uint32_t GetApplicationCycles() { return OperatorView().Cycles(); }

bool IsApplicationStopped() { return OperatorView().Stopped(); }

uint32_t GetApplicationChanges() { return OperatorView().Changes(); }

}  // namespace velmora
