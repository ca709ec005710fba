#pragma once
// A redundant unit's role, decided in one place. Every decision about who is
// active lives here: whom the follower follows and on which LAN, when the
// partner counts as gone, when this unit takes over, resumes the application
// it kept aside or cold-starts, when a switch is refused, when a second active
// unit is met and which of the two yields, when a kept application may go.
//
// Plain code: no threads, sockets, sleeps or globals. Whoever feeds it holds
// it alone (the layer's role thread in the runtime, the simulated pair in the
// tests) and passes the system tick with every observation; elapsed times are
// taken as the layer takes them (ElapsedMsFromTo, "more than" its value).
// Observations go in (what the serial line, the LANs, this unit's server and
// the life cycle saw), decisions come out (TakeDecision); the feeder carries
// each out and reports how it ran (Ran). Each role change is one transition,
// traced with the layer's own texts.
//
// Silence is judged by looks, never by the clock alone: a link is silent for
// the time between the partner's last message and the feeder's last look at
// the link. A unit held up itself (a pause, a starved thread) therefore never
// reads its own pause as the partner's silence; it only sees that it paused.
//
// Two active units. An active unit reads the serial line while it sends: a
// whole frame of the partner is a second active unit. So is a partner's
// server that says "M" when asked after this unit paused for longer than the
// partner needs to take over. Which one yields is fixed, so that both sides
// agree without a word between them: a unit whose claim is weak yields at
// once (it paused for that long, or it cold-started; its claim becomes sound
// once its partner follows it with a prepared copy); of two sound claims the
// backup (runtime mode 2) yields after kYieldGraceMs, the time a weak partner
// has to yield first. The unit that yields keeps its application aside, as a
// switch does, and follows.
//
// Data never goes back while a newer one is held: a takeover needs a prepared
// copy that has received the partner's data; a kept application is given up
// only once such a copy is held, or once a takeover has run; it is resumed
// when the partner is gone and no copy is held; a cold start only when
// nothing is held. Before this unit resumes or cold-starts it asks the
// partner's server on both LANs: a partner that says it is active keeps this
// unit passive. Of two passive units that hear each other, the one holding
// data leads (the main at once, the backup after kDataLeadWaitMs); with
// nothing held, the main leads after kEmptyLeadWaitMs and the backup never.
#include <cstdint>

#include "redundancy/redundancy_timings.h"

namespace velmora {

// A gap between two looks of this unit longer than this is its own pause:
// its partner may have found its LANs silent for the follower time-out (less
// the period it looks in), and without the serial line that is enough for a
// takeover.
constexpr uint32_t kOwnPauseMs = kFollowerTimeoutMs - kAlivePeriodMs;
// A backup with a sound claim meets a second active unit: it yields when the
// partner's frames still come after this long.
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
// frames show it took over. Meanwhile its server takes no connection.
constexpr uint32_t kHandOverWaitMs = 20 * kFollowerTimeoutMs;
// The main holding nothing, whose partner answers only when asked (it cannot
// follow it: the addresses did not move), gives it this long to lead.
constexpr uint32_t kEmptyLeadOnAskingMs = kHandOverWaitMs + 2 * kDataLeadWaitMs;
// A passive unit told by the partner's server that it is active asks again
// no sooner than this.
constexpr uint32_t kAskAgainMs = 2000;
// Settle time: once every fault has ended (both units running, every link
// carrying), at most one unit is active within this time. A second active
// unit shows on the serial line within a frame period and a receiver's pass;
// a weak one yields then, a backup with a sound claim once kYieldGraceMs has
// passed since; the yield then stops the application's cycle, which takes a
// cycle. The rest is margin for passes held up on a loaded machine. The
// simulated pair checks it after every step (and has seen at most 2.4 s).
constexpr uint32_t kSettleMs = kYieldGraceMs + 2 * kPartnerSilenceMs;
// Takeover time: an active unit that dies or freezes while its partner
// follows it with a filled copy, on LANs that carry, is replaced within this
// time: the serial line's silence time (the LANs' shorter follower time-out
// passes meanwhile), a receiver's pass and a frame period to see it, and the
// takeover's own start.
constexpr uint32_t kTakeOverMs = kPartnerSilenceMs + 2 * kAlivePeriodMs + kFollowerTimeoutMs;

enum class UnitRole : uint8_t {
  kPassive,      // follows or looks for the partner; runs nothing of its own
  kActive,       // runs the application (or nothing, when nothing can run)
  kHandingOver,  // a switch was taken: outputs stopped, the partner takes over
  kEnded,        // the runtime ends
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

// What the partner's server said when asked.
enum class PartnerAnswer : uint8_t {
  kNone,     // no connection, or no status within the follower time-out
  kPassive,  // role '?'
  kActive,   // role 'M'
};

// Where the machine's traces go: the layer's texts, one line each.
using RoleTraceSink = void (*)(void* context, const char* text);

class RoleMachine {
 public:
  // runtime_mode: 1 main, 2 backup. The unit starts passive and follows.
  RoleMachine(uint32_t runtime_mode, uint32_t now, RoleTraceSink trace = nullptr, void* trace_context = nullptr);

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
  // (the cycle holds its outputs until the machine releases them).
  void PauseSeen(uint32_t now);

