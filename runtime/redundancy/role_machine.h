#pragma once
// A redundant unit's role, decided in one place. Every decision about who is
// active lives here: whom the follower follows and on which LAN, when the
// partner counts as gone, when this unit takes over, resumes the application
// it kept aside or cold-starts, when a switch is refused, when a second active
// unit is met and which of the two yields, when a kept application may go,
// and when the cycle's outputs are held.
//
// Plain code: no threads, sockets, sleeps or globals. Whoever feeds it holds
// it alone (the unit's role thread, role_thread.h) and passes the system tick
// with every observation. Observations go in (what the serial line, the
// LANs, this unit's server, the cycle and the life cycle saw), decisions come
// out (TakeDecision); the feeder carries each out and reports how it ran
// (Ran). Each role change is one transition, traced with the layer's own
// texts.
//
// Time. Every stamp is taken as the 32-bit difference to the latest one, and
// no stamp the machine keeps is let grow older than kLongAgoMs: a stamp is
// never older than the layer can measure, however long the unit ran or was
// held up.
//
// Silence is judged by looks, never by the clock alone: a link is silent for
// the time between the partner's last message and the feeder's last look at
// the link. A unit held up itself (a pause, a starved thread) therefore never
// reads its own pause as the partner's silence; it only sees that it paused.
//
// How new the data are. A unit knows it from what it saw:
// - a copy is as new as the partner's data until the partner lives on after
//   the copy last took data (it lived on the serial line alone, say): then
//   it is stale, and takes over only once the partner is known gone;
// - an application kept aside by a yield or a hand-over is older than the
//   partner's (the partner took its last data, and may run them on unseen):
//   it is superseded, and resumes only once the partner is known gone, or
//   says it is passive (it took nothing over);
// - an active unit's claim is weak after its own pause or a cold start or
//   the resume of a superseded application; it took over (a takeover or a
//   resume); it is confirmed once its partner took, into its copy, data this
//   unit copied after it became active and after its last pause.
// The partner is known gone when its server refused this unit's connect on a
// LAN that carries (nothing listens there: its process is gone), or after
// kStaleWaitMs without a word of it on any link, unless its kernel still
// takes a connection (a unit held up, whose data come back with it).
//
// Two active units. An active unit reads the serial line while it sends: a
// whole frame of the partner is a second active unit. So is a partner's
// server that says "M" when asked; an active unit asks after its own pause,
// and every kAskAgainMs while no partner follows it (without the serial
// line nothing else would show a second active unit). The one whose data
// are older yields, decided alike on both sides without a word between
// them: after a time that grows with the claim (weak, took over, then
// confirmed) and, for equal claims, the backup before the main (a weak
// backup at once, a confirmed main never). A weak unit asks every
// kWeakAskAgainMs, so that two weak units find each other within less than
// the weak main's wait. The unit that yields keeps its application aside, as
// a switch does, and follows. After its own pause an active unit holds its
// outputs until its partner's server refuses it (no process listens) or two
// askings find no active partner; the claim it had before then comes back.
// A start whose follower ends only after the partner's alive frames came
// again is given up before anything runs.
//
// Nothing newer is lost for older data: a takeover needs a copy that holds
// the partner's data; a kept application is given up only once a filled copy
// is held, or once a takeover has run; a cold start only when nothing is held
// and the partner, heard lately, may hold something no longer. Before this
// unit resumes or cold-starts it asks the partner's server on both LANs: a
// partner that says it is active keeps this unit passive. Of two passive
// units that hear each other, the one holding data leads (the main at once,
// the backup after kDataLeadWaitMs, or at once beside a partner whose
// server says it holds nothing); with nothing held, the main leads after
// kEmptyLeadWaitMs and the backup never. A unit that handed its application
// over asks the partner while it waits for the takeover: one that says it
// is active took over; one whose server refuses twice, or refuses and then
// answers passive, or answers twice that it is passive holding nothing,
// lost what it was handed, and the kept application resumes at once. A
// partner held up in the switch (its kernel takes the askings, its server
// says nothing), before its takeover or just after it, is taken over as a
// held-up active unit is: twice held up, or silent on the serial line after
// its frames and then held up, and the kept application resumes with a
// claim between a weak one and a takeover's; what the partner ran and never
// sent dies with its pause, as with a kill, and once it wakes it yields or
// follows. A partner whose server says it holds nothing is no partner in a
// hand-over: a main holding nothing leads beside it after kDataLeadWaitMs.
// A copy built from the code alone goes beside a partner that stays
// passive: it would take no data, and the partner, told of a copy, would
// wait on it.
#include <cstdint>

