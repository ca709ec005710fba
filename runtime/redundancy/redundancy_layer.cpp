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
#include "supervisor/application_hand_over.h"
#include "supervisor/lifecycle.h"
#include "supervisor/lifecycle_owner.h"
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
// Set from the moment a switch to passive stops the application until the
// standby thread runs (or the runtime ends): the unit is passive meanwhile,
// though no standby thread runs yet.
std::atomic<bool> handing_over{false};
// The application handed to the partner, until the partner is seen to run
// it or nobody took it. The life-cycle owner's alone (lifecycle_owner.h);
// kept_held is what other threads read of it.
KeptApplication kept;
std::atomic<bool> kept_held{false};

bool UnitIsActive() { return standby_state.load() == kStandbyNone && !handing_over.load(); }

// Only an active unit sends alive frames, and a follower prepares a copy
// only of a partner that runs the application: either means the partner has
// taken the application over, and the kept one can go.
bool PartnerSeenActive() {
  const RedundancyClient* c = client.load();
  return (c != nullptr && c->prepared != nullptr) || GetAliveState() == kAliveUp;
}

uint16_t GiveUpKeptNow() {
  GiveUpKeptApplication(&kept);
  kept_held = false;
  return 0;
}

// On the owner; `wait` for its end (the layer's close), else posted only:
// the runtime main thread and the follower go on meanwhile.
void GiveUpKeptApplicationOnce(bool wait) {
  if (!kept_held.load()) return;
  LifeCycleWork work;
  work.kind = LifeCycleKind::kRelease;
  work.what = "Give-up of the kept application";
  work.run = &GiveUpKeptNow;
  if (wait || OnLifeCycleOwner()) {
    RunLifeCycle(std::move(work));
  } else {
    const LifeCycleCall posted(std::move(work));
  }
}

// The follower's stop test, which also lets the kept application go as soon
// as the partner is seen running it (the follower may follow for days). The
// follower asks at every step; the alive state, which can wait for a pass of
// the serial link, is asked at most once a follower time-out.
bool StandbyStopOrPartnerActive() {
  static uint32_t last_look = 0;  // the standby thread's own
  if (kept_held.load() && ElapsedMsFromTo(last_look, TickMs()) > kFollowerTimeoutMs) {
    last_look = TickMs();
    if (PartnerSeenActive()) GiveUpKeptApplicationOnce(false);
  }
  return StandbyStopRequested();
}

// The unit leaves the passive state on the life-cycle owner, and only the
// standby thread asks it to: a start or download asked of it meanwhile is
// refused as a passive unit's, never run beside the takeover. A stop of the
// standby thread asked at the same moment wins, and the unit stays passive.
uint16_t BecomeActiveNow(bool prepared, uint32_t swap_ms) {
  uint16_t following = kStandbyFollowing;
  if (!standby_state.compare_exchange_strong(following, kStandbyNone)) return 1;
  SetServerRole(server.load(), 'M');
  StartAliveSending();
  if (prepared) {
    // The partner's data is newer than the kept application's.
    GiveUpKeptApplicationOnce(true);
    RedundancyTrace("********* SWITCH TO ACTIVE MODE ***********\n\r");
    MarkSwitchedToActive(server.load(), swap_ms);
    TakeOverApplication();
  } else if (kept_held.load()) {
    RedundancyTrace("Switch to passive not taken by the partner: the application resumes with its own data.");
    kept_held = false;
    ResumeKeptApplication(&kept);
  } else {
    RedundancyTrace("********* START AS ACTIVE MODE ***********\n\r");
    ColdStartStored();
  }
  return 0;
}

// The standby thread waits its turn, whatever the owner runs.
void BecomeActive(bool prepared, uint32_t swap_ms) {
  LifeCycleWork work;
  work.kind = LifeCycleKind::kTakeOver;
  work.what = "Takeover";
  work.run = [prepared, swap_ms] { return BecomeActiveNow(prepared, swap_ms); };
  RunLifeCycle(std::move(work));
}