  // This unit's server heard the partner's status: it follows, holding a
  // prepared copy or not.
  void PartnerFollows(uint32_t now, bool holds_copy);
  // The partner acknowledged, into its copy, data this unit's cycle copied
  // at `copied_at`.
  void PartnerTookData(uint32_t now, uint32_t copied_at);
  void PartnerAnswered(int lan, uint32_t now, PartnerAnswer answer);

  // The follower's copy of the partner's application.
  void CopyPrepared(uint32_t now);
  void CopyFilled(uint32_t now);  // the partner's whole data has arrived in it
  void CopyReleased(uint32_t now);

  // A switch to passive (query, block, operator). The server's word on the
  // partner: it holds a prepared copy.
  void SwitchRequested(uint32_t now, bool partner_holds_copy);

  // How a decision ran: `ok` (a life-cycle status of 0), and for a switch
  // that was not taken after all, why.
  void Ran(RoleAction action, uint32_t now, bool ok, const char* why = "");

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
  bool runs_application() const { return running_; }
  bool outputs_held() const { return outputs_held_; }
  // What the serial line says of the partner: heard within its silence time.
  bool serial_alive() const;
  bool weak_claim() const { return weak_; }

 private:
  struct Lan {
    bool connected = false;
    bool heard = false;         // since it connected
    uint32_t heard_at = 0;      // the partner's last message
    uint32_t silent_from = 0;   // its silence is counted from here (a message, or this unit's pause)
    uint32_t look_at = 0;       // the feeder's last look
    uint8_t role = 0;           // of the last message
  };

  uint32_t Now(uint32_t now);
  void Trace(const char* text);
  void Push(RoleAction action, int link = 0, const char* reason = "");
  bool LanUp(int lan) const;
  bool LanSilent(int lan) const;
  bool PartnerGone(uint32_t now) const;
  bool HeardPartnerPassive() const;
  void Decide(uint32_t now);
  bool LeadDue(uint32_t since, uint32_t at, uint32_t empty_wait) const;
  void StartWithWhatIsHeld(uint32_t now);
  void DecideGonePartner(uint32_t now);
  void DecidePassive(uint32_t now);
  void DecideRole(uint32_t now);
  void DecideActive(uint32_t now);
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
  RoleTraceSink trace_;
  void* trace_context_;

  UnitRole role_ = UnitRole::kPassive;
  uint32_t last_seen_ = 0;   // the latest stamp any call brought
  uint32_t started_ = 0;     // the machine's start
  uint32_t role_since_ = 0;  // the last role change
  bool ever_connected_ = false;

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
  bool kept_ = false;
  bool kept_from_switch_ = false;
  bool running_ = false;

  // A decision whose outcome is awaited; kNone when none is.
  RoleAction pending_ = RoleAction::kNone;

  // Asking the partner's server: whether for the outputs of an active unit
  // that paused, what it found so far, and (passive) what the last asking
  // found, when, and since when the partner has answered passive.
  bool asking_ = false;
  bool asking_for_outputs_ = false;
  PartnerAnswer answer_ = PartnerAnswer::kNone;
  bool answered_ = false;
  PartnerAnswer last_answer_ = PartnerAnswer::kNone;
  uint32_t answered_at_ = 0;
  uint32_t answered_passive_since_ = 0;

  // Active.
  bool weak_ = false;
  uint32_t weak_since_ = 0;  // the pause or the start that made the claim weak
  bool outputs_held_ = false;
  bool conflict_ = false;
  uint32_t conflict_since_ = 0;
  uint32_t partner_frame_at_ = 0;

  // Passive: since when the partner has been heard passive on a LAN.
  bool heard_passive_ = false;
  uint32_t heard_passive_since_ = 0;

  RoleDecision queue_[8];
  uint32_t queue_head_ = 0;
  uint32_t queue_size_ = 0;
};

}  // namespace velmora
