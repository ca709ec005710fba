// The role machine on a hand-fed clock: where its time-outs fall ("more
// than" each value, across the tick's wrap), how a unit that paused holds its
// outputs and asks, which of two active units yields, and what a switch is
// refused for. The simulated pair (simulated_pair_test.cpp) drives the same
// machine through whole fault schedules.
#include "redundancy/role_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

struct Traces {
  std::vector<std::string> lines;
  static void Sink(void* context, const char* text) { static_cast<Traces*>(context)->lines.emplace_back(text); }
  bool Has(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line == text) return true;
    }
    return false;
  }
};

std::vector<RoleDecision> Drain(RoleMachine& m) {
  std::vector<RoleDecision> out;
  RoleDecision d;
  while (m.TakeDecision(&d)) out.push_back(d);
  return out;
}

bool Has(const std::vector<RoleDecision>& decisions, RoleAction action) {
  for (const RoleDecision& d : decisions) {
    if (d.action == action) return true;
  }
  return false;
}

// A passive unit that follows its active partner on LAN 1 with a filled
// copy, the partner heard on both LANs and the serial line at `t`.
struct Follower {
  explicit Follower(uint32_t start, uint32_t mode = 2) : t(start), m(mode, start, &Traces::Sink, &traces) {
    m.LanConnected(1, t);
    m.LanConnected(2, t);
    Hear(t);
    m.Tick(t);
    m.CopyPrepared(t);
    m.CopyFilled(t);
    Drain(m);
  }
  void Hear(uint32_t at) {
    m.LanHeard(1, at, 'M', 'R');
    m.LanHeard(2, at, 'M', 'R');
    m.SerialLooked(at, true);
  }
  // Looks every 10 ms up to `at` that find nothing on any link.
  std::vector<RoleDecision> SilentUntil(uint32_t at) {
    std::vector<RoleDecision> all;
    while (t != at) {
      t += 10;
      m.LanLooked(1, t);
      m.LanLooked(2, t);
      m.SerialLooked(t, false);
      m.Tick(t);
      for (const RoleDecision& d : Drain(m)) all.push_back(d);
    }
    return all;
  }
  uint32_t t;
  Traces traces;
  RoleMachine m;
};

// The partner counts as gone once both LANs have been silent for more than
// the follower time-out and the serial line for more than its silence time,
// also across the tick's 32-bit wrap; the takeover is one transition, traced.
TEST(RoleMachine, APartnerIsGoneOnlyOnceEveryLinkHasBeenSilentForMoreThanItsTime) {
  for (const uint32_t start : {1000u, 0xFFFFFF00u}) {
    SCOPED_TRACE(start);
    Follower f(start);
    EXPECT_FALSE(Has(f.SilentUntil(start + kFollowerTimeoutMs), RoleAction::kLeaveLinks)) << "500 ms is not more than 500";
    EXPECT_TRUE(Has(f.SilentUntil(start + kFollowerTimeoutMs + 10), RoleAction::kLeaveLinks));
    EXPECT_FALSE(Has(f.SilentUntil(start + kPartnerSilenceMs), RoleAction::kTakeOver)) << "the serial line still hears it";
    EXPECT_EQ(f.m.role(), UnitRole::kPassive);
    EXPECT_TRUE(Has(f.SilentUntil(start + kPartnerSilenceMs + 10), RoleAction::kTakeOver));
    EXPECT_EQ(f.m.role(), UnitRole::kActive);
    EXPECT_TRUE(f.traces.Has("********* SWITCH TO ACTIVE MODE ***********\n\r"));
  }
}

// A unit held up itself reads nothing into the silence its own pause made:
// a link its partner dropped meanwhile does not make the partner gone. What
// the partner did meanwhile is not known either: the copy may lack it, so
// it is taken over once the partner is known gone (its server refuses).
TEST(RoleMachine, ItsOwnPauseIsNoSilenceOfThePartner) {
  Follower f(5000);
  f.t += 8000;
  f.m.LanClosed(1, f.t);
  f.m.LanClosed(2, f.t);
  f.m.Tick(f.t);
  EXPECT_FALSE(Has(Drain(f.m), RoleAction::kTakeOver));
  EXPECT_EQ(f.m.role(), UnitRole::kPassive);
  // From now on the silence counts; the partner is asked first.
  const std::vector<RoleDecision> silent = f.SilentUntil(f.t + kPartnerSilenceMs + 10);
  EXPECT_FALSE(Has(silent, RoleAction::kTakeOver));
  ASSERT_TRUE(Has(silent, RoleAction::kAskPartner));
  f.m.PartnerAnswered(1, f.t, PartnerAnswer::kGone);
  f.m.PartnerAnswered(2, f.t, PartnerAnswer::kNone);
  f.m.Ran(RoleAction::kAskPartner, f.t, true);
  EXPECT_TRUE(Has(Drain(f.m), RoleAction::kTakeOver));
}

