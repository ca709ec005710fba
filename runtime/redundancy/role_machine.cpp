#include "redundancy/role_machine.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace velmora {
namespace {

constexpr const char* kSwitchToActive = "********* SWITCH TO ACTIVE MODE ***********\n\r";
constexpr const char* kStartAsActive = "********* START AS ACTIVE MODE ***********\n\r";
constexpr const char* kResumeAfterSwitch =
    "Switch to passive not taken by the partner: the application resumes with its own data.";
constexpr const char* kResumeAfterLoss = "The partner is gone: the kept application resumes with its own data.";
constexpr const char* kResumeBesideFrozen =
    "The partner is held up in the switch: the kept application resumes with its own data.";
constexpr const char* kSwitchedToPassive = "Switch to passive redundant mode on query.";
constexpr const char* kYielding = "A second active unit: this unit yields, keeps its application aside and follows.";
constexpr const char* kSecondActive = "A second active unit: its alive frames come while this unit sends.";
constexpr const char* kPartnerSaysActive = "The partner's server says it is active: this unit stays passive.";
constexpr const char* kPartnerSaysActive2 = "A second active unit: the partner's server says it is active.";
constexpr const char* kCopyDidNotStart = "The prepared copy did not start.";
constexpr const char* kKeptDidNotStart = "The kept application did not start.";
constexpr const char* kStaysPassive = "Nothing is running here: this unit is passive again.";
constexpr const char* kStartGivenUp =
    "A second active unit: its alive frames came before this unit's start, which it gives up.";

// `a` lies before `b`: a stamp another feeder took a moment earlier.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The time from `then` to the later `now`; the machine's stamps never lie
// further apart than kLongAgoMs.
uint32_t Elapsed(uint32_t then, uint32_t now) { return Before(now, then) ? 0 : now - then; }

}  // namespace

RoleMachine::RoleMachine(uint32_t runtime_mode, uint32_t now, RoleTraceSink trace, void* trace_context,
                         const RoleRules& rules)
    : mode_(runtime_mode), rules_(rules), trace_(trace), trace_context_(trace_context) {
  last_seen_ = started_ = role_since_ = now;
  partner_heard_at_ = serial_frame_at_ = serial_silent_from_ = serial_look_at_ = links_lost_at_ = now;
  copy_fresh_at_ = answered_at_ = answered_passive_since_ = answered_empty_since_ = claim_since_ = now;
  conflict_since_ = switch_at_ = now;
  partner_frame_at_ = heard_passive_since_ = lan_conflict_since_ = lan_conflict_at_ = partner_follows_at_ = now;
  partner_active_at_ = now;
  for (Lan& l : lan_) l.heard_at = l.silent_from = l.look_at = now;
}

// The stamp of this call, never earlier than one already seen; a gap longer
// than kOwnPauseMs since the last call is this unit's own pause.
uint32_t RoleMachine::Now(uint32_t now) {
  if (Before(now, last_seen_)) return last_seen_;
  const uint32_t gap = now - last_seen_;
  last_seen_ = now;
  if (gap > kOwnPauseMs) OwnPause(now);
  return now;
}

// A stamp older than kLongAgoMs is moved up to it: what it says (long ago)
// stays true, and no difference outgrows what 32 bits measure.
void RoleMachine::AgeStamps(uint32_t now) {
  for (uint32_t* s : {&started_, &role_since_, &partner_heard_at_, &serial_frame_at_, &serial_silent_from_,
                      &serial_look_at_, &links_lost_at_, &copy_fresh_at_, &answered_at_, &answered_passive_since_,
                      &answered_empty_since_, &switch_at_, &partner_active_at_,
                      &claim_since_, &conflict_since_, &partner_frame_at_, &heard_passive_since_,
                      &lan_conflict_since_, &lan_conflict_at_, &partner_follows_at_, &lan_[0].heard_at,
                      &lan_[0].silent_from, &lan_[0].look_at, &lan_[1].heard_at, &lan_[1].silent_from,
                      &lan_[1].look_at}) {
    if (Elapsed(*s, now) > kLongAgoMs) *s = now - kLongAgoMs;
  }
}

void RoleMachine::Trace(const char* text) {
  if (trace_ != nullptr) trace_(trace_context_, text);
}

void RoleMachine::Push(RoleAction action, int link, const char* reason) {
  if (queue_size_ == sizeof queue_ / sizeof queue_[0]) return;  // never: at most a few decisions a call
  queue_[(queue_head_ + queue_size_) % (sizeof queue_ / sizeof queue_[0])] = RoleDecision{action, link, reason};
  ++queue_size_;
}

bool RoleMachine::TakeDecision(RoleDecision* out) {
  if (queue_size_ == 0) return false;
  *out = queue_[queue_head_];
  queue_head_ = (queue_head_ + 1) % (sizeof queue_ / sizeof queue_[0]);
  --queue_size_;
  return true;
}

bool RoleMachine::serial_alive() const {
  return serial_heard_ && !(Elapsed(serial_silent_from_, serial_look_at_) > rules_.partner_silence_ms);
}