#include "redundancy/redundancy_timings.h"

namespace velmora {

// A gap between two looks of this unit longer than this is its own pause:
// its partner may have found its LANs silent for the follower time-out (less
// the period it looks in), and without the serial line that is enough for a
// takeover.
constexpr uint32_t kOwnPauseMs = kFollowerTimeoutMs - kAlivePeriodMs;
// A second active unit: the unit whose claim is the next weaker than a weak
// one yields after this long, and so on.
constexpr uint32_t kYieldGraceMs = 2000;
// Two passive units that hear each other: the backup holding data, and the
// main holding none, give a partner that holds data this long to lead.
constexpr uint32_t kDataLeadWaitMs = 1000;
constexpr uint32_t kEmptyLeadWaitMs = 3000;
// A backup that has never connected keeps trying this long before it counts
// the partner as gone.
constexpr uint32_t kFirstConnectWaitMs = 10000;
// A unit that handed its application over waits this long for the partner to
// take it before it follows; it follows at once once the partner's alive
// frames, or its server when asked, show it took over, and resumes at once
// once the askings show that nobody took it over (see the header). Meanwhile
// its server takes no connection.
constexpr uint32_t kHandOverWaitMs = 20 * kFollowerTimeoutMs;
// A unit handing its application over asks the partner's server this often
// whether the partner took it over or is gone.
constexpr uint32_t kHandOverAskMs = kAlivePeriodMs;
// The main holding nothing, whose partner answers only when asked (it cannot
// follow it: the addresses did not move), gives it this long to lead.
constexpr uint32_t kEmptyLeadOnAskingMs = kHandOverWaitMs + 2 * kDataLeadWaitMs;
// A unit holding nothing does not cold-start within this long of the
// partner's last word: the partner may hold a kept application through a
// hand-over's wait, and lead with it afterwards.
constexpr uint32_t kColdStartWaitMs = kEmptyLeadOnAskingMs;
// Two units holding nothing that lost each other's LANs at the same moment
// wait out the same silence; the backup waits this much longer, so that the
// main's alive frames reach it before it would start beside the main.
constexpr uint32_t kBackupColdStartLagMs = kDataLeadWaitMs;
// A stale copy or a superseded kept application runs after this long without
// a word of the partner on any link, when nothing showed it gone before: a
// partner held up that long is gone for the plant.
constexpr uint32_t kStaleWaitMs = 10000;
// A copy is stale once the partner lived on this long after it last took data.
constexpr uint32_t kCopyCurrentMs = kFollowerTimeoutMs + 2 * kAlivePeriodMs;
// A passive unit told by the partner's server that it is active asks again
// no sooner than this.
constexpr uint32_t kAskAgainMs = 2000;
// A weak active unit asks its partner's server this often: two weak units
// that meet only on the LANs then find each other within this of one
// another, well within the weak main's yield wait (kYieldGraceMs / 2).
constexpr uint32_t kWeakAskAgainMs = kAskAgainMs / 4;
// A kept application from a switch resumes beside a partner held up that was
// seen active no later than this after the switch: it took over a moment
// before its pause (a takeover comes a serial silence after the switch),
// and what it ran since dies with it, as with a kill. One that ran on
// longer holds newer data, which come back with it.
constexpr uint32_t kFrozenInSwitchMs = 2 * kPartnerSilenceMs;
// Settle time: once every fault has ended (both units running, every link
// carrying), at most one unit is active within this time. A second active
// unit shows on the serial line within a frame period and a receiver's pass;
// without it, the LANs' asking within kAskAgainMs; of the claims that can
// meet, the one that yields last does so after two graces; the yield then
// stops the application's cycle, which takes a cycle. The rest is margin for
// passes held up on a loaded machine.
constexpr uint32_t kSettleMs = 2 * kYieldGraceMs + kAskAgainMs + 2 * kPartnerSilenceMs;
// Takeover time: an active unit that freezes while its partner follows it
// with a filled copy, on LANs that carry, is replaced within this time: the
// serial line's silence time (the LANs' shorter follower time-out passes
// meanwhile), a receiver's pass and a frame period to see it, and the
// takeover's own start.
constexpr uint32_t kTakeOverMs = kPartnerSilenceMs + 2 * kAlivePeriodMs + kFollowerTimeoutMs;
// No stamp the machine keeps grows older than this.
constexpr uint32_t kLongAgoMs = 3600000;

enum class UnitRole : uint8_t {
  kPassive,      // follows or looks for the partner; runs nothing of its own
  kActive,       // runs the application (or nothing, when nothing can run)
  kHandingOver,  // a switch was taken: outputs stopped, the partner takes over
  kEnded,        // the runtime ends
};

// How sure an active unit is that its data are the newest.
enum class Claim : uint8_t {
  kWeak,       // it paused, cold-started, or resumed a superseded application
  // It resumed what it kept in a switch beside a partner held up in it: a
  // partner that wakes (weak, having paused) yields to it, and one that was
  // only slow to answer and took over meanwhile does not.
  kOverHeldUp,
  kTookOver,   // it took over or resumed; its partner has not taken its data since
  kConfirmed,  // its partner took its data since it became active and since its last pause
};

enum class RoleAction : uint8_t {
  kNone,
  kFollow,          // follow the partner on LAN `link` from now on
  kLeaveLinks,      // no LAN carries the partner any more: the follower's session ends
  kReleaseCopy,     // the prepared copy goes (the partner lives on; or the copy holds no data)
  kAskPartner,      // ask the partner's server on both LANs what it is; PartnerAnswered, then Ran
  kTakeOver,        // become active with the prepared copy; Ran with its status
  kResumeKept,      // become active with the kept application; Ran with its status
  kColdStart,       // become active with the stored code; Ran with its status
  kGiveUpKept,      // the kept application goes; Ran
  kHandOver,        // a switch is taken: keep the application aside for the partner; Ran (ok, or why not)
  kRefuseSwitch,    // a switch is refused (`reason`, already traced)
  kYield,           // a second active unit: keep the application aside and follow; Ran
  kHoldOutputs,     // this unit paused: no outputs until the partner has been asked
  kReleaseOutputs,  // outputs again
  kBecomePassive,   // the unit is passive from now on: server role '?', no alive frames, partners
                    // taken again, the follower started
};

struct RoleDecision {
  RoleAction action = RoleAction::kNone;
  int link = 0;                // kFollow: 1 or 2
  const char* reason = "";     // kRefuseSwitch
};

// The machine's own numbers and choices as they are. Only the simulated
// pair's tests give others: they prove the pair's checks catch a machine
// whose numbers or choices are wrong.
struct RoleRules {
  uint32_t partner_silence_ms = kPartnerSilenceMs;
  Claim cold_start_claim = Claim::kWeak;
};

// What the partner's server said when asked, on one LAN.
enum class PartnerAnswer : uint8_t {
  kNone,     // no connection came (no route, or a cable that carries nothing)
  kGone,     // refused at once: nothing listens there, its process is gone (or it holds its partners off)
  kFrozen,   // connected, but no status within the follower time-out: its kernel takes, it does not
  kPassive,  // role '?'
  kActive,   // role 'M'
};

// The state character of a passive server's status that says its unit holds
// nothing: no copy with the partner's data, no application kept aside.
constexpr uint8_t kHoldsNothing = 'N';

// Where the machine's traces go: the layer's texts, one line each.
using RoleTraceSink = void (*)(void* context, const char* text);

class RoleMachine {
 public:
  // runtime_mode: 1 main, 2 backup. The unit starts passive and follows.
  RoleMachine(uint32_t runtime_mode, uint32_t now, RoleTraceSink trace = nullptr, void* trace_context = nullptr,
              const RoleRules& rules = RoleRules{});