// A copy that stopped taking data while the partner lived on (its LANs went,
// the serial line heard it) is stale: it stays while the partner lives, and
// is not taken over while the partner is held up (its kernel takes the
// asking's connection) however long.
TEST(RoleMachine, AStaleCopyWaitsForAPartnerHeldUp) {
  Follower f(5000);
  for (uint32_t at = f.t + 10; at < f.t + 3000; at += 10) {
    f.m.LanLooked(1, at);
    f.m.LanLooked(2, at);
    f.m.SerialLooked(at, true);
    f.m.Tick(at);
    ASSERT_FALSE(Has(Drain(f.m), RoleAction::kReleaseCopy)) << "the partner lives on the serial line";
  }
  f.t += 3000;
  EXPECT_TRUE(f.m.holds_copy());
  for (uint32_t end = f.t + 60000; f.t < end;) {
    for (const RoleDecision& d : f.SilentUntil(f.t + 10)) {
      ASSERT_NE(d.action, RoleAction::kTakeOver) << "at " << f.t;
      if (d.action != RoleAction::kAskPartner) continue;
      f.m.PartnerAnswered(1, f.t, PartnerAnswer::kFrozen);
      f.m.PartnerAnswered(2, f.t, PartnerAnswer::kNone);
      f.m.Ran(RoleAction::kAskPartner, f.t, true);
    }
  }
  EXPECT_EQ(f.m.role(), UnitRole::kPassive);
}

// A copy built from the code alone, before the partner's data came, is no
// data to take over: it goes, and the partner's server is asked first. With
// nothing held, a partner whose server refuses (its process is gone) is no
// reason to wait: a cold start; one that falls silent otherwise may hold a
// kept application through a hand-over, and is waited for.
TEST(RoleMachine, ACopyWithoutThePartnersDataIsNotTakenOver) {
  for (const PartnerAnswer answer : {PartnerAnswer::kGone, PartnerAnswer::kNone}) {
    SCOPED_TRACE(static_cast<int>(answer));
    RoleMachine m(2, 0);
    m.LanConnected(1, 0);
    m.LanHeard(1, 0, 'M', 'R');
    m.SerialLooked(0, true);
    m.CopyPrepared(0);
    uint32_t t = 0;
    bool cold = false;
    while (t < 2 * kColdStartWaitMs && !cold) {
      t += 10;
      m.LanLooked(1, t);
      m.LanLooked(2, t);
      m.SerialLooked(t, false);
      m.Tick(t);
      for (const RoleDecision& d : Drain(m)) {
        ASSERT_NE(d.action, RoleAction::kTakeOver);
        if (d.action == RoleAction::kReleaseCopy) m.Ran(RoleAction::kReleaseCopy, t, true);
        if (d.action == RoleAction::kAskPartner) {
          m.PartnerAnswered(1, t, answer);
          m.PartnerAnswered(2, t, PartnerAnswer::kNone);
          m.Ran(RoleAction::kAskPartner, t, true);
        }
        cold = cold || d.action == RoleAction::kColdStart;
      }
    }
    ASSERT_TRUE(cold) << "nothing is held: a cold start";
    EXPECT_FALSE(m.holds_copy());
    if (answer == PartnerAnswer::kGone) {
      EXPECT_LT(t, kPartnerSilenceMs + 3 * kFollowerTimeoutMs);
    } else {
      EXPECT_GT(t, kColdStartWaitMs);
    }
  }
}

// An active unit stepped every 10 ms until `at`.
void ActiveUntil(RoleMachine& m, uint32_t* t, uint32_t at, bool partner_frames) {
  while (*t != at) {
    *t += 10;
    if (*t % 60 == 0) m.SerialLooked(*t, partner_frames);
    m.Tick(*t);
  }
}