bool RoleMachine::LanUp(int lan) const {
  const Lan& l = lan_[lan - 1];
  return l.connected && l.heard && !(Elapsed(l.heard_at, l.look_at) > kFollowerTimeoutMs);
}

bool RoleMachine::LanSilent(int lan) const {
  const Lan& l = lan_[lan - 1];
  return Elapsed(l.silent_from, l.look_at) > kFollowerTimeoutMs;
}

bool RoleMachine::following() const {
  return role_ == UnitRole::kPassive && follow_link_ != 0 && LanUp(follow_link_);
}

// Neither LAN has carried a word of the partner for the follower time-out,
// and the serial line does not hear it. A backup that has never connected
// keeps trying for a while first: its partner may be starting too.
bool RoleMachine::PartnerGone(uint32_t now) const {
  if (serial_alive() || !LanSilent(1) || !LanSilent(2)) return false;
  return !(mode_ == 2 && !ever_connected_ && !(Elapsed(started_, now) > kFirstConnectWaitMs));
}

// Gone for certain: its server refused this unit where a LAN carries (no
// process listens), or nothing of it was heard on any link for kStaleWaitMs.
bool RoleMachine::PartnerKnownGone() const {
  if (partner_refused_) return true;
  // A partner whose kernel took the connection lives, only held up: its
  // newer data come back with it. (Its listener's backlog fills with the
  // askings it does not take, so later ones find no connection at all.)
  return !partner_frozen_ && Since(partner_heard_at_) > kStaleWaitMs;
}

// The copy took the partner's data until the partner went silent.
bool RoleMachine::CopyCurrent() const {
  return copy_ && copy_filled_ && !(Elapsed(copy_fresh_at_, partner_heard_at_) > kCopyCurrentMs);
}

bool RoleMachine::HeardPartnerPassive() const {
  bool passive = false;
  for (int n = 1; n <= 2; ++n) {
    if (!LanUp(n)) continue;
    if (lan_[n - 1].role == 'M') return false;
    passive = true;
  }
  return passive;
}

// The partner is active: what this unit kept aside is older than its data.
void RoleMachine::PartnerSeenActive(uint32_t now) {
  if (kept_ && role_ != UnitRole::kActive) kept_superseded_ = true;
  if (role_ != UnitRole::kActive) {
    partner_active_in_switch_ = true;
    partner_active_at_ = now;
  }
}

// A word of the partner on a link: it lives and speaks, whatever an asking
// found of it before.
void RoleMachine::HeardPartner(uint32_t now) {
  partner_heard_at_ = now;
  partner_heard_ = true;
  partner_refused_ = partner_frozen_ = false;
  frozen_looks_ = 0;
}

void RoleMachine::OwnPause(uint32_t now) {
  // An asking under way may have gathered its answers before the pause, or
  // given up on a server this unit's own pause kept unread: what it brings
  // is no word on the partner now, and it is made again.
  if (asking_) asking_stale_ = true;
  if (role_ == UnitRole::kActive) {
    if (!outputs_held_) claim_before_pause_ = claim_;
    claim_ = Claim::kWeak;
    claim_since_ = now;
    if (!outputs_held_) {
      outputs_held_ = true;
      Push(RoleAction::kHoldOutputs);
    }
    held_asks_ = 0;
    if (asking_) {
      asking_for_outputs_ = true;
    } else {
      Ask(true);
    }
  }
  // Whatever was heard passive before the pause is heard anew. What the
  // partner said during the pause is unknown, not silence: a link its server
  // dropped meanwhile was dropped because of this unit's own silence.
  heard_passive_ = false;
  if (role_ == UnitRole::kPassive) {
    // Holding the partner's data and following no one: the partner may be
    // handing its application over and waiting for this unit. Its server
    // says so at once; the silence it keeps would take a while.
    if (copy_ && copy_filled_ && !following() && !asking_ && pending_ == RoleAction::kNone) Ask(false);
    // A link heard before the pause counts as heard until the looks after it
    // say otherwise (a close, or the follower time-out without a word).
    for (Lan& l : lan_) {
      l.silent_from = l.look_at = now;
      if (l.connected && l.heard) l.heard_at = now;
    }
    serial_look_at_ = now;
    if (serial_heard_) serial_silent_from_ = now;
    partner_heard_at_ = now;
  }
}

void RoleMachine::PauseSeen(uint32_t now) {
  const uint32_t before = last_seen_;
  now = Now(now);
  // Not counted by the gap already: the pause was the cycle's, not the feeder's.
  if (!(Elapsed(before, now) > kOwnPauseMs)) OwnPause(now);
}

void RoleMachine::Tick(uint32_t now) {
  now = Now(now);
  AgeStamps(now);
  Decide(now);
}

void RoleMachine::SerialLooked(uint32_t now, bool whole_frame) {
  now = Now(now);
  serial_look_at_ = now;
  if (sending_) {
    if (whole_frame) {
      partner_frame_at_ = partner_heard_at_ = now;
      partner_heard_ = true;
      if (!conflict_) {
        conflict_ = true;
        conflict_since_ = now;
        Trace(kSecondActive);
      }
    } else if (conflict_ && Elapsed(partner_frame_at_, now) > rules_.partner_silence_ms) {
      conflict_ = false;
    }
  } else if (whole_frame) {
    serial_heard_ = true;
    serial_frame_at_ = serial_silent_from_ = now;
    HeardPartner(now);
    // Only an active unit sends its frames.
    PartnerSeenActive(now);
  }
}

