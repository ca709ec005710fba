#include "redundancy/redundancy_layer.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "foundation/os_thread.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_query.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/redundancy_unit.h"
#include "redundancy/role_thread.h"
#include "redundancy/server_blocks.h"
#include "redundancy/supervisor_owner.h"
#include "redundancy/system_world.h"
#include "redundancy/unit_threads.h"
#include "services/network_services.h"
#include "supervisor/lifecycle.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_state.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

// The cycle end's wait for its data: the partner's acknowledgement, polled.
constexpr uint32_t kSendWaitPollMs = 10;

// The runtime mode the test switch asked for; the runtime main thread sets
// the mode to standard as it starts, and the layer's opening sets this one.
std::atomic<uint32_t> switched_on_mode{0};

// The runtime's one unit, from the layer's opening to its close.
struct Layer {
  SystemWorld world;
  SupervisorOwner owner;
  std::unique_ptr<RedundancyUnit> unit;
  std::unique_ptr<UnitThreads> threads;
};
Layer layer;
std::atomic<RedundancyUnit*> unit{nullptr};

RedundancyServer* Server() {
  RedundancyUnit* u = unit.load();
  return u != nullptr ? u->server : nullptr;
}

// A query "j8red:PASSIVE" held until the switch it asked for is taken or
// refused: the runtime main thread's own, which serves everything else
// meanwhile.
struct HeldQuery {
  CommServer* workbench = nullptr;
  int slot = 0;  // 0: none held
};
HeldQuery held_query;

void OpenLayer() {
  Runtime().runtime_mode = switched_on_mode.load();
  layer.unit = std::make_unique<RedundancyUnit>(Runtime().runtime_mode.load(), &layer.world, &layer.owner);
  layer.unit->Open(kAliveLinkConfig, RedundancyPortSettings().server);
  layer.threads = std::make_unique<UnitThreads>(layer.unit.get());
  unit = layer.unit.get();
}

// Every unit starts passive and becomes active only when it finds no active
// partner or loses it.
void StartLayer() {
  RedundancyUnit* u = unit.load();
  if (u == nullptr) return;
  layer.owner.Bind(u->server, &u->view, Runtime().event_server);
  layer.threads->Start();
}

void SendHeldAnswer(const char* text) {
  NetworkServices& net = Network();
  CommServer* workbench = held_query.workbench;
  const int slot = std::exchange(held_query.slot, 0);
  if (!net.CommServerRequestHeld(workbench, slot)) return;  // the connection went meanwhile
  const uint8_t* frame = net.CommServerRequestFrame(workbench, slot);
  uint8_t* out = net.CommServerSendBuffer(workbench, slot);
  if (frame != nullptr && out != nullptr) net.CommServerSend(workbench, slot, BuildRedundancyReply(frame, text, out));
  net.CommServerReleaseRequest(workbench, slot);
}

void AskSwitch() {
  if (RedundancyUnit* u = unit.load(); u != nullptr && u->role != nullptr) u->role->AskSwitchToPassive();
}

SwitchOutcome TakeOutcome() {
  RedundancyUnit* u = unit.load();
  return u != nullptr && u->role != nullptr ? u->role->TakeSwitchOutcome() : SwitchOutcome::kNone;
}

// Each turn of the runtime main thread: a switch the block or the operator
// raised goes to the role machine; a held query gets its answer once the
// switch is decided.
void MainTurn() {
  if (TakeSwitchRequest(Server())) AskSwitch();
  if (held_query.slot == 0) return;
  const SwitchOutcome outcome = TakeOutcome();
  if (outcome == SwitchOutcome::kTaken) SendHeldAnswer(kSwitchTaken);
  if (outcome == SwitchOutcome::kRefused || outcome == SwitchOutcome::kNone) SendHeldAnswer(kSwitchFailed);
}

const RoleView* View() {
  RedundancyUnit* u = unit.load();
  return u != nullptr ? &u->view : nullptr;
}

