#include "redundancy/role_thread.h"

#include <utility>

#include "foundation/elapsed_time.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/redundancy_unit.h"

namespace velmora {
namespace {

void TraceOfMachine(void* context, const char* text) { static_cast<LayerWorld*>(context)->Trace(text); }

}  // namespace

RoleThread::RoleThread(RedundancyUnit* unit)
    : unit_(unit),
      machine_(unit->mode, unit->world->Now(), &TraceOfMachine, unit->world, unit->rules),
      asking_(unit->world) {}

RoleThread::~RoleThread() = default;

void RoleThread::Begin() { unit_->client.Start(); }

uint32_t RoleThread::Turn() {
  unit_->feed.TakeAll(&seen_);
  for (const Observation& o : seen_) Feed(o);
  const uint32_t now = unit_->world->Now();
  if (switch_asked_.exchange(false)) machine_.SwitchRequested(now, IsPartnerRunning(unit_->server));
  machine_.Tick(now);
  CarryOut();
  Progress(now);
  CarryOut();
  Publish();
  return kTurnMs;
}

void RoleThread::Feed(const Observation& o) {
  switch (o.what) {
    case Seen::kSerialPass: machine_.SerialLooked(o.at, o.a != 0); break;
    case Seen::kLanConnected: machine_.LanConnected(o.lan, o.at); break;
    case Seen::kLanLooked: machine_.LanLooked(o.lan, o.at); break;
    case Seen::kLanHeard: machine_.LanHeard(o.lan, o.at, o.a, o.b); break;
    case Seen::kLanClosed: machine_.LanClosed(o.lan, o.at); break;
    case Seen::kPartnerFollows: machine_.PartnerFollows(o.at, o.a != 0); break;
    case Seen::kPartnerTookData: machine_.PartnerTookData(o.at, o.since); break;
    case Seen::kCopyPrepared: machine_.CopyPrepared(o.at); break;
    case Seen::kCopyFilled: machine_.CopyFilled(o.at); break;
    case Seen::kCopyReleased:
      machine_.CopyReleased(o.at);
      if (releasing_copy_) {
        releasing_copy_ = false;
        machine_.Ran(RoleAction::kReleaseCopy, o.at, true);
      }
      break;
    case Seen::kPaused:
      machine_.PauseSeen(o.at);
      if (static_cast<int32_t>(o.seq - pause_seq_) > 0) pause_seq_ = o.seq;
      break;
  }
}

void RoleThread::CarryOut() {
  RoleDecision d;
  while (machine_.TakeDecision(&d)) CarryOut(d);
}

void RoleThread::CarryOut(const RoleDecision& d) {
  RoleView& view = unit_->view;
  if (watch_ != nullptr) watch_(watch_context_, d);
  switch (d.action) {
    case RoleAction::kFollow: view.follow_link = d.link; break;
    case RoleAction::kLeaveLinks: view.follow_link = 0; break;
    case RoleAction::kReleaseCopy:
      releasing_copy_ = true;
      unit_->client.AskToReleaseCopy();
      break;
    case RoleAction::kAskPartner: asking_.Start(unit_->world->Now()); break;
    case RoleAction::kTakeOver:
    case RoleAction::kResumeKept:
    case RoleAction::kColdStart:
      // The follower ends first, at its next pass: its copy is then whole to
      // take.
      starting_ = d.action;
      view.follow_link = 0;
      unit_->client.AskToStop();
      break;
    case RoleAction::kGiveUpKept: Post(d.action, OwnerRequest::kGiveUp, std::move(kept_)); break;
    case RoleAction::kHandOver:
      // From now on the application is kept, not stopped, whatever the cycle does.
      SetServerHandingOver(unit_->server, true);
      Post(d.action, OwnerRequest::kHandOver, nullptr);
      break;
    case RoleAction::kRefuseSwitch: switch_outcome_ = SwitchOutcome::kRefused; break;
    case RoleAction::kYield: Post(d.action, OwnerRequest::kYield, nullptr); break;
    case RoleAction::kHoldOutputs: view.outputs_held = true; break;
    case RoleAction::kReleaseOutputs: view.outputs_held = false; break;
    case RoleAction::kBecomePassive: BecomePassive(); break;
    case RoleAction::kNone: break;
  }
}

// What is under way and has an outcome now: a start once the follower has
// ended, a request of the owner answered, the partner's server asked, the
// hand-over's closing of the links.
void RoleThread::Progress(uint32_t now) {
  if (starting_ != RoleAction::kNone && unit_->client.Ended()) {
    const RoleAction how = std::exchange(starting_, RoleAction::kNone);
    if (machine_.StartStillDue(now)) Start(how);
  }
  OwnerAnswer answer;
  if (call_for_ != RoleAction::kNone && unit_->owner->Answered(&answer)) Answered(std::move(answer), now);
  PartnerAnswer answers[2];
  bool empty[2], hands_over[2];
  if (asking_.Poll(now, answers, empty, hands_over)) {
    for (int lan = 0; lan < 2; ++lan) {
      machine_.PartnerAnswered(lan + 1, now, answers[lan], empty[lan], hands_over[lan]);
    }
    machine_.Ran(RoleAction::kAskPartner, now, true);
  }
  if (closing_links_ && !(ElapsedMsFromTo(stopped_sending_at_, now) < kAlivePeriodMs)) CloseLinksForHandOver();
}

void RoleThread::Post(RoleAction what, OwnerRequest request, std::unique_ptr<HeldApplication> with) {
  call_for_ = what;
  unit_->owner->Post(request, std::move(with));
}

// The unit becomes active: its server says M and its alive frames go out,
// then the owner starts what it holds.
void RoleThread::Start(RoleAction how) {
  // A resume that ends a hand-over: the links are not closed after all, and
  // the partner, when it comes back, may follow.
  closing_links_ = false;
  HoldOffPartners(unit_->server, false);
  SetServerRole(unit_->server, 'M');
  unit_->serial.StartSending();
  if (how == RoleAction::kTakeOver) {
    uint32_t swap_ms = 0;
    std::unique_ptr<HeldApplication> copy = unit_->client.TakePreparedCopy(&swap_ms);
    MarkSwitchedToActive(unit_->server, swap_ms);
    Post(how, OwnerRequest::kTakeOver, std::move(copy));
  } else if (how == RoleAction::kResumeKept) {
    SetServerHandingOver(unit_->server, true);
    Post(how, OwnerRequest::kResume, std::move(kept_));
  } else {
    // A copy without the partner's data is no data: the code starts.
    unit_->client.ReleasePreparedCopy();
    Post(how, OwnerRequest::kColdStart, nullptr);
  }
}

void RoleThread::Answered(OwnerAnswer answer, uint32_t now) {
  const RoleAction what = std::exchange(call_for_, RoleAction::kNone);
  // A request refused before it ran (the runtime ends) hands back what it
  // took: a copy goes, a kept application stays for the end to give up.
  if (what == RoleAction::kTakeOver) {
    unit_->owner->Release(std::move(answer.application));
  } else if (answer.application != nullptr) {
    kept_ = std::move(answer.application);
  }
  // A refused hand-over runs on; a resume has run, or stopped with its failure.
  if ((what == RoleAction::kHandOver && answer.status != 0) || what == RoleAction::kResumeKept) {
    SetServerHandingOver(unit_->server, false);
  }
  if (what == RoleAction::kHandOver) {
    switch_outcome_ = answer.status == 0 ? SwitchOutcome::kTaken : SwitchOutcome::kRefused;
    if (answer.status == 0) {
      // The partner learns of the switch by losing this unit: the alive
      // frames stop, then both links drop and none is taken meanwhile.
      unit_->serial.StopSending();
      stopped_sending_at_ = now;
      closing_links_ = true;
    }
  }
  machine_.Ran(what, now, answer.status == 0, answer.why.c_str());
}

void RoleThread::CloseLinksForHandOver() {
  closing_links_ = false;
  HoldOffPartners(unit_->server, true);
  ResetRedundancyServer(unit_->server);
  SetServerAppRunning(unit_->server, false);
  SetServerRole(unit_->server, '?');
}

// What the server says changes in the order its statuses read it (role
// first): the application first, the role last.
void RoleThread::BecomePassive() {
  unit_->serial.StopSending();
  SetServerAppRunning(unit_->server, false);
  SetServerHandingOver(unit_->server, false);
  SetServerRole(unit_->server, '?');
  HoldOffPartners(unit_->server, false);
  closing_links_ = false;
  unit_->client.Start();
}

// The outputs first: a cycle that sees its pause taken finds them held
// already when the machine holds them.
void RoleThread::Publish() {
  RoleView& view = unit_->view;
  view.active = machine_.active();
  view.following = machine_.following();
  view.outputs_held = machine_.outputs_held();
  SetServerHoldsNothing(unit_->server, machine_.says_it_holds_nothing());
  view.pauses_taken = pause_seq_;
}

void RoleThread::EndFollowing() {
  machine_.End();
  unit_->view.follow_link = 0;
  unit_->client.AskToStop();
}

void RoleThread::EndHolding() {
  if (call_for_ != RoleAction::kNone) {
    OwnerAnswer answer = unit_->owner->WaitForAnswer();
    if (call_for_ == RoleAction::kTakeOver) {
      unit_->owner->Release(std::move(answer.application));
    } else if (answer.application != nullptr) {
      kept_ = std::move(answer.application);
    }
    call_for_ = RoleAction::kNone;
  }
  if (kept_ != nullptr) {
    unit_->owner->Post(OwnerRequest::kGiveUp, std::move(kept_));
    unit_->owner->WaitForAnswer();
  }
  unit_->client.ReleasePreparedCopy();
}

void RoleThread::AskSwitchToPassive() {
  switch_outcome_ = SwitchOutcome::kPending;
  switch_asked_ = true;
}

SwitchOutcome RoleThread::TakeSwitchOutcome() {
  SwitchOutcome outcome = switch_outcome_.load();
  if (outcome == SwitchOutcome::kTaken || outcome == SwitchOutcome::kRefused) {
    switch_outcome_.compare_exchange_strong(outcome, SwitchOutcome::kNone);
  }
  return outcome;
}

}  // namespace velmora