void RoleMachine::LanConnected(int lan, uint32_t now) {
  now = Now(now);
  Lan& l = lan_[lan - 1];
  l.connected = true;
  l.heard = false;
  l.look_at = l.connected_at = now;
}

void RoleMachine::LanLooked(int lan, uint32_t now) {
  now = Now(now);
  lan_[lan - 1].look_at = now;
}

void RoleMachine::LanHeard(int lan, uint32_t now, uint8_t role, uint8_t state) {
  now = Now(now);
  Lan& l = lan_[lan - 1];
  l.connected = true;
  l.heard = true;
  l.heard_at = l.silent_from = l.look_at = now;
  l.role = role;
  l.state = state;
  ever_connected_ = true;
  HeardPartner(now);
  if (role == 'M') PartnerSeenActive(now);
}

void RoleMachine::LanClosed(int lan, uint32_t now) {
  now = Now(now);
  Lan& l = lan_[lan - 1];
  // Its kernel took the connection, the server said nothing for the
  // follower time-out: the partner is held up (as when asked).
  if (l.connected && !l.heard && Elapsed(l.connected_at, now) > kFollowerTimeoutMs && !Before(l.connected_at, partner_heard_at_)) {
    partner_frozen_ = true;
    partner_refused_ = false;
    ++frozen_looks_;
  }
  l.connected = false;
  l.heard = false;
  l.look_at = now;
}

// A word of the partner on a LAN, as this unit's server heard it: it
// follows, and holds a prepared copy or not.
void RoleMachine::PartnerFollows(uint32_t now, bool holds_copy) {
  now = Now(now);
  partner_follows_at_ = now;
  HeardPartner(now);
  partner_holds_copy_ = holds_copy;
  // A partner that follows is no second active unit; it is passive, and
  // what its server said when asked before it spoke is no word on it now.
  lan_conflict_ = false;
  if (role_ != UnitRole::kPassive) return;
  if (asking_) {
    if (answer_ < PartnerAnswer::kPassive) answer_ = PartnerAnswer::kPassive;
    // A follower with a copy holds one; what else it holds its server says,
    // and a follower hands nothing over.
    if (holds_copy) answer_empty_ = false;
    answer_hands_over_ = false;
  } else if (answered_ && answer_ < PartnerAnswer::kPassive) {
    answered_ = false;  // it said nothing when asked, and speaks now: asked again
  }
}

// The partner holds this unit's data as its copy, data copied after what the
// claim counts from: this unit's are the newest. A status alone says less:
// one the partner sent before it took over, or while its follower was
// ending, can still arrive.
void RoleMachine::PartnerTookData(uint32_t now, uint32_t copied_at) {
  now = Now(now);
  if (role_ == UnitRole::kActive && !Before(copied_at, claim_since_)) claim_ = Claim::kConfirmed;
}

void RoleMachine::PartnerAnswered(int, uint32_t now, PartnerAnswer answer, bool holds_nothing, bool hands_over) {
  now = Now(now);
  if (!asking_ || asking_stale_) return;
  if (answer > answer_) answer_ = answer;
  if (answer >= PartnerAnswer::kPassive) answer_from_server_ = true;
  if (answer == PartnerAnswer::kPassive && !holds_nothing) answer_empty_ = false;
  if (answer == PartnerAnswer::kPassive && !hands_over) answer_hands_over_ = false;
}

void RoleMachine::CopyPrepared(uint32_t now) {
  now = Now(now);
  copy_ = true;
  copy_filled_ = false;
}

void RoleMachine::CopyFilled(uint32_t now) {
  now = Now(now);
  if (!copy_) return;
  copy_filled_ = true;
  copy_fresh_at_ = partner_heard_at_ = now;
  partner_heard_ = true;
}

void RoleMachine::CopyReleased(uint32_t now) {
  now = Now(now);
  copy_ = false;
  copy_filled_ = false;
}

void RoleMachine::SwitchRequested(uint32_t now, bool partner_holds_copy) {
  now = Now(now);
  const char* why = nullptr;
  if (role_ != UnitRole::kActive) {
    why = "this unit is not the active one";
  } else if (pending_ != RoleAction::kNone) {
    why = "a change of role is under way";
  } else if (outputs_held_) {
    why = "this unit paused and asks its partner whether it took over";
  } else if (conflict_ || lan_conflict_) {
    why = "a second active unit is met";
  } else if (!running_) {
    why = "no application runs on this unit";
  } else if (!partner_holds_copy) {
    why = "no partner holds a prepared copy of the application";
  }
  if (why != nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "Switch to passive refused: %s", why);
    Trace(text);
    Push(RoleAction::kRefuseSwitch, 0, why);
    return;
  }
  pending_ = RoleAction::kHandOver;
  Push(RoleAction::kHandOver);
}