uint32_t StandbyThread(void*) {
  uint32_t swap_ms = 0;
  const bool prepared = FollowPartner(client.load(), &SupervisorBlocks(), Runtime().event_server,
                                      &StandbyStopOrPartnerActive, &swap_ms);
  BecomeActive(prepared, swap_ms);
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
// still set the server's role as it ends. A takeover that the standby thread
// made as the runtime began to end has started an application after the
// runtime's own stop: it is stopped here, so that no cycle thread outlives
// the runtime's objects; and an application still kept for the partner goes.
void CloseLayer() {
  StopStandbyThread();
  handing_over = false;
  if (Runtime().vmdb.load() != nullptr) StopApplication();
  GiveUpKeptApplicationOnce(true);
  CloseRedundancyServer(server.exchange(nullptr));
  DestroyRedundancyClient(client.exchange(nullptr));
}

void RefuseSwitch(const char* why) { RedundancyTrace("Switch to passive refused: %s", why); }

// The first half of a switch to passive, on the runtime main thread: taken
// only from a partner that holds a prepared copy and answers now, and only
// once it has acknowledged the application's last data after its cycle
// ended. Until then nothing is lost: a refusal at any step leaves the
// application running on with its own data. True when the switch is taken
// (the application is then kept aside, stopped).
bool BeginSwitchToPassive() {
  RedundancyServer* s = server.load();
  // A request raised meanwhile (by the block or the operator) is this one.
  TakeSwitchRequest(s);
  if (!UnitIsActive()) {
    RefuseSwitch("this unit is not the active one");
    return false;
  }
  if (!IsPartnerRunning(s)) {
    RefuseSwitch("no partner holds a prepared copy of the application");
    return false;
  }
  if (!PartnerAnswersNow(s, kLinkTimeoutMs)) {
    RefuseSwitch("the partner does not answer");
    return false;
  }
  // On the life-cycle owner, answered within a start's bound: a stop that a
  // driver holds refuses the switch at once.
  LifeCycleWork work;
  work.kind = LifeCycleKind::kStart;
  work.what = "Switch to passive";
  work.run = [s]() -> uint16_t {
    RuntimeState& rt = Runtime();
    handing_over = true;
    if (!PauseApplicationCycle()) {
      handing_over = false;
      RefuseSwitch(rt.vmdb.load() != nullptr ? "the application's cycle has not come back"
                                             : "no application runs on this unit");
      return 1;
    }
    if (!SendLastData(s, rt.vmdb.load())) {
      ContinueApplicationCycle();
      handing_over = false;
      RefuseSwitch("the partner did not take the application's last data");
      return 1;
    }
    KeepPausedApplication(&kept);
    kept_held = kept.held;
    return 0;
  };
  work.refused = [](LifeCycleRefusal why) { RefuseSwitch(LifeCycleRefusalText(why)); };
  return RunLifeCycle(std::move(work)) == 0;
}

// The partner's time to notice the loss and take over, cut short when the
// runtime terminates (false then). The kept application goes as soon as the
// partner's alive frames show it active.
bool AwaitPartnerTakeOver() {
  const uint32_t start = TickMs();
  while (ElapsedMsFromTo(start, TickMs()) <= 20 * kFollowerTimeoutMs) {
    if (IsTerminateRequested()) return false;
    if (kept_held.load() && GetAliveState() == kAliveUp) GiveUpKeptApplicationOnce(false);
    SleepMs(10);
  }
  return true;
}

// The second half: the partner learns of the switch only by losing this
// unit. The alive frames stop, then both links drop and no new one is
// accepted, while its status still said "R". It then takes over with the
// data it last received, as after a failure of this unit; this unit follows
// it once it has had the time to, and resumes its kept application when no
// partner has taken it.
void FinishSwitchToPassive() {
  RedundancyServer* s = server.load();
  StopAliveSending();
  SleepMs(kAlivePeriodMs);
  HoldOffPartners(s, true);
  ResetRedundancyServer(s);
  // What the reset does only while the partner still counted as running.
  SetServerRole(s, '?');
  SetServerAppRunning(s, false);
  const bool waited = AwaitPartnerTakeOver();
  HoldOffPartners(s, false);
  if (!waited) return;
  StartStandbyThread();
  handing_over = false;
  RedundancyTrace("Switch to passive redundant mode on query.");
}

void MainTurn() {
  if (TakeSwitchRequest(server.load())) SwitchToPassive();
}

// A workbench request the supervisor does not serve: the redundancy query.
// A switch it asked for is finished once the answer has left.
std::atomic<bool> switch_taken_by_query{false};

bool TakeSwitchForQuery() {
  const bool taken = BeginSwitchToPassive();
  switch_taken_by_query = taken;
  return taken;
}

bool AnswerWorkbenchRequest(CommServer* workbench, int kind, int slot) {
  if (kind != kRedundancyQueryKind) return false;
  switch_taken_by_query = false;
  const bool answered = AnswerRedundancyQuery(server.load(), workbench, slot, UnitForQuery{UnitIsActive(), &TakeSwitchForQuery});
  if (switch_taken_by_query.exchange(false)) FinishSwitchToPassive();
  return answered;
}

// The operator's switch is carried out by the runtime main thread, as the
// query's and the block's are: one switch at a time, on the thread whose
// turn ends when the runtime terminates, and the dialog does not wait
// through the partner's takeover.
bool RequestSwitchToPassive() {
  RedundancyServer* s = server.load();
  if (!UnitIsActive() || !IsPartnerRunning(s)) return false;
  RaiseSwitchRequest(s);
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
    [](bool running) { SetServerAppRunning(server.load(), running); },
    [](Vmdb* vmdb) {
      if (vmdb != nullptr) AttachExchangeData(server.load(), VmdbSize(vmdb), vmdb);
    },
    [](Vmdb* vmdb) { ExchangeCycleStart(server.load(), vmdb); },
    [] { ExchangeCycleEnd(server.load()); },
    &CloseAliveLink,
    &CloseLayer,
    [] { return !UnitIsActive(); },
    [] { return IsFollowing(client.load()); },
    &RequestSwitchToPassive,
    [] { return ActiveLinkNumber(server.load()) != 0; },
    [] { return GetAliveState() == kAliveUp; },
    &AnswerWorkbenchRequest,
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
  // A standby thread that has already left the passive state finishes its
  // takeover: the join below waits for it.
  uint16_t following = kStandbyFollowing;
  if (standby_state.compare_exchange_strong(following, kStandbyStopRequested) || following == kStandbyStopRequested) {
    while (standby_state.load() != kStandbyNone) SleepMs(10);
  }
  std::lock_guard<std::mutex> hold(standby_thread_lock);
  JoinEndedStandbyThread();
}

bool StandbyStopRequested() { return standby_state.load() != kStandbyFollowing; }

uint16_t GetStandbyState() { return standby_state.load(); }

bool SwitchToPassive() {
  if (Redundancy() != &kLayer || !BeginSwitchToPassive()) return false;
  FinishSwitchToPassive();
  return true;
}

}  // namespace velmora
