#include "redundancy/redundancy_layer.h"

#include <atomic>
#include <string>
#include <utility>

#include "foundation/elapsed_time.h"
#include "foundation/engine_address.h"
#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_query.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_thread.h"
#include "redundancy/serial_alive_link.h"
#include "redundancy/server_blocks.h"
#include "services/network_services.h"
#include "supervisor/lifecycle.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_state.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

// The runtime mode the test switch asked for; the runtime main thread sets
// the mode to standard as it starts, and the layer's opening sets this one.
std::atomic<uint32_t> switched_on_mode{0};
std::atomic<RedundancyServer*> server{nullptr};
std::atomic<RedundancyClient*> client{nullptr};

// A query "j8red:PASSIVE" held until the switch it asked for is taken or
// refused: the runtime main thread's own, which serves everything else
// meanwhile.
struct HeldQuery {
  CommServer* workbench = nullptr;
  int slot = 0;  // 0: none held
};
HeldQuery held_query;

// The cycle thread's own: when the last cycle began. A cycle that begins
// after longer than a pause has the unit held up: no outputs until the role
// machine has asked the partner whether it took over meanwhile.
std::atomic<bool> cycle_began{false};
std::atomic<uint32_t> cycle_began_at{0};

void OpenLayer() {
  Runtime().runtime_mode = switched_on_mode.load();
  if (!OpenAliveLink(kAliveLinkConfig)) RedundancyTrace("ERROR: Cant open Alive link");
  server = OpenRedundancyServer(1, RedundancyPortSettings().server);
  if (server.load() == nullptr) RedundancyTrace("ERROR: Cant open TCP port for redundancy server");
  client = CreateRedundancyClient();
  if (client.load() == nullptr) RedundancyTrace("ERROR: Cant initialize redundancy client");
}

// Every unit starts passive and becomes active only when it finds no active
// partner or loses it.
void StartLayer() {
  StartRoleThread(Runtime().runtime_mode.load(), server.load(), client.load(), Runtime().event_server);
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

// Each turn of the runtime main thread: a switch the block or the operator
// raised goes to the role machine; a held query gets its answer once the
// switch is decided.
void MainTurn() {
  if (TakeSwitchRequest(server.load())) AskSwitchToPassive();
  if (held_query.slot == 0) return;
  const SwitchOutcome outcome = TakeSwitchOutcome();
  if (outcome == SwitchOutcome::kTaken) SendHeldAnswer(kSwitchTaken);
  if (outcome == SwitchOutcome::kRefused || outcome == SwitchOutcome::kNone) SendHeldAnswer(kSwitchFailed);
}

// A workbench request the supervisor does not serve: the redundancy query.
bool AnswerWorkbenchRequest(CommServer* workbench, int kind, int slot) {
  if (kind != kRedundancyQueryKind) return false;
  NetworkServices& net = Network();
  const std::string text = RedundancyQueryText(net.CommServerRequestFrame(workbench, slot), kCommBufferSize);
  if (text != kSwitchQuery) {
    const RoleView& view = TheRoleView();
    return AnswerRedundancyQuery(server.load(), workbench, slot, UnitForQuery{view.active.load(), view.following.load()});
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
  AskSwitchToPassive();
  return true;
}

// The operator's switch goes the query's and the block's way: to the role
// machine, through the runtime main thread's turn; the dialog does not wait.
bool RequestSwitchToPassive() {
  RedundancyServer* s = server.load();
  if (!TheRoleView().active.load() || !IsPartnerRunning(s)) return false;
  RaiseSwitchRequest(s);
  return true;
}

void CycleThreadStart(Vmdb* vmdb) {
  cycle_began = false;
  if (vmdb != nullptr) AttachExchangeData(server.load(), VmdbSize(vmdb), vmdb);
}

bool CycleStart(Vmdb* vmdb) {
  const uint32_t now = TickMs();
  if (cycle_began.exchange(true) && ElapsedMsFromTo(cycle_began_at.load(), now) > kOwnPauseMs) {
    TheRoleView().outputs_held = true;
    PostSeen(Seen::kPaused);
  }
  cycle_began_at = now;
  if (TheRoleView().outputs_held.load()) return false;
  ExchangeCycleStart(server.load(), vmdb);
  return true;
}

// The role thread ends before what it uses is freed; a takeover it made as
// the runtime began to end started an application after the runtime's own
// stop, which is stopped here, so that no cycle thread outlives the
// runtime's objects.
void CloseLayer() {
  StopRoleThread();
  if (Runtime().vmdb.load() != nullptr) StopApplication();
  CloseRedundancyServer(server.exchange(nullptr));
  DestroyRedundancyClient(client.exchange(nullptr));
  held_query = HeldQuery{};
}

constexpr RedundancyLayer kLayer{
    &OpenLayer,
    &StartLayer,
    &MainTurn,
    [] { return IsSendingCode(server.load()); },
    [] { NotifyCodeChanged(server.load()); },
    [](BlockManager* blocks) { SetCodeSnapshot(server.load(), blocks); },
    [] { ClearCodeSnapshot(server.load()); },
    [](bool running) { SetServerAppRunning(server.load(), running); },
    &CycleThreadStart,
    &CycleStart,
    [] { ExchangeCycleEnd(server.load()); },
    &CloseAliveLink,
    &CloseLayer,
    [] { return TheRoleView().passive.load(); },
    [] { return TheRoleView().following.load(); },
    &RequestSwitchToPassive,
    [] { return ActiveLinkNumber(server.load()) != 0; },
    [] { return GetAliveState() == kAliveUp; },
    &AnswerWorkbenchRequest,
    [] {
      RedundancyClient* c = client.load();
      return c != nullptr && TheRoleView().following.load() && GatewayServes(&c->gateway);
    },
    [](CommServer* workbench, const ReadyWait* ready) { return GatewayPass(&client.load()->gateway, workbench, ready); },
};

}  // namespace

void SwitchOnRedundancyLayer(uint32_t runtime_mode) {
  switched_on_mode = runtime_mode;
  Runtime().runtime_mode = runtime_mode;
  InstallRedundancyLayer(&kLayer);
  InstallRedundancyServerBlockLink();
}

}  // namespace velmora