void RoleMachine::Ran(RoleAction action, uint32_t now, bool ok, const char* why) {
  now = Now(now);
  if (action == pending_) pending_ = RoleAction::kNone;
  switch (action) {
    case RoleAction::kTakeOver:
      // The copy became the running application, or went with the failure.
      // Nothing is kept beside it: a kept application goes as soon as a
      // filled copy is held (DecideRole), before any takeover, so a failed
      // takeover leaves nothing older to fall back on.
      copy_ = copy_filled_ = false;
      running_ = ok;
      if (!ok) StartFailed(kCopyDidNotStart, now);
      break;
    case RoleAction::kResumeKept:
      // Resumed, or given up by a failure: nothing is kept either way.
      kept_ = kept_superseded_ = false;
      running_ = ok;
      if (!ok) StartFailed(kKeptDidNotStart, now);
      break;
    case RoleAction::kColdStart:
      running_ = ok;
      break;
    case RoleAction::kGiveUpKept:
      kept_ = kept_superseded_ = false;
      break;
    case RoleAction::kReleaseCopy:
      copy_ = copy_filled_ = false;
      break;
    case RoleAction::kHandOver:
      if (ok) {
        // The partner took the application's last data: it holds them as
        // new as these, and runs them on once it took over, which this unit
        // may never see (no serial line, no link it can follow).
        kept_ = true;
        kept_from_switch_ = true;
        kept_superseded_ = true;
        running_ = false;
        role_ = UnitRole::kHandingOver;
        role_since_ = switch_at_ = now;
        hand_over_asked_ = hand_over_refused_ = hand_over_partner_restarted_ = false;
        hand_over_refusals_ = frozen_looks_ = 0;
        partner_active_in_switch_ = false;
        sending_ = false;
        serial_heard_ = false;
        conflict_ = false;
      } else {
        char text[160];
        std::snprintf(text, sizeof text, "Switch to passive refused: %s", why);
        Trace(text);
      }
      break;
    case RoleAction::kYield:
      if (ok && role_ == UnitRole::kActive) {
        if (running_) {
          // The partner is active: what is kept is older than its data.
          kept_ = true;
          kept_from_switch_ = false;
          kept_superseded_ = true;
        }
        running_ = false;
        BecomePassive(now);
      }
      break;
    case RoleAction::kAskPartner:
      AfterAsking(now);
      break;
    default:
      break;
  }
  Decide(now);
}

void RoleMachine::End() {
  role_ = UnitRole::kEnded;
  queue_size_ = 0;
}

void RoleMachine::Ask(bool for_outputs) {
  asking_ = true;
  asking_for_outputs_ = for_outputs;
  answer_ = PartnerAnswer::kNone;
  answer_empty_ = answer_hands_over_ = true;
  answer_from_server_ = false;
  Push(RoleAction::kAskPartner);
}

void RoleMachine::AfterAsking(uint32_t now) {
  asking_ = false;
  if (asking_stale_) {
    asking_stale_ = false;
    Ask(asking_for_outputs_);
    return;
  }
  // What it holds, and whether it hands over, only its server says.
  if (!answer_from_server_) answer_empty_ = answer_hands_over_ = false;
  answered_at_ = now;
  const bool partner_active = answer_ == PartnerAnswer::kActive;
  if (partner_active) PartnerSeenActive(now);
  // Refused where a LAN carries: no server of the partner listens. Taken
  // but not answered: it is held up. An answer ends both.
  if (answer_ == PartnerAnswer::kGone) {
    partner_refused_ = true;
    partner_frozen_ = false;
  } else if (answer_ == PartnerAnswer::kFrozen) {
    partner_frozen_ = true;
    partner_refused_ = false;
  } else if (answer_ != PartnerAnswer::kNone) {
    // Its server's word is the partner's word.
    HeardPartner(now);
  }
  // A held-up kernel's backlog fills with the connections its process does
  // not take, and the next ones find none at all: no connection is no word
  // either way. Only a connection its kernel took and its server did not
  // answer is a look at the partner held up now.
  if (answer_ == PartnerAnswer::kFrozen) {
    ++frozen_looks_;
  } else if (answer_ != PartnerAnswer::kNone) {
    frozen_looks_ = 0;
  }
  if (asking_for_outputs_) {
    if (role_ != UnitRole::kActive) return;
    if (partner_active) {
      // A second active unit: which one yields is DecideActive's to say.
      if (!lan_conflict_) {
        lan_conflict_ = true;
        lan_conflict_since_ = now;
        Trace(kPartnerSaysActive2);
      }
      lan_conflict_at_ = now;
    } else {
      lan_conflict_ = false;
      // Held outputs wait for a second asking's word: a passive answer may
      // come from a partner that was deciding to take over as this unit
      // came back (its server says so once it starts), and a server that
      // took the connection and said nothing, or none reached, may be a
      // partner that took over and moved this unit's addresses to itself
      // meanwhile. A refusal is sure: no process of the partner listens.
      const bool sure = answer_ == PartnerAnswer::kGone || ++held_asks_ >= 2;
      if (outputs_held_ && !sure) {
        Ask(true);
        return;
      }
      if (outputs_held_ && pending_ != RoleAction::kYield && !conflict_) {
        // A unit that yields, or meets a second active unit on the serial
        // line, keeps its outputs held whatever the asking found. Nobody
        // took over during the pause: the data are as new as before it.
        outputs_held_ = false;
        claim_ = claim_before_pause_;
        Push(RoleAction::kReleaseOutputs);
      }
    }
    return;
  }
  if (role_ == UnitRole::kHandingOver) {
    // Refused: no process of the partner listens. Passive and holding
    // nothing: it lost the copy the hand-over filled (its takeover did not
    // start). Either way it takes nothing over. Twice in a row, as a
    // margin only: what the partner's server says it holds is what its
    // role thread last published, a turn (10 ms) after its follower filled
    // the copy, and one asking period covers that lag many times over. No
    // schedule has shown a race that a single answer would lose.
    const bool empty = answer_ == PartnerAnswer::kPassive && answer_empty_;
    hand_over_refusals_ = answer_ == PartnerAnswer::kGone || empty ? hand_over_refusals_ + 1 : 0;
    if (answer_ == PartnerAnswer::kPassive && hand_over_refused_) hand_over_partner_restarted_ = true;
    if (answer_ == PartnerAnswer::kGone) hand_over_refused_ = true;
    if (partner_active) {
      Trace(kSwitchedToPassive);
      BecomePassive(now);
    }
    return;
  }
  if (role_ != UnitRole::kPassive) return;
  // A run of passive answers tells since when the partner has been passive.
  const bool run = answered_ && last_answer_ == PartnerAnswer::kPassive;
  if (answer_ != PartnerAnswer::kPassive || !run) answered_passive_since_ = now;
  // And since when every one of them has said it holds nothing.
  if (answer_ != PartnerAnswer::kPassive || !answer_empty_ || !(run && last_answer_empty_)) {
    answered_empty_since_ = now;
  }
  last_answer_empty_ = answer_ == PartnerAnswer::kPassive && answer_empty_;
  if (partner_active && last_answer_ != PartnerAnswer::kActive) Trace(kPartnerSaysActive);
  last_answer_ = answer_;
  answered_ = true;
}