enum class Made : uint8_t { kCold, kTookOver, kConfirmed };

// A machine made active by a cold start (a weak claim), by a takeover, or by
// a takeover its partner has since confirmed by taking its data.
RoleMachine Active(uint32_t mode, Made made, Traces* traces, uint32_t* t) {
  RoleMachine m(mode, 0, &Traces::Sink, traces);
  *t = 0;
  if (made != Made::kCold) {
    m.LanConnected(1, 0);
    m.LanHeard(1, 0, 'M', 'R');
    m.CopyPrepared(0);
    m.CopyFilled(0);
  }
  bool started = false;
  while (!started) {
    *t += 10;
    m.LanLooked(1, *t);
    m.LanLooked(2, *t);
    m.Tick(*t);
    for (const RoleDecision& d : Drain(m)) {
      if (d.action == RoleAction::kAskPartner) {
        m.PartnerAnswered(1, *t, PartnerAnswer::kGone);
        m.Ran(RoleAction::kAskPartner, *t, true);
      } else if (d.action == RoleAction::kTakeOver || d.action == RoleAction::kColdStart) {
        m.Ran(d.action, *t, true);
        started = true;
      }
    }
  }
  if (made == Made::kConfirmed) m.PartnerTookData(*t + 10, *t + 5);
  Drain(m);
  return m;
}

// Two active units: the one whose data are older yields first, alike on
// both sides: a weak claim at once (the backup) or after half a grace (the
// main, so that of two weak units the main runs on); one that took over
// after one grace (the backup) or two (the main); a confirmed one after
// three (the backup) or never (the main).
TEST(RoleMachine, OfTwoActiveUnitsTheOneWithOlderDataYields) {
  struct Case {
    uint32_t mode;
    Made made;
    uint32_t conflict_ms;
    bool yields;
  } const cases[] = {
      {1, Made::kCold, kYieldGraceMs / 2, false},            // a cold-started main, within half a grace
      {1, Made::kCold, kYieldGraceMs / 2 + 120, true},       // past it
      {2, Made::kCold, 120, true},                           // a cold-started backup
      {2, Made::kTookOver, kYieldGraceMs, false},            // a backup that took over, within its grace
      {2, Made::kTookOver, kYieldGraceMs + 120, true},       // past its grace
      {1, Made::kTookOver, 2 * kYieldGraceMs, false},        // a main that took over, within two
      {1, Made::kTookOver, 2 * kYieldGraceMs + 120, true},   // past them
      {2, Made::kConfirmed, 3 * kYieldGraceMs, false},       // a confirmed backup, within three
      {2, Made::kConfirmed, 3 * kYieldGraceMs + 120, true},  // past them
      {1, Made::kConfirmed, 6 * kYieldGraceMs, false},       // a confirmed main never yields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " claim " << static_cast<int>(c.made) << ", "
                                    << c.conflict_ms);
    Traces traces;
    uint32_t t = 0;
    RoleMachine m = Active(c.mode, c.made, &traces, &t);
    // The partner's frames in every pass from the first, 60 ms on.
    const uint32_t from = t;
    bool yielded = false;
    while (t < from + 60 + c.conflict_ms) {
      t += 10;
      if ((t - from) % 60 == 0) m.SerialLooked(t, true);
      m.Tick(t);
      yielded = yielded || Has(Drain(m), RoleAction::kYield);
    }
    EXPECT_EQ(yielded, c.yields);
    if (c.yields) {
      EXPECT_TRUE(traces.Has("A second active unit: this unit yields, keeps its application aside and follows."));
    }
  }
}

