// The simulated pair (redundancy/simulation): both units' role machines and
// the follower's reactions on a simulated clock, joined by simulated serial
// line, LAN 1 and LAN 2. A fixed set of seeded schedules must hold every
// check of the pair; and each fault the two real units once showed is a
// fixed schedule here, with what must come of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/simulated_pair.h"

namespace velmora::sim {
namespace {

// The fixed set CI runs (13-20 s under ASan on one core); the benchmark
// bench_role_simulation runs any number.
constexpr uint64_t kFixedSchedules = 3000;

TEST(SimulatedPair, EverySeededScheduleHoldsTheChecks) {
  PairFigures worst;
  for (uint64_t seed = 1; seed <= kFixedSchedules; ++seed) {
    PairFigures figures;
    std::string failure;
    ASSERT_TRUE(RunSchedule(DrawSchedule(seed), &figures, &failure)) << failure;
    worst.longest_settle_ms = std::max(worst.longest_settle_ms, figures.longest_settle_ms);
    worst.takeovers += figures.takeovers;
    worst.yields += figures.yields;
    worst.switches += figures.switches;
    worst.resumes += figures.resumes;
  }
  // The set reaches every road: takeovers, yields, switches and resumes.
  EXPECT_GT(worst.takeovers, 1000u);
  EXPECT_GT(worst.yields, 500u);
  EXPECT_GT(worst.switches, 300u);
  EXPECT_GT(worst.resumes, 100u);
  EXPECT_LE(worst.longest_settle_ms, kSettleMs);
}

TEST(SimulatedPair, ASeedReplaysExactly) {
  const FaultSchedule schedule = DrawSchedule(4242);
  SimulatedPair first(schedule), second(schedule);
  ASSERT_TRUE(first.Run()) << first.failure();
  ASSERT_TRUE(second.Run()) << second.failure();
  EXPECT_EQ(first.log(), second.log());
}

// ---- the faults the two real units showed, each as a fixed schedule

FaultEvent Stall(int unit, uint32_t at, uint32_t ms) { return {FaultKind::kStall, unit, at, ms, 0}; }
FaultEvent Kill(int unit, uint32_t at, uint32_t ms) { return {FaultKind::kKill, unit, at, ms, 0}; }
FaultEvent Cut(uint8_t links, uint32_t at, uint32_t ms) { return {FaultKind::kCut, 0, at, ms, links}; }
FaultEvent Switch(int unit, uint32_t at) { return {FaultKind::kSwitch, unit, at, 0, 0}; }

constexpr int A = 0, B = 1;

// B starts a second after A and follows it with a filled copy well before
// the first event at 8 s.
FaultSchedule Fixed(std::initializer_list<FaultEvent> events, PairWiring wiring = {}) {
  FaultSchedule s;
  s.seed = 7;
  s.wiring = wiring;
  s.wiring.b_starts_ms = 1000;
  s.events = events;
  uint32_t last = 0;
  for (const FaultEvent& e : s.events) last = std::max(last, e.at_ms + (e.kind == FaultKind::kKill ? 0 : e.for_ms));
  s.end_ms = last + kQuietEndMs;
  return s;
}

size_t Starts(const SimulatedPair& pair, int unit, RoleAction how) {
  return static_cast<size_t>(std::count_if(pair.starts().begin(), pair.starts().end(), [&](const PairStart& s) {
    return s.unit == unit && s.how == how;
  }));
}

std::string Log(const SimulatedPair& pair) {
  std::string text;
  for (const std::string& line : pair.log()) text += line + "\n";
  return text;
}

// 1. Every switch back moves the application whole: the copy becomes the
// running application and nothing else holds it, A->B->A->B, each taking
// over the data the other handed over.
TEST(SimulatedPairFaults, SwitchesBackAndForthMoveTheApplicationWhole) {
  SimulatedPair pair(Fixed({Switch(A, 8000), Switch(B, 24000), Switch(A, 40000), Switch(B, 56000)}));
  ASSERT_TRUE(pair.Run()) << pair.failure();
  ASSERT_EQ(pair.figures().switches, 4u) << Log(pair);
  ASSERT_EQ(pair.starts().size(), 5u) << "a cold start, then four takeovers\n" << Log(pair);
  for (size_t i = 1; i < pair.starts().size(); ++i) {
    EXPECT_EQ(pair.starts()[i].how, RoleAction::kTakeOver);
    EXPECT_EQ(pair.starts()[i].version, pair.handed_over()[i - 1]) << "the data handed over, not older";
  }
  EXPECT_EQ(pair.count_in_log("refused"), 0u) << Log(pair);
}

// 2. A stalled active unit that wakes beside the unit that took over yields;
// so does the backup after all three links were cut: one active unit within
// the settle time (the pair checks it after every step).
TEST(SimulatedPairFaults, TwoActiveUnitsAreResolvedWithinTheSettleTime) {
  SimulatedPair pair(
      Fixed({Stall(A, 8000, 1000), Stall(B, 20000, 2000), Stall(A, 32000, 10000), Cut(kAllLinks, 55000, 3000)}));
  ASSERT_TRUE(pair.Run()) << pair.failure();
  EXPECT_EQ(pair.figures().takeovers, 4u) << Log(pair);
  EXPECT_EQ(pair.figures().yields, 4u) << "the three that paused, then the backup\n" << Log(pair);
  EXPECT_LE(pair.figures().longest_settle_ms, kSettleMs);
  EXPECT_TRUE(pair.runs_application(A)) << "the main kept its application after the cut\n" << Log(pair);
  EXPECT_FALSE(pair.runs_application(B));
}

// 3. A frozen active unit, whose kernel still takes connections, is taken
// over within the takeover time.
TEST(SimulatedPairFaults, AFrozenActiveUnitIsTakenOver) {
  SimulatedPair pair(Fixed({Stall(A, 8000, 10000)}));
  ASSERT_TRUE(pair.Run()) << pair.failure();
  ASSERT_GE(pair.starts().size(), 2u) << Log(pair);
  const PairStart& takeover = pair.starts()[1];
  EXPECT_EQ(takeover.unit, B);
  EXPECT_EQ(takeover.how, RoleAction::kTakeOver);
  EXPECT_LE(takeover.at_ms, 8000 + kTakeOverMs) << Log(pair);
  EXPECT_EQ(pair.figures().yields, 1u) << "A yields when it wakes\n" << Log(pair);
}

// 4. No "active" without an application: the new active unit stalls right
// after its takeover, before the unit that handed over follows it. That unit
// holds no copy, so it does not take over; it resumes its kept application
// with its own data, and the stalled one, woken, yields.
TEST(SimulatedPairFaults, AUnitWithoutACopyResumesWhatItKeptInsteadOfTakingOver) {
  SimulatedPair pair(Fixed({Switch(A, 8000), Stall(B, 8000 + 1000, 15000)}));
  ASSERT_TRUE(pair.Run()) << pair.failure();
  EXPECT_EQ(Starts(pair, A, RoleAction::kTakeOver), 0u) << Log(pair);
  ASSERT_EQ(Starts(pair, A, RoleAction::kResumeKept), 1u) << Log(pair);
  EXPECT_EQ(Starts(pair, A, RoleAction::kColdStart), 1u) << "the first start only";
  const auto resumed = std::find_if(pair.starts().begin(), pair.starts().end(),
                                    [](const PairStart& s) { return s.how == RoleAction::kResumeKept; });
  EXPECT_EQ(resumed->version, pair.handed_over()[0]) << "its own data, not the initial values";
  EXPECT_TRUE(pair.runs_application(A)) << Log(pair);
  EXPECT_FALSE(pair.runs_application(B));
}

// 5. No cold start while the data exist: the unit that handed over keeps its
// application until it holds a newer copy. The new active unit dies, or
// stalls, right after its takeover: the kept application resumes, or the
// partner's data are taken over, never the initial values. And a main that
// follows over the LANs does not lead alone because the serial line is
// silent.
TEST(SimulatedPairFaults, WhatIsKeptResumesAndIsNeverLostToAColdStart) {
  struct Case {
    const char* name;
    FaultSchedule schedule;
    bool a_runs;
  };
  const Case cases[] = {
      {"the new active unit dies", Fixed({Switch(A, 8000), Kill(B, 8000 + 1000, 200000)}), true},
      {"the new active unit stalls", Fixed({Switch(A, 8000), Stall(B, 8000 + 1000, 15000)}), true},
      {"the serial line goes while A follows", Fixed({Switch(A, 8000), Cut(kSerialLine, 25000, 10000)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPair pair(c.schedule);
    ASSERT_TRUE(pair.Run()) << pair.failure();
    EXPECT_EQ(Starts(pair, A, RoleAction::kColdStart) + Starts(pair, B, RoleAction::kColdStart), 1u) << Log(pair);
    EXPECT_EQ(pair.runs_application(A), c.a_runs) << Log(pair);
    EXPECT_EQ(Starts(pair, A, RoleAction::kResumeKept) + Starts(pair, A, RoleAction::kTakeOver), c.a_runs ? 1u : 0u)
        << Log(pair);
  }
}

// 6. Without a serial cable, and with the addresses where they were, the
// unit that handed over cannot follow its partner; asked, the partner's
// server says it is active, and the unit stays passive. Once the partner is
// gone, it resumes.
TEST(SimulatedPairFaults, WithoutTheCableAPartnerThatSaysItIsActiveKeepsTheUnitPassive) {
  PairWiring wiring;
  wiring.serial_cable = false;
  wiring.addresses_move = false;
  SimulatedPair pair(Fixed({Switch(A, 8000), Kill(B, 40000, 200000)}, wiring));
  ASSERT_TRUE(pair.RunUntil(39000)) << pair.failure();
  EXPECT_FALSE(pair.runs_application(A)) << Log(pair);
  EXPECT_TRUE(pair.runs_application(B));
  EXPECT_GE(pair.count_in_log("The partner's server says it is active"), 1u) << Log(pair);
  ASSERT_TRUE(pair.Run()) << pair.failure();
  ASSERT_EQ(Starts(pair, A, RoleAction::kResumeKept), 1u) << Log(pair);
  EXPECT_GT(pair.starts().back().at_ms, 40000u);
  EXPECT_TRUE(pair.runs_application(A));
}

// 7. A switch that nobody takes over loses nothing: the partner takes the
// last data and hangs before its takeover; at the end of the wait the unit
// that handed over runs its application again, with that data.
TEST(SimulatedPairFaults, ASwitchNobodyTakesOverEndsWithTheApplicationRunning) {
  SimulatedPair pair(Fixed({Switch(A, 8000), Stall(B, 8300, 30000)}));
  ASSERT_TRUE(pair.RunUntil(8000 + kHandOverWaitMs + 3000)) << pair.failure();
  EXPECT_TRUE(pair.runs_application(A)) << Log(pair);
  ASSERT_EQ(Starts(pair, A, RoleAction::kResumeKept), 1u) << Log(pair);
  EXPECT_EQ(pair.starts().back().version, pair.handed_over()[0]);
  ASSERT_TRUE(pair.Run()) << pair.failure();
  EXPECT_TRUE(pair.runs_application(A)) << "B woke as a follower\n" << Log(pair);
}

// 8. The query answers from the follower's state: B follows A over the LANs
// while the serial line is cut.
TEST(SimulatedPairFaults, TheQueryOfAFollowingUnitSaysItFollowsWhileTheSerialLineIsCut) {
  SimulatedPair pair(Fixed({Cut(kSerialLine, 8000, 12000)}));
  ASSERT_TRUE(pair.RunUntil(15000)) << pair.failure();
  EXPECT_EQ(pair.query(B), "j8red=C;") << Log(pair);
  EXPECT_EQ(pair.query(A), "j8red=S;c=R;");
  ASSERT_TRUE(pair.Run()) << pair.failure();
}

}  // namespace
}  // namespace velmora::sim