void RoleMachine::Yield() {
  pending_ = RoleAction::kYield;
  Trace(kYielding);
  Push(RoleAction::kYield);
}

// The follower's link decisions not yet carried out belong to the passive
// role: a start ends the follower, and a session begun now would give up
// the copy being taken over.
void RoleMachine::DropLinkDecisions() {
  const uint32_t room = sizeof queue_ / sizeof queue_[0];
  RoleDecision kept[sizeof queue_ / sizeof queue_[0]];
  uint32_t n = 0;
  for (uint32_t i = 0; i < queue_size_; ++i) {
    const RoleDecision& d = queue_[(queue_head_ + i) % room];
    if (d.action != RoleAction::kFollow && d.action != RoleAction::kLeaveLinks) kept[n++] = d;
  }
  for (uint32_t i = 0; i < n; ++i) queue_[i] = kept[i];
  queue_head_ = 0;
  queue_size_ = n;
}

// One transition from passive to active, however the unit starts.
void RoleMachine::Start(RoleAction how, uint32_t now) {
  DropLinkDecisions();
  role_ = UnitRole::kActive;
  role_since_ = now;
  sending_ = true;
  conflict_ = lan_conflict_ = outputs_held_ = false;
  answered_at_ = partner_follows_at_ = now;
  // A cold start's data are the oldest there are, and so are those of a
  // kept application the partner took over since: another active unit's win.
  // A resume beside a partner held up in the switch takes over from it, as
  // a takeover from a held-up active unit does: the partner yields once it
  // wakes (a paused unit is weak). Yet a partner that only answered late
  // (its server held up by a loaded machine) may have taken over: against
  // its takeover this claim yields.
  claim_ = how == RoleAction::kColdStart                          ? rules_.cold_start_claim
           : frozen_resume_                                        ? Claim::kOverHeldUp
           : how == RoleAction::kResumeKept && kept_superseded_ ? Claim::kWeak
                                                                 : Claim::kTookOver;
  claim_since_ = now;
  follow_link_ = 0;
  heard_passive_ = answered_ = false;
  last_answer_ = PartnerAnswer::kNone;
  pending_ = how;
  switch (how) {
    case RoleAction::kTakeOver: Trace(kSwitchToActive); break;
    case RoleAction::kColdStart: Trace(kStartAsActive); break;
    default:
      Trace(frozen_resume_                          ? kResumeBesideFrozen
            : kept_from_switch_ && !partner_refused_ ? kResumeAfterSwitch
                                                     : kResumeAfterLoss);
      break;
  }
  frozen_resume_ = false;
  Push(how);
}

// A start waits for the follower to end; a partner whose alive frames came
// meanwhile is active, and the start is given up before anything runs (the
// copy stays with the follower).
bool RoleMachine::StartStillDue(uint32_t now) {
  now = Now(now);
  if (role_ != UnitRole::kActive || running_ || !conflict_) return true;
  Trace(kStartGivenUp);
  pending_ = RoleAction::kNone;
  BecomePassive(now);
  return false;
}