// Paused for longer than its partner needs to find it silent, an active unit
// holds its outputs and asks its partner; a partner that says it is active
// makes the backup yield at once (the main, weak as well, after half a
// grace of such answers: the ladder above). The outputs go on once a
// refusal says no partner listens, or a second asking finds no active
// partner either: the first passive answer may come from a partner in the
// middle of its takeover.
TEST(RoleMachine, AnActiveUnitThatPausedAsksItsPartnerBeforeItsNextOutputs) {
  for (const PartnerAnswer answer : {PartnerAnswer::kPassive, PartnerAnswer::kActive, PartnerAnswer::kGone,
                                     PartnerAnswer::kFrozen}) {
    SCOPED_TRACE(static_cast<int>(answer));
    Traces traces;
    uint32_t t = 0;
    RoleMachine m = Active(2, Made::kTookOver, &traces, &t);
    t += kOwnPauseMs;
    m.Tick(t);
    EXPECT_TRUE(Drain(m).empty()) << "a gap of the pause's length is no pause";
    t += kOwnPauseMs + 1;
    m.Tick(t);
    const std::vector<RoleDecision> paused = Drain(m);
    ASSERT_TRUE(Has(paused, RoleAction::kHoldOutputs));
    ASSERT_TRUE(Has(paused, RoleAction::kAskPartner));
    EXPECT_TRUE(m.outputs_held());
    m.PartnerAnswered(1, t, answer);
    m.PartnerAnswered(2, t, PartnerAnswer::kNone);
    m.Ran(RoleAction::kAskPartner, t + 5, true);
    std::vector<RoleDecision> after = Drain(m);
    EXPECT_EQ(Has(after, RoleAction::kYield), answer == PartnerAnswer::kActive);
    EXPECT_EQ(Has(after, RoleAction::kReleaseOutputs), answer == PartnerAnswer::kGone);
    if (answer == PartnerAnswer::kActive || answer == PartnerAnswer::kGone) continue;
    ASSERT_TRUE(Has(after, RoleAction::kAskPartner)) << "asked once more";
    EXPECT_TRUE(m.outputs_held());
    m.PartnerAnswered(1, t + 10, answer);
    m.PartnerAnswered(2, t + 10, PartnerAnswer::kNone);
    m.Ran(RoleAction::kAskPartner, t + 15, true);
    after = Drain(m);
    EXPECT_TRUE(Has(after, RoleAction::kReleaseOutputs));
    EXPECT_FALSE(m.outputs_held());
  }
}

// A switch is taken only from an active unit running its application with a
// partner that holds a copy; each refusal says why, in the layer's words.
TEST(RoleMachine, ASwitchIsRefusedWithItsReason) {
  Traces traces;
  RoleMachine passive(2, 0, &Traces::Sink, &traces);
  passive.SwitchRequested(10, true);
  std::vector<RoleDecision> d = Drain(passive);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].action, RoleAction::kRefuseSwitch);
  EXPECT_TRUE(traces.Has("Switch to passive refused: this unit is not the active one"));

  uint32_t t = 0;
  RoleMachine m = Active(1, Made::kTookOver, &traces, &t);
  m.SwitchRequested(t, false);
  EXPECT_TRUE(Has(Drain(m), RoleAction::kRefuseSwitch));
  EXPECT_TRUE(traces.Has("Switch to passive refused: no partner holds a prepared copy of the application"));
  m.SwitchRequested(t, true);
  EXPECT_TRUE(Has(Drain(m), RoleAction::kHandOver));
  m.Ran(RoleAction::kHandOver, t, false, "the partner does not answer");
  EXPECT_TRUE(traces.Has("Switch to passive refused: the partner does not answer"));
  EXPECT_EQ(m.role(), UnitRole::kActive);
  m.SwitchRequested(t, true);
  EXPECT_TRUE(Has(Drain(m), RoleAction::kHandOver));
  m.Ran(RoleAction::kHandOver, t, true);
  EXPECT_EQ(m.role(), UnitRole::kHandingOver);
  EXPECT_TRUE(m.holds_kept());
  ActiveUntil(m, &t, t + kHandOverWaitMs, false);
  EXPECT_EQ(m.role(), UnitRole::kHandingOver) << "the wait is more than its value";
  ActiveUntil(m, &t, t + 10, false);
  EXPECT_EQ(m.role(), UnitRole::kPassive);
  EXPECT_TRUE(Has(Drain(m), RoleAction::kBecomePassive));
  EXPECT_TRUE(traces.Has("Switch to passive redundant mode on query."));
}