  // The feeder's turn: the machine decides on what it has been told. At least
  // every alive period; the observations below only record.
  void Tick(uint32_t now);

  // A pass over the serial line: whether a whole frame of the partner came
  // in it. While this unit sends, the pass reads what the line brings too.
  void SerialLooked(uint32_t now, bool whole_frame);

  // The follower's LANs (1 or 2), while passive. A connect attempt that
  // failed is a look that found nothing.
  void LanConnected(int lan, uint32_t now);
  void LanLooked(int lan, uint32_t now);
  // A whole message of the partner's server: its role and state characters.
  void LanHeard(int lan, uint32_t now, uint8_t role, uint8_t state);
  void LanClosed(int lan, uint32_t now);

  // The application's cycle found this unit held up for longer than a pause
  // (the cycle holds its outputs until the machine has taken it).
  void PauseSeen(uint32_t now);

  // This unit's server heard the partner's status: it follows, holding a
  // prepared copy or not.
  void PartnerFollows(uint32_t now, bool holds_copy);
  // The partner acknowledged, into its copy, data this unit's cycle copied
  // at `copied_at`.
  void PartnerTookData(uint32_t now, uint32_t copied_at);
  // `holds_nothing`: a passive answer said the partner holds nothing;
  // `hands_over`: that it hands its application over (kept, for this unit).
  void PartnerAnswered(int lan, uint32_t now, PartnerAnswer answer, bool holds_nothing = false,
                       bool hands_over = false);