// What this unit held did not start: it is passive again, and the passive
// unit's rules decide what runs where.
void RoleMachine::StartFailed(const char* what, uint32_t now) {
  Trace(what);
  Trace(kStaysPassive);
  BecomePassive(now);
}

void RoleMachine::BecomePassive(uint32_t now) {
  role_ = UnitRole::kPassive;
  role_since_ = now;
  // What the line brought while this unit sent is no word on the partner now.
  if (sending_) serial_heard_ = false;
  sending_ = false;
  if (outputs_held_) Push(RoleAction::kReleaseOutputs);
  claim_ = Claim::kWeak;
  outputs_held_ = conflict_ = lan_conflict_ = false;
  follow_link_ = 0;
  heard_passive_ = answered_ = false;
  last_answer_ = PartnerAnswer::kNone;
  answered_at_ = now;
  for (Lan& l : lan_) l = Lan{false, false, now, now, now, now, 0};
  Push(RoleAction::kBecomePassive);
}

// The follower follows on a LAN that carries the partner's word: the current
// one while it does, else the other one, else none.
void RoleMachine::ChooseLink() {
  if (follow_link_ != 0 && LanUp(follow_link_)) return;
  const int first = follow_link_ == 0 ? 1 : 3 - follow_link_;
  for (int n : {first, 3 - first}) {
    if (n != follow_link_ && LanUp(n)) {
      follow_link_ = n;
      Push(RoleAction::kFollow, n);
      return;
    }
  }
  if (follow_link_ != 0) {
    follow_link_ = 0;
    links_lost_at_ = last_seen_;
    Push(RoleAction::kLeaveLinks);
  }
}

void RoleMachine::Decide(uint32_t now) {
  switch (role_) {
    case UnitRole::kPassive: DecidePassive(now); break;
    case UnitRole::kActive: DecideActive(now); break;
    case UnitRole::kHandingOver: DecideHandingOver(now); break;
    case UnitRole::kEnded: break;
  }
}

// The wait is for the partner to take over: its alive frames show it did,
// or its server says M when asked, and this unit follows it from then on.
// Meanwhile the partner is asked every kHandOverAskMs. Refused by its server
// (no process of the partner listens any more) or passive holding nothing
// (its takeover did not start) at two askings in a row, with no frame of it
// on the serial line; or refused and then passive (its process started
// again and lost what it was handed): nobody takes the application over and
// the plant would stand still for the whole wait, so the application kept
// aside resumes at once. So it does beside a partner held up at two
// askings in a row (FrozenSinceSwitch). A partner that cannot be reached
// may have taken over unseen: the wait goes on.
void RoleMachine::DecideHandingOver(uint32_t now) {
  if (Elapsed(role_since_, now) > kHandOverWaitMs || (serial_heard_ && Before(role_since_, serial_frame_at_))) {
    Trace(kSwitchedToPassive);
    BecomePassive(now);
    return;
  }
  if (pending_ != RoleAction::kNone || asking_) return;
  if ((hand_over_refusals_ >= 2 || hand_over_partner_restarted_) && kept_) {
    Start(RoleAction::kResumeKept, now);
    return;
  }
  if (FrozenSinceSwitch()) {
    frozen_resume_ = true;
    Start(RoleAction::kResumeKept, now);
    return;
  }
  if (!hand_over_asked_ || Elapsed(answered_at_, now) > kHandOverAskMs) {
    hand_over_asked_ = true;
    Ask(false);
  }
}

// Of two passive units the one holding data leads, the main first; with
// nothing held the main leads after a while and the backup never. `since` to
// `at`: how long the partner has been passive, by its own words.
bool RoleMachine::LeadDue(uint32_t since, uint32_t at, uint32_t empty_wait, bool asked_leads_to_me) const {
  const bool data = (copy_ && copy_filled_) || kept_;
  if (!data && mode_ != 1) return false;
  // A partner that said lately it holds a copy has data this unit has not.
  if (!data && partner_holds_copy_ && !(Since(partner_follows_at_) > kColdStartWaitMs)) return false;
  // The wait gives a partner that may hold data the first turn; one that
  // says it holds nothing, on its LANs or when asked (`asked_leads_to_me`),
  // has nothing to lead with (a main started again at once beside a backup
  // that holds the data, say), nor has one that hands its application over
  // (it waits for this unit, whose copy took its last data); a main holding
  // nothing gives one that says it holds nothing only the time its word may
  // lag behind what it holds.
  const bool partner_empty = PartnerSaysItHoldsNothing();
  const uint32_t wait = data ? (mode_ == 1 || partner_empty || asked_leads_to_me ? 0 : kDataLeadWaitMs)
                             : (partner_empty ? std::min(empty_wait, kDataLeadWaitMs) : empty_wait);
  return wait == 0 || Elapsed(since, at) > wait;
}

// The partner's server, passive, says it holds nothing (kHoldsNothing) on
// every LAN that carries its word: neither a copy with data nor an
// application kept aside.
bool RoleMachine::PartnerSaysItHoldsNothing() const {
  bool said = false;
  for (int n = 1; n <= 2; ++n) {
    if (!LanUp(n)) continue;
    if (lan_[n - 1].state != kHoldsNothing) return false;
    said = true;
  }
  return said;
}

