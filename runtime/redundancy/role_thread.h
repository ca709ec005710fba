#pragma once
// A unit's role thread: the one owner of its role machine (role_machine.h).
// Every turn (10 ms) it takes what the passes saw (the role feed,
// role_feed.h) into the machine, lets it decide, and carries the decisions
// out: the follower's LAN and its copy, the server's role, hold-off and
// reset, the serial link's sending, the cycle's outputs, asking the
// partner's server, and every change to the application as a request to the
// life-cycle owner (layer_owner.h: the takeover, the resume, the cold start
// as the active unit, the hand-over and the yield, the give-up of a kept
// application). It posts those and looks for their answers each turn; it
// never waits on the owner, the follower, the server or a socket, so its
// own turns stay regular and the machine is looked at every alive period.
//
// Ownership: the prepared copy is the follower's while it runs and moves,
// whole, into the takeover's request; the kept application is this
// thread's between requests and moves into the resume's or the give-up's.
// Nothing else holds either.
//
// Lock order: it holds no lock of its own across a turn; it takes the feed's
// lock (innermost) to take the observations.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "redundancy/layer_owner.h"
#include "redundancy/partner_asking.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_machine.h"

namespace velmora {

struct RedundancyUnit;

// A switch to passive asked of the unit (the query, the block, the
// operator): the role machine takes or refuses it. Its outcome, for an asker
// that waits for it without waiting (the query's held reply): kPending until
// decided.
enum class SwitchOutcome : uint8_t { kNone, kPending, kTaken, kRefused };

class RoleThread {
 public:
  static constexpr uint32_t kTurnMs = 10;

  explicit RoleThread(RedundancyUnit* unit);
  ~RoleThread();

  // The unit starts passive: the follower starts.
  void Begin();
  // One turn; the milliseconds until the next.
  uint32_t Turn();
  // The end, on the controller: the machine ends and the follower is asked
  // to stop (its passes must still run until it has ended); then a request
  // under way is waited for, and a kept application and a copy go.
  void EndFollowing();
  void EndHolding();

  void AskSwitchToPassive();
  // The outcome of the last switch asked for; once it is taken or refused,
  // it is told once (kNone afterwards).
  SwitchOutcome TakeSwitchOutcome();

  // Told every decision as it is carried out (the simulated pair's log).
  using DecisionWatch = void (*)(void* context, const RoleDecision& decision);
  void WatchDecisions(DecisionWatch watch, void* context) {
    watch_ = watch;
    watch_context_ = context;
  }

  const RoleMachine& machine() const { return machine_; }
  bool holds_kept() const { return kept_ != nullptr; }
  bool request_under_way() const { return call_for_ != RoleAction::kNone; }
  bool starting() const { return starting_ != RoleAction::kNone; }

 private:
  void Feed(const Observation& o);
  void CarryOut();
  void CarryOut(const RoleDecision& d);
  void Progress(uint32_t now);
  void Start(RoleAction how);
  void Post(RoleAction what, OwnerRequest request, std::unique_ptr<HeldApplication> with);
  void Answered(OwnerAnswer answer, uint32_t now);
  void CloseLinksForHandOver();
  void BecomePassive();
  void Publish();

  RedundancyUnit* unit_;
  RoleMachine machine_;
  std::vector<Observation> seen_;
  PartnerAsking asking_;
  RoleAction starting_ = RoleAction::kNone;
  bool releasing_copy_ = false;
  RoleAction call_for_ = RoleAction::kNone;
  std::unique_ptr<HeldApplication> kept_;
  bool closing_links_ = false;
  uint32_t stopped_sending_at_ = 0;
  uint32_t pause_seq_ = 0;  // the last pause the machine took

  DecisionWatch watch_ = nullptr;
  void* watch_context_ = nullptr;

  std::atomic<bool> switch_asked_{false};
  std::atomic<SwitchOutcome> switch_outcome_{SwitchOutcome::kNone};
};

}  // namespace velmora