  // The follower's copy of the partner's application.
  void CopyPrepared(uint32_t now);
  void CopyFilled(uint32_t now);  // data of the partner came into it
  void CopyReleased(uint32_t now);

  // A switch to passive (query, block, operator). The server's word on the
  // partner: it holds a prepared copy.
  void SwitchRequested(uint32_t now, bool partner_holds_copy);

  // How a decision ran: `ok` (a life-cycle status of 0), and for a switch
  // that was not taken after all, why.
  void Ran(RoleAction action, uint32_t now, bool ok, const char* why = "");

  // Before a decided start is carried out: false when it is given up.
  bool StartStillDue(uint32_t now);
  void End();

  // The next decision to carry out; false when there is none.
  bool TakeDecision(RoleDecision* out);

  UnitRole role() const { return role_; }
  bool active() const { return role_ == UnitRole::kActive; }
  // Passive (or handing over): starts, stops and downloads are refused.
  bool passive() const { return role_ == UnitRole::kPassive || role_ == UnitRole::kHandingOver; }
  // Passive and following a partner that is active, on a LAN that carries.
  bool following() const;
  int follow_link() const { return follow_link_; }
  bool holds_copy() const { return copy_; }
  bool holds_kept() const { return kept_; }
  // Data to run: a copy that took the partner's data, or an application kept aside.
  bool holds_data() const { return (copy_ && copy_filled_) || kept_; }
  // What its server's status says: passive, holding no data to run
  // (kHoldsNothing). A unit handing over, or passive with only a kept
  // application, holds data.
  bool says_it_holds_nothing() const { return role_ == UnitRole::kPassive && !holds_data(); }
  bool kept_superseded() const { return kept_ && kept_superseded_; }
  bool runs_application() const { return running_; }
  bool outputs_held() const { return outputs_held_; }
  // What the serial line says of the partner: heard within its silence time.
  bool serial_alive() const;
  Claim claim() const { return claim_; }
  bool weak_claim() const { return claim_ == Claim::kWeak; }

 private:
  struct Lan {
    bool connected = false;
    bool heard = false;         // since it connected
    uint32_t heard_at = 0;      // the partner's last message
    uint32_t silent_from = 0;   // its silence is counted from here (a message, or this unit's pause)
    uint32_t look_at = 0;       // the feeder's last look
    uint32_t connected_at = 0;
    uint8_t role = 0;           // of the last message
    uint8_t state = 0;
  };

  uint32_t Now(uint32_t now);
  void AgeStamps(uint32_t now);
  uint32_t Since(uint32_t stamp) const { return last_seen_ - stamp; }
  void Trace(const char* text);
  void Push(RoleAction action, int link = 0, const char* reason = "");
  bool LanUp(int lan) const;
  bool LanSilent(int lan) const;
  bool PartnerGone(uint32_t now) const;
  bool PartnerKnownGone() const;
  bool CopyCurrent() const;
  bool HeardPartnerPassive() const;
  void PartnerSeenActive(uint32_t now);
  bool InSwitchWindow(uint32_t stamp) const;
  void Decide(uint32_t now);
  bool LeadDue(uint32_t since, uint32_t at, uint32_t empty_wait, bool asked_leads_to_me = false) const;
  bool PartnerSaysItHoldsNothing() const;
  bool FrozenSinceSwitch() const;
  bool HandsOverToThisUnit(uint32_t now) const;
  void HeardPartner(uint32_t now);
  void StartWithWhatIsHeld(uint32_t now);
  void DecideGonePartner(uint32_t now);
  void DecidePassive(uint32_t now);
  void DecideRole(uint32_t now);
  void DecideActive(uint32_t now);
  void DecideHandingOver(uint32_t now);
  uint32_t YieldAfterMs() const;
  void ChooseLink();
  void Ask(bool for_outputs);
  void AfterAsking(uint32_t now);
  void Yield();
  void DropLinkDecisions();
  void Start(RoleAction how, uint32_t now);
  void StartFailed(const char* what, uint32_t now);
  void BecomePassive(uint32_t now);
  void OwnPause(uint32_t now);

  const uint32_t mode_;
  const RoleRules rules_;
  RoleTraceSink trace_;
  void* trace_context_;