// The partner is held up in the switch that kept this unit's application
// aside: its kernel took a connection (an asking's, or the follower's) that
// its server never answered, twice with no word of it between, or once
// after its alive frames stopped (two looks of two links). It was never
// seen active since the switch, or last seen so within kFrozenInSwitchMs
// of it (its takeover came a moment before its pause), and this unit holds
// no filled copy of its data: what it ran unseen is lost with its pause, as
// with a kill, and the kept application is the newest data there are.
bool RoleMachine::FrozenSinceSwitch() const {
  if (!kept_ || !kept_from_switch_ || (copy_ && copy_filled_) || frozen_looks_ == 0) return false;
  if (frozen_looks_ < 2 && !(serial_heard_ && !serial_alive())) return false;
  return !partner_active_in_switch_ || InSwitchWindow(partner_active_at_);
}

// A stamp no later than kFrozenInSwitchMs after the last switch (one that
// lies within the machine's reach of now).
bool RoleMachine::InSwitchWindow(uint32_t stamp) const {
  return Since(switch_at_) < kLongAgoMs && !Before(switch_at_ + kFrozenInSwitchMs, stamp);
}

// The partner's server said a moment ago, on every LAN that answered, that
// it hands its application over (passive, keeping it: {?R}), and no frame of
// it came since: its last data are in this unit's filled copy, and it waits
// for this unit to take over. A partner that resumes says M from the
// moment it decides to.
bool RoleMachine::HandsOverToThisUnit(uint32_t now) const {
  return copy_ && copy_filled_ && answered_ && answer_ == PartnerAnswer::kPassive && answer_hands_over_ &&
         !(Elapsed(answered_at_, now) > kHandOverAskMs) && !(serial_heard_ && !Before(serial_frame_at_, answered_at_));
}

// A copy built from the code alone holds no data to take over: it goes first
// (a cold start or a resume needs the place it takes).
void RoleMachine::StartWithWhatIsHeld(uint32_t now) {
  if (copy_ && !copy_filled_) {
    // Decided again once the copy has gone.
    frozen_resume_ = false;
    pending_ = RoleAction::kReleaseCopy;
    Push(RoleAction::kReleaseCopy);
    return;
  }
  Start(copy_ ? RoleAction::kTakeOver : kept_ ? RoleAction::kResumeKept : RoleAction::kColdStart, now);
}

// The partner is gone from the LANs and the serial line: take over with a
// copy that has its data until it went silent; else, once its server has
// been asked, resume or cold-start, unless it says it is active (or passive
// and not yet to be led). Data older than the partner's (a stale copy, a
// superseded application) wait until the partner is known gone; nothing
// held waits out a hand-over the partner may be in.
void RoleMachine::DecideGonePartner(uint32_t now) {
  heard_passive_ = false;
  if (CopyCurrent()) {
    StartWithWhatIsHeld(now);
    return;
  }
  // A partner that took over in a switch a moment ago, or is held up since,
  // is asked as often as in a hand-over: its pause is taken over as soon.
  const bool in_switch = kept_ && kept_from_switch_ && InSwitchWindow(last_seen_);
  const uint32_t fresh = answer_ == PartnerAnswer::kActive && !in_switch       ? kAskAgainMs
                         : in_switch || (frozen_looks_ > 0 && kept_from_switch_) ? kHandOverAskMs
                                                                                : kFollowerTimeoutMs;
  if (!answered_ || Elapsed(answered_at_, now) > fresh) {
    Ask(false);
    return;
  }
  // A partner that says it is passive runs nothing: what this unit holds is
  // then the newest there is, and leads as held data lead.
  const bool older = (copy_ && copy_filled_) || (kept_ && kept_superseded_);
  if (older) {
    if ((answer_ != PartnerAnswer::kActive && PartnerKnownGone()) ||
        (answer_ == PartnerAnswer::kPassive &&
         LeadDue(answered_passive_since_, answered_at_, kEmptyLeadOnAskingMs, answer_hands_over_ || answer_empty_))) {
      StartWithWhatIsHeld(now);
    } else if (FrozenSinceSwitch()) {
      frozen_resume_ = true;
      StartWithWhatIsHeld(now);
    }
    return;
  }
  if (copy_ && !copy_filled_) {
    StartWithWhatIsHeld(now);
    return;
  }
  // Nothing held: a partner held up holds the data (they come back with it),
  // and one that fell silent lately may hold a kept application through a
  // hand-over (unless its server refused: its process is gone). One heard
  // now is led or not by the rules below.
  const uint32_t silent = Since(partner_heard_at_);
  const uint32_t cold_start_wait = kColdStartWaitMs + (mode_ == 2 ? kBackupColdStartLagMs : 0);
  if (!kept_ && (partner_frozen_ || (partner_heard_ && !partner_refused_ && silent > kFollowerTimeoutMs &&
                                      !(silent > cold_start_wait)))) {
    return;
  }
  // No partner to be reached, or one that says it is passive and is due to
  // be led. A partner that answers only when asked may be handing its
  // application over, with its data kept aside for the hand-over's wait
  // (its answers then say it holds data); one held up holds its data.
  const bool lead = answer_empty_ ? LeadDue(answered_empty_since_, answered_at_, kDataLeadWaitMs)
                                  : LeadDue(answered_passive_since_, answered_at_, kEmptyLeadOnAskingMs);
  if (answer_ == PartnerAnswer::kNone || answer_ == PartnerAnswer::kGone ||
      (answer_ == PartnerAnswer::kPassive && lead)) {
    StartWithWhatIsHeld(now);
  }
}

