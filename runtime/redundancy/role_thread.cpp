#include "redundancy/role_thread.h"

#include <atomic>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "foundation/elapsed_time.h"
#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "redundancy/partner_asking.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_machine.h"
#include "redundancy/serial_alive_link.h"
#include "supervisor/application_hand_over.h"
#include "supervisor/lifecycle.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/runtime_state.h"

namespace velmora {
namespace {

constexpr uint32_t kTurnMs = 10;

void TraceOfMachine(void*, const char* text) { RedundancyTrace("%s", text); }

// What a request to the life-cycle owner takes and hands back besides its
// status: the owned application moving in or out (one holder at a time:
// this slot while the request is under way), and why it was refused.
struct Handed {
  std::unique_ptr<OwnedApplication> application;
  std::string why;
};

class RoleThread {
 public:
  RoleThread(uint32_t mode, RedundancyServer* server, RedundancyClient* client, EventServer* event_server)
      : machine_(mode, TickMs(), &TraceOfMachine, nullptr),
        server_(server),
        client_(client),
        event_server_(event_server) {}

  void Run() {
    StartFollower(client_, event_server_);
    while (!stop_.load()) {
      Turn();
      SleepMs(kTurnMs);
    }
    End();
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> switch_asked_{false};
  std::atomic<SwitchOutcome> switch_outcome_{SwitchOutcome::kNone};

 private:
  void Turn() {
    TheRoleFeed().TakeAll(&seen_);
    for (const Observation& o : seen_) Feed(o);
    const uint32_t now = TickMs();
    if (switch_asked_.exchange(false)) machine_.SwitchRequested(now, IsPartnerRunning(server_));
    machine_.Tick(now);
    CarryOut();
    Progress(now);
    CarryOut();
    Publish();
  }

  void Feed(const Observation& o) {
    switch (o.what) {
      case Seen::kSerialPass: machine_.SerialLooked(o.at, o.a != 0); break;
      case Seen::kLanConnected: machine_.LanConnected(o.lan, o.at); break;
      case Seen::kLanLooked: machine_.LanLooked(o.lan, o.at); break;
      case Seen::kLanHeard: machine_.LanHeard(o.lan, o.at, o.a, o.b); break;
      case Seen::kLanClosed: machine_.LanClosed(o.lan, o.at); break;
      case Seen::kPartnerFollows: machine_.PartnerFollows(o.at, o.a != 0); break;
      case Seen::kCopyPrepared: machine_.CopyPrepared(o.at); break;
      case Seen::kCopyFilled: machine_.CopyFilled(o.at); break;
      case Seen::kCopyReleased:
        machine_.CopyReleased(o.at);
        if (releasing_copy_) {
          releasing_copy_ = false;
          machine_.Ran(RoleAction::kReleaseCopy, o.at, true);
        }
        break;
      case Seen::kPaused: machine_.PauseSeen(o.at); break;
    }
  }

  void CarryOut() {
    RoleDecision d;
    while (machine_.TakeDecision(&d)) CarryOut(d);
  }

  void CarryOut(const RoleDecision& d) {
    RoleView& view = TheRoleView();
    switch (d.action) {
      case RoleAction::kFollow: view.follow_link = d.link; break;
      case RoleAction::kLeaveLinks: view.follow_link = 0; break;
      case RoleAction::kReleaseCopy:
        releasing_copy_ = true;
        AskFollowerToReleaseCopy(client_);
        break;
      case RoleAction::kAskPartner: asking_.Start(); break;
      case RoleAction::kTakeOver:
      case RoleAction::kResumeKept:
      case RoleAction::kColdStart:
        // The follower ends first: its copy is then whole to take.
        starting_ = d.action;
        view.follow_link = 0;
        AskFollowerToStop(client_);
        break;
      case RoleAction::kGiveUpKept: PostGiveUp(); break;
      case RoleAction::kHandOver: PostHandOver(); break;
      case RoleAction::kRefuseSwitch: switch_outcome_ = SwitchOutcome::kRefused; break;
      case RoleAction::kYield: PostYield(); break;
      case RoleAction::kHoldOutputs: view.outputs_held = true; break;
      case RoleAction::kReleaseOutputs: view.outputs_held = false; break;
      case RoleAction::kBecomePassive: BecomePassive(); break;
      case RoleAction::kNone: break;
    }
  }

  // What is under way and has an outcome now: a start once the follower has
  // ended, a request of the owner answered, the partner's server asked, the
  // hand-over's closing of the links.
  void Progress(uint32_t now) {
    if (starting_ != RoleAction::kNone && FollowerEnded(client_)) Start(std::exchange(starting_, RoleAction::kNone));
    uint16_t status = 1;
    if (call_ != nullptr && call_->Answered(&status)) Answered(status, now);
    PartnerAnswer answers[2];
    if (asking_.Poll(answers)) {
      for (int lan = 0; lan < 2; ++lan) machine_.PartnerAnswered(lan + 1, now, answers[lan]);
      machine_.Ran(RoleAction::kAskPartner, now, true);
    }
    if (closing_links_ && !(ElapsedMsFromTo(stopped_sending_at_, now) < kAlivePeriodMs)) CloseLinksForHandOver();
  }

  void Post(RoleAction what, LifeCycleKind kind, const char* text, std::function<uint16_t()> run) {
    LifeCycleWork work;
    work.kind = kind;
    work.what = text;
    work.run = std::move(run);
    auto handed = handed_;
    work.refused = [handed](LifeCycleRefusal why) { handed->why = LifeCycleRefusalText(why); };
    call_for_ = what;
    call_ = std::make_unique<LifeCycleCall>(std::move(work));
  }

  // The unit becomes active: its server says M and its alive frames go out,
  // then the owner starts what it holds. The owner clears the passive state
  // first, and sets it again when the start fails but for a cold start,
  // whose failure leaves an active unit that a workbench can load.
  void Start(RoleAction how) {
    SetServerRole(server_, 'M');
    StartAliveSending();
    auto handed = handed_ = std::make_shared<Handed>();
    if (how == RoleAction::kTakeOver) {
      uint32_t swap_ms = 0;
      handed->application = TakePreparedCopy(client_, &swap_ms);
      MarkSwitchedToActive(server_, swap_ms);
      Post(how, LifeCycleKind::kTakeOver, "Takeover", [handed] {
        TheRoleView().passive = false;
        const uint16_t status = TakeOverPreparedCopy(std::move(handed->application));
        if (status != 0) TheRoleView().passive = true;
        return status;
      });
    } else if (how == RoleAction::kResumeKept) {
      handed->application = std::move(kept_);
      Post(how, LifeCycleKind::kTakeOver, "Resume of the kept application", [handed] {
        TheRoleView().passive = false;
        const uint16_t status = ResumeKeptApplication(std::move(handed->application));
        if (status != 0) TheRoleView().passive = true;
        return status;
      });
    } else {
      // A copy without the partner's data is no data: the code starts.
      ReleasePreparedCopy(client_);
      Post(how, LifeCycleKind::kTakeOver, "Start as the active unit", [] {
        TheRoleView().passive = false;
        return ColdStartStored();
      });
    }
  }

  void PostGiveUp() {
    auto handed = handed_ = std::make_shared<Handed>();
    handed->application = std::move(kept_);
    Post(RoleAction::kGiveUpKept, LifeCycleKind::kRelease, "Give-up of the kept application", [handed] {
      GiveUpKeptApplication(std::move(handed->application));
      return uint16_t{0};
    });
  }

  // Taken only from a partner that answers now and has acknowledged the
  // application's last data after its cycle ended; until then nothing is
  // lost: a refusal at any step leaves the application running on.
  void PostHandOver() {
    auto handed = handed_ = std::make_shared<Handed>();
    RedundancyServer* s = server_;
    Post(RoleAction::kHandOver, LifeCycleKind::kTakeOver, "Switch to passive", [s, handed] {
      RuntimeState& rt = Runtime();
      if (!PartnerAnswersNow(s, kLinkTimeoutMs)) {
        handed->why = "the partner does not answer";
        return uint16_t{1};
      }
      if (!PauseApplicationCycle()) {
        handed->why = rt.vmdb.load() != nullptr ? "the application's cycle has not come back"
                                                : "no application runs on this unit";
        return uint16_t{1};
      }
      if (!SendLastData(s, rt.vmdb.load())) {
        ContinueApplicationCycle();
        handed->why = "the partner did not take the application's last data";
        return uint16_t{1};
      }
      handed->application = KeepPausedApplication();
      TheRoleView().passive = true;
      return uint16_t{0};
    });
  }

  void PostYield() {
    auto handed = handed_ = std::make_shared<Handed>();
    Post(RoleAction::kYield, LifeCycleKind::kTakeOver, "Yield to the active partner", [handed] {
      if (Runtime().vmdb.load() != nullptr) {
        if (!PauseApplicationCycle()) return uint16_t{1};
        handed->application = KeepPausedApplication();
      }
      TheRoleView().passive = true;
      return uint16_t{0};
    });
  }

  void Answered(uint16_t status, uint32_t now) {
    const RoleAction what = call_for_;
    call_.reset();
    if (what == RoleAction::kHandOver || what == RoleAction::kYield) kept_ = std::move(handed_->application);
    if (what == RoleAction::kHandOver) {
      switch_outcome_ = status == 0 ? SwitchOutcome::kTaken : SwitchOutcome::kRefused;
      if (status == 0) {
        // The partner learns of the switch by losing this unit: the alive
        // frames stop, then both links drop and none is taken meanwhile.
        StopAliveSending();
        stopped_sending_at_ = now;
        closing_links_ = true;
      }
    }
    machine_.Ran(what, now, status == 0, handed_->why.c_str());
  }

  void CloseLinksForHandOver() {
    closing_links_ = false;
    HoldOffPartners(server_, true);
    ResetRedundancyServer(server_);
    // What the reset does only while the partner still counted as running.
    SetServerRole(server_, '?');
    SetServerAppRunning(server_, false);
  }

  void BecomePassive() {
    StopAliveSending();
    SetServerRole(server_, '?');
    SetServerAppRunning(server_, false);
    HoldOffPartners(server_, false);
    closing_links_ = false;
    StartFollower(client_, event_server_);
  }

  void Publish() {
    RoleView& view = TheRoleView();
    view.active = machine_.active();
    view.following = machine_.following();
  }

  // The follower, a request under way and what this thread holds end here:
  // nothing outlives the layer.
  void End() {
    machine_.End();
    TheRoleView().follow_link = 0;
    AskFollowerToStop(client_);
    while (!FollowerEnded(client_)) SleepMs(1);
    if (call_ != nullptr) {
      call_->Wait();
      if (call_for_ == RoleAction::kHandOver || call_for_ == RoleAction::kYield) kept_ = std::move(handed_->application);
      call_.reset();
    }
    if (kept_ != nullptr) {
      auto handed = std::make_shared<Handed>();
      handed->application = std::move(kept_);
      LifeCycleWork work;
      work.kind = LifeCycleKind::kRelease;
      work.what = "Give-up of the kept application";
      work.run = [handed] {
        GiveUpKeptApplication(std::move(handed->application));
        return uint16_t{0};
      };
      RunLifeCycle(std::move(work));
    }
    ReleasePreparedCopy(client_);
  }

  RoleMachine machine_;
  RedundancyServer* server_;
  RedundancyClient* client_;
  EventServer* event_server_;
  std::vector<Observation> seen_;
  PartnerAsking asking_;
  RoleAction starting_ = RoleAction::kNone;
  bool releasing_copy_ = false;
  std::unique_ptr<LifeCycleCall> call_;
  RoleAction call_for_ = RoleAction::kNone;
  std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
  std::unique_ptr<KeptApplication> kept_;
  bool closing_links_ = false;
  uint32_t stopped_sending_at_ = 0;
};

std::unique_ptr<RoleThread> role;
ThreadHandle role_handle{};
bool role_started = false;

uint32_t RoleThreadMain(void* argument) {
  static_cast<RoleThread*>(argument)->Run();
  return 0;
}

}  // namespace

void StartRoleThread(uint32_t runtime_mode, RedundancyServer* server, RedundancyClient* client,
                     EventServer* event_server) {
  if (role_started || client == nullptr) return;
  TheRoleView().passive = true;
  TheRoleView().active = false;
  TheRoleView().following = false;
  TheRoleView().follow_link = 0;
  TheRoleView().outputs_held = false;
  std::vector<Observation> stale;
  TheRoleFeed().TakeAll(&stale);
  role = std::make_unique<RoleThread>(runtime_mode, server, client, event_server);
  role_started = StartJoinableThread(&RoleThreadMain, role.get(), kPriorityTimeCritical, &role_handle);
  if (!role_started) role.reset();
}

void StopRoleThread() {
  if (!role_started) return;
  role->stop_ = true;
  JoinThread(role_handle);
  role_started = false;
  role.reset();
}

void AskSwitchToPassive() {
  if (role == nullptr) return;
  role->switch_outcome_ = SwitchOutcome::kPending;
  role->switch_asked_ = true;
}

SwitchOutcome TakeSwitchOutcome() {
  if (role == nullptr) return SwitchOutcome::kNone;
  SwitchOutcome outcome = role->switch_outcome_.load();
  if (outcome == SwitchOutcome::kTaken || outcome == SwitchOutcome::kRefused) {
    role->switch_outcome_.compare_exchange_strong(outcome, SwitchOutcome::kNone);
  }
  return outcome;
}

}  // namespace velmora