  UnitRole role_ = UnitRole::kPassive;
  uint32_t last_seen_ = 0;   // the latest stamp any call brought
  uint32_t started_ = 0;     // the machine's start
  uint32_t role_since_ = 0;  // the last role change
  bool ever_connected_ = false;

  // The partner's last word on any link (a whole frame, a message), and
  // whether one ever came since this unit started.
  bool partner_heard_ = false;
  uint32_t partner_heard_at_ = 0;

  // The serial line.
  bool sending_ = false;
  bool serial_heard_ = false;
  uint32_t serial_frame_at_ = 0;     // the partner's last frame
  uint32_t serial_silent_from_ = 0;  // its silence is counted from here (a frame, or this unit's pause)
  uint32_t serial_look_at_ = 0;

  Lan lan_[2];
  int follow_link_ = 0;
  uint32_t links_lost_at_ = 0;  // the follower's session last ended

  // What this unit holds.
  bool copy_ = false;
  bool copy_filled_ = false;
  uint32_t copy_fresh_at_ = 0;  // data last came into the copy
  bool kept_ = false;
  bool kept_from_switch_ = false;
  bool kept_superseded_ = false;
  bool running_ = false;

  // A decision whose outcome is awaited; kNone when none is.
  RoleAction pending_ = RoleAction::kNone;

  // Asking the partner's server: whether for the outputs of an active unit
  // that paused, what it found so far, and (passive) what the last asking
  // found, when, and since when the partner has answered passive.
  bool asking_ = false;
  bool asking_for_outputs_ = false;
  bool asking_stale_ = false;  // this unit paused while it was under way
  int held_asks_ = 0;  // askings since the pause that left the partner's role unsure
  PartnerAnswer answer_ = PartnerAnswer::kNone;
  // Every passive answer of the asking said the partner holds nothing, or
  // that it hands its application over.
  bool answer_empty_ = true;
  bool answer_hands_over_ = true;
  bool answer_from_server_ = false;  // a server answered (passive or active)
  bool answered_ = false;
  PartnerAnswer last_answer_ = PartnerAnswer::kNone;
  bool last_answer_empty_ = false;  // passive, holding nothing
  uint32_t answered_at_ = 0;
  uint32_t answered_passive_since_ = 0;
  uint32_t answered_empty_since_ = 0;  // since when its passive answers say it holds nothing
  // Looks that found the partner held up (its kernel took a connection of
  // an asking or of the follower, its server said nothing), with no word of
  // it or answer of its server between them.
  int frozen_looks_ = 0;
  // The partner's server refused this unit on a LAN that carries, and nothing
  // was heard of the partner since.
  bool partner_refused_ = false;
  // Its kernel took a connection the partner's server did not answer, and
  // nothing was heard of the partner since.
  bool partner_frozen_ = false;
  // Handing over: whether the partner has been asked yet, how many askings
  // in a row found it taking nothing over (refused, or passive holding
  // nothing), whether its server ever refused, and whether it answered
  // passive after that (its process started again).
  bool hand_over_asked_ = false;
  int hand_over_refusals_ = 0;
  bool hand_over_refused_ = false;
  bool hand_over_partner_restarted_ = false;
  // The last hand-over's end, and whether the resume under way is one
  // beside a partner held up in that switch (it claims kOverHeldUp).
  uint32_t switch_at_ = 0;
  bool frozen_resume_ = false;
  // Since that switch, the partner was seen active (its frames, its word M),
  // last at partner_active_at_.
  bool partner_active_in_switch_ = false;
  uint32_t partner_active_at_ = 0;

  // Active.
  Claim claim_ = Claim::kWeak;
  Claim claim_before_pause_ = Claim::kWeak;
  uint32_t claim_since_ = 0;  // the start or the pause the claim counts from
  bool outputs_held_ = false;
  bool conflict_ = false;  // the partner's frames on the serial line
  uint32_t conflict_since_ = 0;
  uint32_t partner_frame_at_ = 0;
  bool lan_conflict_ = false;  // the partner's server said M when asked
  uint32_t lan_conflict_since_ = 0;
  uint32_t lan_conflict_at_ = 0;
  uint32_t partner_follows_at_ = 0;  // the partner's last status as a follower
  bool partner_holds_copy_ = false;  // by that status

  // Passive: since when the partner has been heard passive on a LAN.
  bool heard_passive_ = false;
  uint32_t heard_passive_since_ = 0;

  RoleDecision queue_[8];
  uint32_t queue_head_ = 0;
  uint32_t queue_size_ = 0;
};

}  // namespace velmora