void RoleMachine::DecidePassive(uint32_t now) {
  DecideRole(now);
  // The follower's link is chosen only while the unit stays passive: a
  // session begun beside a start would give up the copy being taken over.
  if (role_ == UnitRole::kPassive) ChooseLink();
}

void RoleMachine::DecideRole(uint32_t now) {
  if (pending_ != RoleAction::kNone || asking_) return;
  // A copy that holds the partner's data is newer than anything kept.
  if (kept_ && copy_ && copy_filled_) {
    pending_ = RoleAction::kGiveUpKept;
    Push(RoleAction::kGiveUpKept);
    return;
  }
  if (HandsOverToThisUnit(now)) {
    StartWithWhatIsHeld(now);
    return;
  }
  if (PartnerGone(now)) {
    DecideGonePartner(now);
    return;
  }
  answered_ = false;
  // A copy built from the code alone, of a partner that lives on the serial
  // line only (a frame came well after the LANs went): it would take no data.
  // A filled copy stays while the partner lives on any link: its data are
  // the newest this unit has.
  if (copy_ && !copy_filled_ && follow_link_ == 0 && serial_alive() &&
      Before(links_lost_at_ + 2 * kAlivePeriodMs, serial_frame_at_)) {
    pending_ = RoleAction::kReleaseCopy;
    Push(RoleAction::kReleaseCopy);
    return;
  }
  if (!HeardPartnerPassive()) {
    heard_passive_ = false;
    return;
  }
  uint32_t heard = 0;
  bool any = false;
  for (int n = 1; n <= 2; ++n) {
    if (LanUp(n) && (!any || Before(heard, lan_[n - 1].heard_at))) heard = lan_[n - 1].heard_at;
    any = any || LanUp(n);
  }
  if (!heard_passive_) {
    heard_passive_ = true;
    heard_passive_since_ = heard;
  }
  // A copy built from the code alone takes no data from a partner that runs
  // nothing: it goes, or the partner, told of a copy, would wait on it.
  if (copy_ && !copy_filled_ && Elapsed(heard_passive_since_, heard) > kCopyCurrentMs) {
    pending_ = RoleAction::kReleaseCopy;
    Push(RoleAction::kReleaseCopy);
    return;
  }
  if (LeadDue(heard_passive_since_, heard, kEmptyLeadWaitMs)) StartWithWhatIsHeld(now);
}

// How long a second active unit's frames must come before this unit yields:
// the weaker the claim the sooner, the backup before the main at equal
// claims; a confirmed main never yields.
uint32_t RoleMachine::YieldAfterMs() const {
  // Between a weak main's wait and a backup's that took over: a woken
  // partner, weak, yields first, and so does this unit to a takeover.
  if (claim_ == Claim::kOverHeldUp) return kYieldGraceMs * 3 / 4;
  const uint32_t rank = claim_ == Claim::kWeak ? 0 : claim_ == Claim::kTookOver ? 1 : 2;
  // Two weak units (both started while apart, say): the backup at once, and
  // the main only if the backup's frames or word go on past half a grace,
  // so that the main runs on. It still yields well before a backup that
  // took over would.
  if (rank == 0) return mode_ == 1 ? kYieldGraceMs / 2 : 0;
  if (rank == 2 && mode_ == 1) return UINT32_MAX;
  return (2 * rank - (mode_ == 1 ? 0 : 1)) * kYieldGraceMs;
}

// A second active unit is met: the one whose data are older yields. A weak
// unit asks its partner again from time to time: without the serial line a
// partner that took over shows no other way.
void RoleMachine::DecideActive(uint32_t now) {
  if (pending_ != RoleAction::kNone) return;
  // An answer that said M is no word on the partner once kAskAgainMs have
  // passed without another.
  if (lan_conflict_ && Elapsed(lan_conflict_at_, now) > 2 * kAskAgainMs) lan_conflict_ = false;
  if (conflict_ || lan_conflict_) {
    const uint32_t lasted = std::max(conflict_ ? Elapsed(conflict_since_, partner_frame_at_) : 0,
                                     lan_conflict_ ? Elapsed(lan_conflict_since_, lan_conflict_at_) : 0);
    const uint32_t after = YieldAfterMs();
    if (after == 0 || (after != UINT32_MAX && lasted > after)) {
      Yield();
      return;
    }
  }
  const bool followed = !(Elapsed(partner_follows_at_, now) > kAskAgainMs);
  const bool unsure = claim_ == Claim::kWeak || claim_ == Claim::kOverHeldUp;
  const uint32_t again = unsure ? kWeakAskAgainMs : kAskAgainMs;
  if ((unsure || !followed) && !asking_ && Elapsed(answered_at_, now) > again) Ask(true);
}

}  // namespace velmora