// A unit handing its application over asks its partner every
// kHandOverAskMs while it waits: an active partner took it over (the unit
// follows it); a partner refused twice in a row, or passive holding nothing
// twice (its takeover did not start), or refused and then passive (its
// process started again), took nothing over, and the kept application
// resumes at once; so it does beside a partner held up at two askings with
// no answer between (its kernel takes the connection and its server says
// nothing; an asking its full backlog drops is no word), with a takeover's
// claim.
// A partner that cannot be reached, or that stays passive with the data,
// or that answers between two held-up askings, may yet take over: the wait
// goes on.
TEST(RoleMachine, AUnitHandingOverAsksItsPartnerAndResumesWhenNobodyCanTakeOver) {
  using A = PartnerAnswer;
  struct Case {
    const char* name;
    std::vector<A> answers;
    UnitRole after;
    const char* trace;
    bool empty = false;  // its passive answers say it holds nothing
  } const cases[] = {
      {"taken over", {A::kPassive, A::kActive}, UnitRole::kPassive, "Switch to passive redundant mode on query."},
      {"refused twice", {A::kPassive, A::kGone, A::kGone}, UnitRole::kActive,
       "The partner is gone: the kept application resumes with its own data."},
      {"refused, then started again", {A::kGone, A::kPassive}, UnitRole::kActive,
       "Switch to passive not taken by the partner: the application resumes with its own data."},
      {"refused once, then held up", {A::kPassive, A::kGone, A::kFrozen, A::kGone}, UnitRole::kHandingOver, ""},
      {"held up", {A::kFrozen, A::kFrozen}, UnitRole::kActive,
       "The partner is held up in the switch: the kept application resumes with its own data."},
      {"held up, its backlog full between", {A::kPassive, A::kFrozen, A::kNone, A::kFrozen}, UnitRole::kActive,
       "The partner is held up in the switch: the kept application resumes with its own data."},
      {"held up and answering by turns", {A::kFrozen, A::kPassive, A::kFrozen, A::kPassive, A::kFrozen, A::kPassive},
       UnitRole::kHandingOver, ""},
      {"out of reach", {A::kNone, A::kNone, A::kNone}, UnitRole::kHandingOver, ""},
      {"passive", {A::kPassive, A::kPassive, A::kPassive}, UnitRole::kHandingOver, ""},
      {"its takeover did not start", {A::kPassive, A::kPassive}, UnitRole::kActive,
       "Switch to passive not taken by the partner: the application resumes with its own data.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Traces traces;
    uint32_t t = 0;
    RoleMachine m = Active(1, Made::kConfirmed, &traces, &t);
    t += 10;  // the confirmation's stamp
    m.SwitchRequested(t, true);
    ASSERT_TRUE(Has(Drain(m), RoleAction::kHandOver));
    m.Ran(RoleAction::kHandOver, t, true);
    ASSERT_EQ(m.role(), UnitRole::kHandingOver);
    std::vector<RoleDecision> seen = Drain(m);
    for (const A answer : c.answers) {
      // An asking is due again no sooner than kHandOverAskMs after the last.
      ASSERT_TRUE(Has(seen, RoleAction::kAskPartner)) << "asked";
      m.PartnerAnswered(1, t, answer, c.empty);
      m.PartnerAnswered(2, t, A::kNone);
      m.Ran(RoleAction::kAskPartner, t, true);
      seen = Drain(m);
      if (m.role() != UnitRole::kHandingOver) break;
      EXPECT_FALSE(Has(seen, RoleAction::kAskPartner)) << "not again at once";
      ActiveUntil(m, &t, t + kHandOverAskMs + 10, false);
      for (const RoleDecision& d : Drain(m)) seen.push_back(d);
    }
    EXPECT_EQ(m.role(), c.after);
    EXPECT_EQ(Has(seen, RoleAction::kResumeKept), c.after == UnitRole::kActive);
    if (c.after == UnitRole::kActive) {
      m.Ran(RoleAction::kResumeKept, t, true);
      const bool frozen = std::string(c.trace).find("held up") != std::string::npos;
      EXPECT_EQ(m.claim(), frozen ? Claim::kOverHeldUp : Claim::kWeak) << "the partner that wakes yields";
      if (frozen) {
        // A second active unit's frames from now on: a partner that wakes
        // (weak: the backup at once, the main after half a grace) yields
        // first; one that only answered late and took over (a backup after
        // a grace) does not, and this unit yields in between.
        const uint32_t from = t;
        bool yielded = false;
        while (!yielded && t < from + 3 * kYieldGraceMs) {
          t += 10;
          if ((t - from) % 60 == 0) m.SerialLooked(t, true);
          m.Tick(t);
          yielded = Has(Drain(m), RoleAction::kYield);
        }
        EXPECT_TRUE(yielded);
        EXPECT_GT(t - from, kYieldGraceMs / 2 + 60) << "after a woken main would";
        EXPECT_LE(t - from, kYieldGraceMs) << "before a backup that took over would";
      }
    }
    EXPECT_EQ(Has(seen, RoleAction::kBecomePassive), c.after == UnitRole::kPassive);
    if (*c.trace != '\0') {
      EXPECT_TRUE(traces.Has(c.trace));
    }
  }
}

// Two passive units that hear each other, the backup holding the partner's
// data: it leads after kDataLeadWaitMs beside a partner that may hold data
// too (its server's status says '0'), at once beside one whose server says
// it holds nothing (a main started again at once, say).
TEST(RoleMachine, ABackupHoldingDataLeadsAtOnceBesideAPartnerThatHoldsNothing) {
  for (const uint8_t state : {uint8_t{'0'}, kHoldsNothing}) {
    SCOPED_TRACE(state);
    RoleMachine m(2, 0);
    m.LanConnected(1, 0);
    m.LanHeard(1, 0, 'M', 'R');
    m.CopyPrepared(0);
    m.CopyFilled(0);
    uint32_t t = 0;
    bool took_over = false;
    while (!took_over && t < 5000) {
      t += 10;
      m.LanHeard(1, t, '?', state);
      m.LanLooked(2, t);
      m.Tick(t);
      took_over = Has(Drain(m), RoleAction::kTakeOver);
    }
    ASSERT_TRUE(took_over);
    if (state == kHoldsNothing) {
      EXPECT_LE(t, 20u);
    } else {
      EXPECT_GT(t, kDataLeadWaitMs);
    }
  }
}

// What a unit's server says of what it holds: nothing only when passive with
// neither a filled copy nor a kept application. A unit that handed its
// application over, waiting or passive since, holds it.
TEST(RoleMachine, AUnitHoldingOnlyAKeptApplicationNeverSaysItHoldsNothing) {
  RoleMachine fresh(2, 0);
  EXPECT_TRUE(fresh.says_it_holds_nothing()) << "a unit started just now holds nothing";
  fresh.CopyPrepared(10);
  EXPECT_TRUE(fresh.says_it_holds_nothing()) << "a copy without data is nothing to run";

  Traces traces;
  uint32_t t = 0;
  RoleMachine m = Active(1, Made::kConfirmed, &traces, &t);
  EXPECT_FALSE(m.says_it_holds_nothing());
  t += 10;
  m.SwitchRequested(t, true);
  Drain(m);
  m.Ran(RoleAction::kHandOver, t, true);
  ASSERT_EQ(m.role(), UnitRole::kHandingOver);
  EXPECT_FALSE(m.says_it_holds_nothing()) << "handing over";
  ActiveUntil(m, &t, t + kHandOverWaitMs + 10, false);
  ASSERT_EQ(m.role(), UnitRole::kPassive);
  ASSERT_TRUE(m.holds_kept());
  EXPECT_FALSE(m.says_it_holds_nothing()) << "passive with the kept application alone";
  m.CopyPrepared(t);
  EXPECT_FALSE(m.says_it_holds_nothing()) << "with a copy that took no data yet";
}

// A kept application goes as soon as a filled copy is held, before anything
// is taken over, even when the partner falls silent as the copy fills: a
// takeover never has an older application to fall back on, and one that
// fails leaves the unit passive with nothing resumed.
TEST(RoleMachine, AKeptApplicationGoesBeforeAnyTakeoverAndAFailedOneResumesNothing) {
  Traces traces;
  uint32_t t = 0;
  RoleMachine m = Active(1, Made::kConfirmed, &traces, &t);
  t += 10;
  m.SwitchRequested(t, true);
  Drain(m);
  m.Ran(RoleAction::kHandOver, t, true);
  t += 10;
  m.SerialLooked(t, true);  // the partner took over
  m.Tick(t);
  ASSERT_EQ(m.role(), UnitRole::kPassive);
  m.LanConnected(1, t);
  m.LanHeard(1, t, 'M', 'R');
  m.CopyPrepared(t);
  m.CopyFilled(t);
  m.Tick(t);
  std::vector<RoleDecision> d = Drain(m);
  if (Has(d, RoleAction::kAskPartner)) {  // the hand-over's first asking
    m.PartnerAnswered(1, t, PartnerAnswer::kActive);
    m.Ran(RoleAction::kAskPartner, t, true);
    d = Drain(m);
  }
  ASSERT_TRUE(Has(d, RoleAction::kGiveUpKept));
  // The give-up takes its time; the partner goes silent meanwhile.
  for (uint32_t end = t + 3000; t < end;) {
    t += 10;
    m.LanLooked(1, t);
    m.LanLooked(2, t);
    m.SerialLooked(t, false);
    m.Tick(t);
    ASSERT_FALSE(Has(Drain(m), RoleAction::kTakeOver)) << "at " << t << ": taken over with the kept application held";
  }
  m.Ran(RoleAction::kGiveUpKept, t, true);
  ASSERT_FALSE(m.holds_kept());
  d = Drain(m);
  for (int i = 0; i < 200 && !Has(d, RoleAction::kTakeOver); ++i) {
    t += 10;
    m.Tick(t);
    d = Drain(m);
  }
  ASSERT_TRUE(Has(d, RoleAction::kTakeOver));
  m.Ran(RoleAction::kTakeOver, t, false);
  d = Drain(m);
  EXPECT_FALSE(Has(d, RoleAction::kResumeKept));
  EXPECT_TRUE(Has(d, RoleAction::kBecomePassive));
  EXPECT_EQ(m.role(), UnitRole::kPassive);
  EXPECT_TRUE(traces.Has("The prepared copy did not start."));
}

// A main holding nothing beside a partner that holds nothing, heard on a LAN
// or only when asked (it cannot follow it, though the partner may follow
// it), leads after kDataLeadWaitMs: a partner whose server says it holds
// nothing ('N') is in no hand-over, and a follower's status without a copy
// says nothing against that. One that says it holds data ('0') may be
// handing over, and is given the hand-over's wait (asked) or the empty lead
// wait (heard).
TEST(RoleMachine, AMainHoldingNothingLeadsSoonBesideAPartnerThatSaysItHoldsNothing) {
  struct Case {
    const char* name;
    bool asked;
    uint8_t state;
    uint32_t later_than, by;
    bool follows = false;  // the partner follows this unit, holding no copy
  } const cases[] = {
      {"asked, holding nothing", true, kHoldsNothing, kDataLeadWaitMs, kDataLeadWaitMs + 3 * kFollowerTimeoutMs},
      {"asked, holding nothing, following", true, kHoldsNothing, kDataLeadWaitMs,
       kDataLeadWaitMs + 3 * kFollowerTimeoutMs, true},
      {"asked, holding data", true, '0', kEmptyLeadOnAskingMs, 2 * kEmptyLeadOnAskingMs},
      {"heard, holding nothing", false, kHoldsNothing, kDataLeadWaitMs, kDataLeadWaitMs + 100},
      {"heard, holding data", false, '0', kEmptyLeadWaitMs, kEmptyLeadWaitMs + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleMachine m(1, 0);
    uint32_t t = 0, first_word = 0;
    bool cold = false, heard = false;
    while (!cold && t < 3 * kEmptyLeadOnAskingMs) {
      t += 10;
      if (c.asked) {
        m.LanLooked(1, t);
        m.LanLooked(2, t);
      } else {
        m.LanConnected(1, t);
        m.LanHeard(1, t, '?', c.state);
        if (!heard) first_word = t;
        heard = true;
      }
      m.Tick(t);
      for (const RoleDecision& d : Drain(m)) {
        if (d.action == RoleAction::kAskPartner) {
          if (c.follows) m.PartnerFollows(t, false);
          m.PartnerAnswered(1, t, PartnerAnswer::kPassive, c.state == kHoldsNothing);
          m.PartnerAnswered(2, t, PartnerAnswer::kNone);
          m.Ran(RoleAction::kAskPartner, t, true);
          if (!heard) first_word = t;
          heard = true;
        }
        cold = cold || d.action == RoleAction::kColdStart;
      }
    }
    ASSERT_TRUE(cold);
    EXPECT_GT(t - first_word, c.later_than);
    EXPECT_LE(t - first_word, c.by);
  }
}

// The partner handed over (its frames stopped, its links went), and then
// this unit, holding its filled copy, paused itself: it asks at once.
void PausedAfterTheLinksWent(Follower& f) {
  f.t += 10;
  f.m.LanClosed(1, f.t);
  f.m.LanClosed(2, f.t);
  f.m.Tick(f.t);
  Drain(f.m);
  f.t += kOwnPauseMs + 100;
  f.m.Tick(f.t);
  ASSERT_TRUE(Has(Drain(f.m), RoleAction::kAskPartner)) << "asked at once";
}

// A passive unit with a filled copy that paused itself while following no
// one asks its partner at once: a partner that says it hands its
// application over ({?R}) waits for it, and it takes over on that word, not
// after the silence its own pause made it count again. A partner that says
// nothing of a hand-over leaves it to wait for the silence.
TEST(RoleMachine, AUnitThatPausedBesideAPartnerHandingOverTakesOverOnItsWord) {
  for (const bool hands_over : {true, false}) {
    SCOPED_TRACE(hands_over ? "the partner hands over" : "the partner says it is passive");
    Follower f(5000);
    ASSERT_NO_FATAL_FAILURE(PausedAfterTheLinksWent(f));
    f.m.PartnerAnswered(1, f.t, PartnerAnswer::kPassive, false, hands_over);
    f.m.PartnerAnswered(2, f.t, PartnerAnswer::kNone);
    f.m.Ran(RoleAction::kAskPartner, f.t, true);
    const std::vector<RoleDecision> now = Drain(f.m);
    EXPECT_EQ(Has(now, RoleAction::kTakeOver), hands_over);
    if (!hands_over) {
      EXPECT_FALSE(Has(f.SilentUntil(f.t + kFollowerTimeoutMs), RoleAction::kTakeOver)) << "its silence first";
    }
  }
}

// A unit that pauses while it asks its partner's server takes nothing the
// asking brings: its answers may come from before the pause (a partner that
// handed over then may have resumed since), or be the pause's own silence.
// It asks again, and only the new answers count.
TEST(RoleMachine, AnAskingUnderWayWhenTheUnitPausesIsMadeAgain) {
  Follower f(5000);
  ASSERT_NO_FATAL_FAILURE(PausedAfterTheLinksWent(f));
  // Paused again before the answers were taken: they are from before it.
  f.t += 8000;
  f.m.PartnerAnswered(1, f.t, PartnerAnswer::kPassive, false, true);
  f.m.PartnerAnswered(2, f.t, PartnerAnswer::kNone);
  f.m.Ran(RoleAction::kAskPartner, f.t, true);
  std::vector<RoleDecision> d = Drain(f.m);
  EXPECT_FALSE(Has(d, RoleAction::kTakeOver)) << "an answer from before the pause";
  ASSERT_TRUE(Has(d, RoleAction::kAskPartner)) << "asked again";
  f.m.PartnerAnswered(1, f.t, PartnerAnswer::kActive);
  f.m.PartnerAnswered(2, f.t, PartnerAnswer::kNone);
  f.m.Ran(RoleAction::kAskPartner, f.t, true);
  d = Drain(f.m);
  EXPECT_FALSE(Has(d, RoleAction::kTakeOver)) << "the partner resumed meanwhile";
  EXPECT_EQ(f.m.role(), UnitRole::kPassive);
}

// A weak active unit asks its partner's server every kWeakAskAgainMs, one
// that took over and is not followed every kAskAgainMs: two weak units that
// meet on the LANs alone find each other within the weak main's yield wait.
TEST(RoleMachine, AWeakActiveUnitAsksItsPartnerMoreOften) {
  for (const Made made : {Made::kCold, Made::kTookOver}) {
    SCOPED_TRACE(made == Made::kCold ? "weak" : "took over");
    Traces traces;
    uint32_t t = 0;
    RoleMachine m = Active(1, made, &traces, &t);
    std::vector<uint32_t> asked;
    for (const uint32_t end = t + 10000; t < end;) {
      t += 10;
      m.Tick(t);
      if (!Has(Drain(m), RoleAction::kAskPartner)) continue;
      asked.push_back(t);
      m.PartnerAnswered(1, t, PartnerAnswer::kNone);
      m.PartnerAnswered(2, t, PartnerAnswer::kNone);
      m.Ran(RoleAction::kAskPartner, t, true);
    }
    ASSERT_GE(asked.size(), 3u);
    const uint32_t again = made == Made::kCold ? kWeakAskAgainMs : kAskAgainMs;
    for (size_t i = 1; i < asked.size(); ++i) {
      EXPECT_GT(asked[i] - asked[i - 1], again);
      EXPECT_LE(asked[i] - asked[i - 1], again + 20);
    }
  }
}

}  // namespace
}  // namespace velmora