// A workbench request the supervisor does not serve: the redundancy query.
bool AnswerWorkbenchRequest(CommServer* workbench, int kind, int slot) {
  if (kind != kRedundancyQueryKind) return false;
  NetworkServices& net = Network();
  const std::string text = RedundancyQueryText(net.CommServerRequestFrame(workbench, slot), kCommBufferSize);
  if (text != kSwitchQuery) {
    RedundancyUnit* u = unit.load();
    return u != nullptr && AnswerRedundancyQuery(Server(), workbench, slot,
                                                 UnitForQuery{u->view.active.load(), UnitFollows(*u, TickMs())});
  }
  if (held_query.slot != 0) {
    // One switch at a time.
    uint8_t* out = net.CommServerSendBuffer(workbench, slot);
    const uint8_t* frame = net.CommServerRequestFrame(workbench, slot);
    if (out != nullptr && frame != nullptr) net.CommServerSend(workbench, slot, BuildRedundancyReply(frame, kSwitchFailed, out));
    return true;
  }
  net.CommServerHoldRequest(workbench, slot);
  held_query = HeldQuery{workbench, slot};
  AskSwitch();
  return true;
}

// The operator's switch goes the query's and the block's way: to the role
// machine, through the runtime main thread's turn; the dialog does not wait.
bool RequestSwitchToPassive() {
  const RoleView* view = View();
  RedundancyServer* s = Server();
  if (view == nullptr || !view->active.load() || !IsPartnerRunning(s)) return false;
  RaiseSwitchRequest(s);
  return true;
}

void CycleThreadStart(Vmdb* vmdb) {
  if (RedundancyUnit* u = unit.load()) u->cycle.ThreadStart(vmdb);
}

bool CycleStart(Vmdb* vmdb) {
  RedundancyUnit* u = unit.load();
  return u == nullptr || u->cycle.Start(vmdb, TickMs());
}

// The cycle's data went to the partner, or the send wait is over: its polls.
void CycleEnd() {
  RedundancyUnit* u = unit.load();
  if (u == nullptr) return;
  if (u->cycle.EndWaits()) {
    bool done = u->cycle.EndDone(TickMs());
    for (uint32_t waited = 0; !done && waited < kCycleSendWaitMs; waited += kSendWaitPollMs) {
      SleepMs(kSendWaitPollMs);
      done = u->cycle.EndDone(TickMs());
    }
    if (!done) u->cycle.EndTimedOut();
  }
  u->cycle.Ended(TickMs());
}

void CloseAlive() {
  if (layer.threads != nullptr) layer.threads->CloseAliveLink();
}

// The role thread ends before what it uses is freed; a takeover it made as
// the runtime began to end started an application after the runtime's own
// stop, which is stopped here, so that no cycle thread outlives the
// runtime's objects.
void CloseLayer() {
  if (layer.threads != nullptr) layer.threads->Stop();
  if (Runtime().vmdb.load() != nullptr) StopApplication();
  if (layer.unit != nullptr) CloseGateway(&layer.unit->client.gateway);
  unit = nullptr;
  layer.threads.reset();
  layer.unit.reset();
  held_query = HeldQuery{};
}

constexpr RedundancyLayer kLayer{
    &OpenLayer,
    &StartLayer,
    &MainTurn,
    [] { return IsSendingCode(Server()); },
    [] { NotifyCodeChanged(Server()); },
    [](BlockManager* blocks) { SetCodeSnapshot(Server(), blocks); },
    [] { ClearCodeSnapshot(Server()); },
    [](bool running) { SetServerAppRunning(Server(), running); },
    &CycleThreadStart,
    &CycleStart,
    &CycleEnd,
    &CloseAlive,
    &CloseLayer,
    [] {
      const RoleView* view = View();
      return view == nullptr || view->passive.load();
    },
    [] {
      RedundancyUnit* u = unit.load();
      return u != nullptr && UnitFollows(*u, TickMs());
    },
    &RequestSwitchToPassive,
    [] { return ActiveLinkNumber(Server()) != 0; },
    [] {
      RedundancyUnit* u = unit.load();
      return u != nullptr && u->serial.alive_state() == kAliveUp;
    },
    &AnswerWorkbenchRequest,
    [] {
      RedundancyUnit* u = unit.load();
      return u != nullptr && u->view.following.load() && GatewayServes(&u->client.gateway);
    },
    [](CommServer* workbench, const ReadyWait* ready) {
      RedundancyUnit* u = unit.load();
      return u != nullptr && GatewayPass(&u->client.gateway, workbench, ready);
    },
};

}  // namespace

void SwitchOnRedundancyLayer(uint32_t runtime_mode) {
  switched_on_mode = runtime_mode;
  Runtime().runtime_mode = runtime_mode;
  InstallRedundancyLayer(&kLayer);
  InstallRedundancyServerBlockLink();
}

}  // namespace velmora
