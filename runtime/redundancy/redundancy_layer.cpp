#include "redundancy/redundancy_layer.h"

#include <atomic>
#include <mutex>

#include "foundation/engine_address.h"
#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_query.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/serial_alive_link.h"
#include "redundancy/server_blocks.h"
#include "supervisor/lifecycle.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/runtime_main.h"
#include "supervisor/runtime_state.h"

namespace velmora {
namespace {

std::atomic<uint16_t> standby_state{kStandbyNone};
// The runtime mode the test switch asked for; the runtime main thread sets
// the mode to standard as it starts, and the layer's opening sets this one.
std::atomic<uint32_t> switched_on_mode{0};
std::atomic<RedundancyServer*> server{nullptr};
std::atomic<RedundancyClient*> client{nullptr};
std::mutex standby_thread_lock;  // the thread handle: started and joined one at a time
ThreadHandle standby_thread{};
bool standby_thread_started = false;
// Set while a switch to passive stops the application to hand it over: the
// server goes on telling the partner "R" until the links drop, so that the
// partner keeps its prepared copy and takes over. A "0" would tell it the
// application was stopped on purpose, and it would give the copy up.
std::atomic<bool> handing_over{false};

uint32_t StandbyThread(void*) {
  uint32_t swap_ms = 0;
  const bool prepared =
      FollowPartner(client.load(), &SupervisorBlocks(), Runtime().event_server, &StandbyStopRequested, &swap_ms);
  if (standby_state.load() == kStandbyFollowing) {
    standby_state = kStandbyNone;
    SetServerRole(server.load(), 'M');
    StartAliveSending();
    if (prepared) {
      RedundancyTrace("********* SWITCH TO ACTIVE MODE ***********\n\r");
      MarkSwitchedToActive(server.load(), swap_ms);
      TakeOverApplication();
    } else {
      RedundancyTrace("********* START AS ACTIVE MODE ***********\n\r");
      ColdStartStored();
    }
  }
  standby_state = kStandbyNone;
  return 0;
}

void JoinEndedStandbyThread() {
  if (standby_thread_started) {
    JoinThread(standby_thread);
    standby_thread_started = false;
  }
}

void OpenLayer() {
  Runtime().runtime_mode = switched_on_mode.load();
  if (!OpenAliveLink(kAliveLinkConfig)) RedundancyTrace("ERROR: Cant open Alive link");
  server = OpenRedundancyServer(1, RedundancyPortSettings().server);
  if (server.load() == nullptr) RedundancyTrace("ERROR: Cant open TCP port for redundancy server");
  client = CreateRedundancyClient();
  if (client.load() == nullptr) RedundancyTrace("ERROR: Cant initialize redundancy client");
}

// The threads stop before what they use is freed: the standby thread may
// still set the server's role as it ends.
void CloseLayer() {
  StopStandbyThread();
  CloseRedundancyServer(server.exchange(nullptr));
  DestroyRedundancyClient(client.exchange(nullptr));
}

void MainTurn() {
  if (TakeSwitchRequest(server.load())) SwitchToPassive(true);
}

void OnApplicationRunning(bool running) {
  if (running || !handing_over.load()) SetServerAppRunning(server.load(), running);
}

// The operator's switch is carried out by the runtime main thread, as the
// query's and the block's are: one switch at a time, on the thread whose
// turn ends when the runtime terminates, and the dialog does not wait
// through the partner's takeover.
bool RequestSwitchToPassive() {
  RedundancyServer* s = server.load();
  if (standby_state.load() != kStandbyNone || !(HasPartner(s) && IsPartnerRunning(s))) return false;
  RaiseSwitchRequest(s);
  return true;
}

// The application stops without the partner hearing of it.
void StopApplicationForHandOver() {
  handing_over = true;
  StopApplication();
  handing_over = false;
}

// The partner's time to notice the loss and take over, cut short when the
// runtime terminates (false then).
bool AwaitPartnerTakeOver() {
  const uint32_t start = TickMs();
  while (ElapsedMsFromTo(start, TickMs()) <= 20 * kFollowerTimeoutMs) {
    if (IsTerminateRequested()) return false;
    SleepMs(10);
  }
  return true;
}

constexpr RedundancyLayer kLayer{
    &OpenLayer,
    &StartStandbyThread,
    &MainTurn,
    [] { return IsSendingCode(server.load()); },
    [] { NotifyCodeChanged(server.load()); },
    [](BlockManager* blocks) { SetCodeSnapshot(server.load(), blocks); },
    [] { ClearCodeSnapshot(server.load()); },
    &OnApplicationRunning,
    [](Vmdb* vmdb) {
      if (vmdb != nullptr) AttachExchangeData(server.load(), VmdbSize(vmdb), vmdb);
    },
    [](Vmdb* vmdb) { ExchangeCycleStart(server.load(), vmdb); },
    [] { ExchangeCycleEnd(server.load()); },
    &CloseAliveLink,
    &CloseLayer,
    [] { return standby_state.load() != kStandbyNone; },
    [] { return IsFollowing(client.load()); },
    &RequestSwitchToPassive,
    [] { return ActiveLinkNumber(server.load()) != 0; },
    [] { return GetAliveState() == kAliveUp; },
    [](CommServer* workbench, int kind, int slot) {
      return kind == kRedundancyQueryKind && AnswerRedundancyQuery(server.load(), workbench, slot);
    },
    [] {
      RedundancyClient* c = client.load();
      return c != nullptr && GatewayServes(&c->gateway);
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

void StartStandbyThread() {
  std::lock_guard<std::mutex> hold(standby_thread_lock);
  JoinEndedStandbyThread();
  standby_state = kStandbyFollowing;
  standby_thread_started = StartJoinableThread(&StandbyThread, nullptr, kPriorityTimeCritical, &standby_thread);
  if (!standby_thread_started) standby_state = kStandbyNone;
}

void StopStandbyThread() {
  if (standby_state.load() != kStandbyNone) {
    standby_state = kStandbyStopRequested;
    while (standby_state.load() != kStandbyNone) SleepMs(10);
  }
  std::lock_guard<std::mutex> hold(standby_thread_lock);
  JoinEndedStandbyThread();
}

bool StandbyStopRequested() { return standby_state.load() != kStandbyFollowing; }

uint16_t GetStandbyState() { return standby_state.load(); }

// The partner learns of the switch only by losing this unit: the alive frames
// stop, then both links drop and no new one is accepted, while its status
// still said "R". It then takes over with the data it last received, as
// after a failure of this unit; this unit follows it once it has had the
// time to.
bool SwitchToPassive(bool check) {
  if (Redundancy() != &kLayer) return false;
  RedundancyServer* s = server.load();
  if (check && !(HasPartner(s) && IsPartnerRunning(s))) return false;
  StopApplicationForHandOver();
  StopAliveSending();
  SleepMs(kAlivePeriodMs);
  HoldOffPartners(s, true);
  ResetRedundancyServer(s);
  // What the stop held back, in case the reset found no running partner.
  SetServerAppRunning(s, false);
  const bool waited = AwaitPartnerTakeOver();
  HoldOffPartners(s, false);
  if (!waited) return true;
  StartStandbyThread();
  RedundancyTrace("Switch to passive redundant mode on query.");
  return true;
}

}  // namespace velmora
