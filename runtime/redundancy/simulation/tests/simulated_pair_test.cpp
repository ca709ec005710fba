// The simulated pair (redundancy/simulation): both units run the layer's own
// passes over a simulated clock, network, serial cable, scheduler and owner.
// A fixed set of seeded schedules must hold every check of the pair; each
// fault two real units once showed is a fixed schedule here, with what must
// come of it; and two weakened role machines must be caught by the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "redundancy/redundancy_timings.h"
#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/simulated_pair.h"

namespace velmora::sim {
namespace {

// The fixed set CI runs under the sanitizers (about half a second a schedule
// there); bench_role_simulation runs any number in a release build.
constexpr uint64_t kFixedSchedules = 150;

TEST(SimulatedPair, EverySeededScheduleHoldsTheChecks) {
  PairFigures sum;
  for (uint64_t seed = 1; seed <= kFixedSchedules; ++seed) {
    PairFigures f;
    std::string failure;
    ASSERT_TRUE(RunSchedule(DrawSchedule(seed), &f, &failure)) << failure;
    sum.longest_settle_ms = std::max(sum.longest_settle_ms, f.longest_settle_ms);
    sum.longest_takeover_ms = std::max(sum.longest_takeover_ms, f.longest_takeover_ms);
    sum.longest_standstill_ms = std::max(sum.longest_standstill_ms, f.longest_standstill_ms);
    sum.longest_restart_takeover_ms = std::max(sum.longest_restart_takeover_ms, f.longest_restart_takeover_ms);
    sum.longest_switch_kill_ms = std::max(sum.longest_switch_kill_ms, f.longest_switch_kill_ms);
    sum.takeovers += f.takeovers;
    sum.kills_taken_over += f.kills_taken_over;
    sum.restarts_taken_over += f.restarts_taken_over;
    sum.switch_kills_resumed += f.switch_kills_resumed;
    sum.yields += f.yields;
    sum.switches += f.switches;
    sum.resumes += f.resumes;
  }
  // The set reaches every road: takeovers (of killed units too, and of
  // killed units started again at once), yields, switches and resumes (after
  // a partner killed in a switch too).
  EXPECT_GT(sum.takeovers, 80u);
  EXPECT_GT(sum.kills_taken_over, 5u);
  EXPECT_GT(sum.restarts_taken_over, 5u);
  EXPECT_GT(sum.switch_kills_resumed, 5u);
  EXPECT_GT(sum.yields, 25u);
  EXPECT_GT(sum.switches, 30u);
  EXPECT_GE(sum.resumes, 2u);
  EXPECT_LE(sum.longest_settle_ms, kSettleMs);
  EXPECT_LE(sum.longest_takeover_ms, kKillTakeOverMs);
  EXPECT_LE(sum.longest_restart_takeover_ms, kKillRestartTakeOverMs);
  EXPECT_LE(sum.longest_switch_kill_ms, kSwitchKillStandstillMs);
  EXPECT_LE(sum.longest_standstill_ms, kSwitchStandstillMs);
}

TEST(SimulatedPair, ASeedReplaysExactly) {
  const FaultSchedule schedule = DrawSchedule(4242);
  SimulatedPair first(schedule), second(schedule);
  ASSERT_TRUE(first.Run()) << first.failure();
  ASSERT_TRUE(second.Run()) << second.failure();
  EXPECT_EQ(first.log(), second.log());
}

// ---- fixed schedules

FaultEvent Stall(int unit, uint32_t at, uint32_t ms) { return {FaultKind::kStall, unit, at, ms}; }
FaultEvent Kill(int unit, uint32_t at, uint32_t ms) { return {FaultKind::kKill, unit, at, ms}; }
FaultEvent Cut(uint8_t links, uint32_t at, uint32_t ms) { return {FaultKind::kCut, 0, at, ms, links}; }
FaultEvent CutFollowed(uint8_t serial, uint32_t at, uint32_t ms) {
  return {FaultKind::kCutFollowed, 0, at, ms, serial};
}
FaultEvent Switch(int unit, uint32_t at) { return {FaultKind::kSwitch, unit, at}; }
FaultEvent Starve(int unit, UnitPass pass, uint32_t at, uint32_t ms) {
  return {FaultKind::kStarve, unit, at, ms, 0, static_cast<uint8_t>(pass)};
}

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

PairWiring AddressesStay() {
  PairWiring w;
  w.addresses_move = false;
  return w;
}

PairOptions Verbose() {
  PairOptions o;
  o.verbose = true;
  return o;
}

size_t Starts(const SimulatedPair& pair, int unit, OwnerRequest how) {
  return static_cast<size_t>(std::count_if(pair.starts().begin(), pair.starts().end(), [&](const PairStart& s) {
    return s.unit == unit && s.how == how;
  }));
}

size_t Starts(const SimulatedPair& pair, OwnerRequest how) { return Starts(pair, A, how) + Starts(pair, B, how); }

std::string Log(const SimulatedPair& pair) {
  std::string text;
  for (const std::string& line : pair.log()) text += line + "\n";
  return text;
}

// The longest time between two cycles in which `unit` drove the outputs,
// from `from` to `to` (a verbose pair logs each such cycle).
uint32_t LongestDriveGap(const SimulatedPair& pair, int unit, uint32_t from, uint32_t to) {
  const std::string tag = unit == A ? " A drives " : " B drives ";
  uint32_t last = from, longest = 0;
  for (const std::string& line : pair.log()) {
    if (line.find(tag) == std::string::npos) continue;
    unsigned at = 0;
    if (std::sscanf(line.c_str(), "%u", &at) != 1 || at < from) continue;
    if (at > to) break;
    longest = std::max(longest, at - last);
    last = at;
  }
  return std::max(longest, to - last);
}

// A cut of the LAN the backup follows, with the serial line, while the other
// LAN carries: the backup makes no second active unit and follows again on
// that LAN within 15 s, and the active cycle halts no longer than the
// exchange's send wait on the broken link (50 polls of 10 ms) and a cycle.
TEST(SimulatedPairFaults, ACutOfTheFollowedLanAndTheSerialLineMakesNoSecondActiveUnit) {
  constexpr uint32_t kSendWaitMs = 500, kCycleMs = 10;
  for (const uint8_t serial : {uint8_t{0}, uint8_t{kSerialLine}}) {
    SCOPED_TRACE(serial != 0 ? "with the serial line" : "the LAN alone");
    SimulatedPair pair(Fixed({CutFollowed(serial, 8000, 30000)}), Verbose());
    ASSERT_TRUE(pair.RunUntil(8000 + 15000)) << pair.failure();
    EXPECT_EQ(pair.figures().takeovers, 0u) << Log(pair);
    EXPECT_EQ(pair.query(B), "j8red=C;") << "B follows on the other LAN\n" << Log(pair);
    EXPECT_LE(LongestDriveGap(pair, A, 8000, 8000 + 15000), kSendWaitMs + 2 * kCycleMs) << Log(pair);
    ASSERT_TRUE(pair.Run()) << pair.failure();
    EXPECT_TRUE(pair.runs_application(A));
    EXPECT_FALSE(pair.runs_application(B));
  }
}

// After a switch with the LAN that is followed and the serial line cut, the
// unit that handed over follows again on the other LAN within 15 s.
TEST(SimulatedPairFaults, AfterASwitchTheStandbyFollowsOnTheLanThatCarries) {
  SimulatedPair pair(Fixed({Switch(A, 8000), CutFollowed(kSerialLine, 12000, 40000)}));
  ASSERT_TRUE(pair.RunUntil(12000 + 15000)) << pair.failure();
  EXPECT_TRUE(pair.runs_application(B)) << Log(pair);
  EXPECT_EQ(pair.query(A), "j8red=C;") << Log(pair);
  ASSERT_TRUE(pair.Run()) << pair.failure();
}

// A killed active unit is taken over within 1.0 s with its data; a planned
// switch stops the plant at most 1.2 s, each way.
TEST(SimulatedPairFaults, AKillIsTakenOverAndASwitchStopsThePlantWithinTheirBounds) {
  SimulatedPair killed(Fixed({Kill(A, 8000, 200000)}));
  ASSERT_TRUE(killed.Run()) << killed.failure();
  ASSERT_EQ(Starts(killed, B, OwnerRequest::kTakeOver), 1u) << Log(killed);
  EXPECT_EQ(killed.figures().kills_taken_over, 1u);
  EXPECT_LE(killed.figures().longest_takeover_ms, kKillTakeOverMs);

  SimulatedPair switched(Fixed({Switch(A, 8000), Switch(B, 24000)}));
  ASSERT_TRUE(switched.Run()) << switched.failure();
  ASSERT_EQ(switched.figures().switches, 2u) << Log(switched);
  EXPECT_GT(switched.figures().longest_standstill_ms, 0u);
  EXPECT_LE(switched.figures().longest_standstill_ms, kSwitchStandstillMs);
  for (size_t i = 1; i < switched.starts().size(); ++i) {
    EXPECT_EQ(switched.starts()[i].how, OwnerRequest::kTakeOver);
    EXPECT_EQ(switched.starts()[i].data, switched.handed_over()[i - 1]) << "the data handed over, not older";
  }
}

// After a switch in which the old active unit cannot follow (the addresses
// stay, or its LANs are cut), a stall of the new active unit makes the old
// one neither resume its older kept data over the newer ones nor stay
// active beside the woken unit: nothing goes back (the pair checks it after
// every step).
TEST(SimulatedPairFaults, AStallAfterASwitchRewindsNothing) {
  struct Case {
    const char* name;
    FaultSchedule schedule;
  };
  const Case cases[] = {
      {"the addresses stay", Fixed({Switch(A, 8000), Stall(B, 12000, 2000)}, AddressesStay())},
      {"A's LANs cut", Fixed({Switch(A, 8000), Cut(kLan1 | kLan2, 8500, 9000), Stall(B, 12000, 2000)})},
      {"a longer stall", Fixed({Switch(A, 8000), Stall(B, 12000, 6000)}, AddressesStay())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPair pair(c.schedule);
    ASSERT_TRUE(pair.Run()) << pair.failure();
    EXPECT_EQ(Starts(pair, OwnerRequest::kColdStart), 1u) << "the first start only\n" << Log(pair);
    EXPECT_EQ(Starts(pair, A, OwnerRequest::kResume), 0u) << "what A kept is older than B's data\n" << Log(pair);
    EXPECT_TRUE(pair.runs_application(B)) << Log(pair);
    EXPECT_FALSE(pair.runs_application(A));
  }
}

// A stall of the active unit around the takeover time: whichever way it goes
// the unit that paused yields to a partner that took over (the pair checks
// that the unit that yields holds the older data), and one unit runs after.
TEST(SimulatedPairFaults, AfterAStallNearTheTakeoverTimeThePausedUnitYields) {
  for (uint32_t ms = 700; ms <= 1500; ms += 50) {
    SCOPED_TRACE("stall of " + std::to_string(ms) + " ms");
    SimulatedPair pair(Fixed({Stall(A, 8000, ms)}));
    ASSERT_TRUE(pair.Run()) << pair.failure();
    const bool taken_over = Starts(pair, B, OwnerRequest::kTakeOver) > 0;
    EXPECT_EQ(pair.runs_application(B), taken_over) << Log(pair);
    EXPECT_EQ(pair.runs_application(A), !taken_over) << Log(pair);
    EXPECT_EQ(pair.figures().yields, taken_over ? 1u : 0u) << Log(pair);
  }
}

// A follower whose LANs are cut while the serial line carries keeps its
// filled copy; its partner stalls 2 s meanwhile. No cold start follows: the
// copy is taken over or the woken partner goes on.
TEST(SimulatedPairFaults, AFollowerCutOffTheLansKeepsItsCopyAndNeverColdStarts) {
  SimulatedPair pair(Fixed({Cut(kLan1 | kLan2, 8000, 6000), Stall(A, 10000, 2000)}));
  ASSERT_TRUE(pair.Run()) << pair.failure();
  EXPECT_EQ(Starts(pair, OwnerRequest::kColdStart), 1u) << "the first start only\n" << Log(pair);
  EXPECT_TRUE(pair.runs_application(A) != pair.runs_application(B)) << Log(pair);
}

// A switch that nobody takes over loses nothing. A partner that dies in it,
// before or just after its takeover, leaves the unit that handed over to
// resume with the data it handed over, within 2 s of the request, with the
// serial cable or without it.
TEST(SimulatedPairFaults, ASwitchNobodyTakesOverLosesNothing) {
  for (const bool cable : {true, false}) {
    for (const uint32_t after : {50u, 300u, 600u, 1000u}) {
      SCOPED_TRACE(std::string(cable ? "with" : "without") + " the serial cable, the partner killed " +
                   std::to_string(after) + " ms into the switch");
      PairWiring wiring;
      wiring.serial_cable = cable;
      SimulatedPair died(Fixed({Switch(A, 8000), Kill(B, 8000 + after, 200000)}, wiring));
      ASSERT_TRUE(died.Run()) << died.failure();
      ASSERT_EQ(Starts(died, A, OwnerRequest::kResume), 1u) << Log(died);
      EXPECT_EQ(died.starts().back().data, died.handed_over()[0]);
      EXPECT_TRUE(died.runs_application(A));
      EXPECT_EQ(died.figures().switch_kills_resumed, 1u);
      EXPECT_LE(died.figures().longest_switch_kill_ms, kSwitchKillStandstillMs) << Log(died);
    }
  }
}

// The time of the first line of the pair's log that holds `text`.
uint32_t LoggedAt(const SimulatedPair& pair, const std::string& text) {
  for (const std::string& line : pair.log()) {
    unsigned at = 0;
    if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "%u", &at) == 1) return at;
  }
  return 0;
}

// A partner held up in a switch, 50-600 ms after the unit that asked it
// kept its application aside, or just after its takeover, for 2 s to 30 s,
// with the serial cable or without it: some unit drives the outputs again
// within 3 s of the request (a held-up partner that ran nothing, or ran a
// moment only, is taken over by the resume; what it ran dies with its
// pause), the data never go back on the unit that drives on, and once the
// partner wakes one unit runs and the other follows it (the pair checks
// these after every step). Held up long, the partner is taken over by the
// resume, and its own data never drive again.
TEST(SimulatedPairFaults, ASwitchWhosePartnerIsHeldUpStopsThePlantAtMost3s) {
  for (const bool cable : {true, false}) {
    PairWiring wiring;
    wiring.serial_cable = cable;
    SimulatedPair plain(Fixed({Switch(A, 8000)}, wiring));
    ASSERT_TRUE(plain.RunUntil(12000)) << plain.failure();
    const uint32_t stopped = LoggedAt(plain, "A keeps its application aside: hand-over");
    const uint32_t took_over = LoggedAt(plain, "B runs: takeover");
    ASSERT_TRUE(stopped > 8000 && took_over > stopped) << Log(plain);
    for (const uint32_t at : {stopped + 50, stopped + 300, stopped + 600, took_over + 5}) {
      for (const uint32_t ms : {2000u, 12000u, 15000u, 30000u}) {
        SCOPED_TRACE(std::string(cable ? "with" : "without") + " the serial cable, B held up from " +
                     std::to_string(at) + " ms for " + std::to_string(ms) + " ms");
        SimulatedPair pair(Fixed({Switch(A, 8000), Stall(B, at, ms)}, wiring));
        ASSERT_TRUE(pair.Run()) << pair.failure();
        EXPECT_EQ(pair.figures().switch_freezes_ended, 1u) << Log(pair);
        EXPECT_LE(pair.figures().longest_switch_freeze_ms, kSwitchFreezeStandstillMs) << Log(pair);
        if (ms >= 12000) {
          EXPECT_EQ(Starts(pair, A, OwnerRequest::kResume), 1u) << "taken over by the resume\n" << Log(pair);
        }
        EXPECT_TRUE(pair.runs_application(A) != pair.runs_application(B)) << Log(pair);
      }
    }
  }
}

// A killed active main started again at once holds nothing: its backup,
// which holds the data, takes over within 1.1 s of the kill with them, and
// the main follows it afterwards. Whether the configured addresses move to
// the new active unit or stay, and with or without the serial cable.
TEST(SimulatedPairFaults, AKilledUnitStartedAgainAtOnceDoesNotDelayTheTakeover) {
  for (const bool move : {true, false}) {
    for (const bool cable : {true, false}) {
      SCOPED_TRACE(std::string("addresses ") + (move ? "move" : "stay") + (cable ? ", serial cable" : ", no cable"));
      PairWiring wiring;
      wiring.addresses_move = move;
      wiring.serial_cable = cable;
      SimulatedPair pair(Fixed({Kill(A, 8000, 300)}, wiring));
      ASSERT_TRUE(pair.Run()) << pair.failure();
      ASSERT_EQ(Starts(pair, B, OwnerRequest::kTakeOver), 1u) << Log(pair);
      EXPECT_EQ(pair.figures().restarts_taken_over, 1u);
      EXPECT_LE(pair.figures().longest_restart_takeover_ms, kKillRestartTakeOverMs);
      EXPECT_TRUE(pair.runs_application(B));
      EXPECT_FALSE(pair.runs_application(A));
      EXPECT_EQ(pair.query(A).rfind("j8red=C;", 0), 0u) << "A follows B\n" << Log(pair);
    }
  }
}

// A takeover decided just as the follower's thread loses the processor
// waits for the follower to end; the partner, only held up, sends its alive
// frames again meanwhile: the start is given up before anything runs, and
// the partner runs on with its data. The starve is moved across the moment
// of the decision.
TEST(SimulatedPairFaults, AStartDecidedWhileThePartnerComesBackIsGivenUp) {
  int given_up = 0;
  for (uint32_t at = 8700; at <= 8800; at += 2) {
    SCOPED_TRACE("the follower starves from " + std::to_string(at) + " ms");
    SimulatedPair pair(Fixed({Stall(A, 8000, 1100), Starve(B, UnitPass::kFollower, at, 1500)}));
    ASSERT_TRUE(pair.Run()) << pair.failure();
    if (pair.count_in_log("A second active unit: its alive frames came before this unit's start, which it gives up.") ==
        0) {
      continue;
    }
    ++given_up;
    EXPECT_EQ(Starts(pair, B, OwnerRequest::kTakeOver), 0u) << Log(pair);
    EXPECT_TRUE(pair.runs_application(A));
    EXPECT_FALSE(pair.runs_application(B));
  }
  EXPECT_GE(given_up, 1) << "no start was decided while the follower starved";
}

// Two units that started together and hold nothing, A unable to follow B
// (B holds the address A would follow from), lose both LANs at once while
// the serial line carries: both wait out the same silence before a cold
// start, and the backup a little longer, so that A alone starts and B hears
// its frames. The cut falls at every phase of the units' askings.
TEST(SimulatedPairFaults, TwoUnitsHoldingNothingThatLoseTheLansStartOnlyTheMain) {
  for (uint32_t cut_at = 8000; cut_at < 8600; cut_at += 20) {
    SCOPED_TRACE("both LANs cut at " + std::to_string(cut_at) + " ms");
    FaultSchedule s = Fixed({Cut(kLan1 | kLan2, cut_at, 20000)});
    s.wiring.b_starts_ms = 300;
    SimulatedPair pair(s);
    ASSERT_TRUE(pair.Run()) << pair.failure();
    ASSERT_EQ(Starts(pair, A, OwnerRequest::kColdStart), 1u) << Log(pair);
    EXPECT_EQ(Starts(pair, B, OwnerRequest::kColdStart), 0u) << Log(pair);
    EXPECT_EQ(pair.figures().yields, 0u) << Log(pair);
    EXPECT_TRUE(pair.runs_application(A));
  }
}

// Two units killed while every link is cut start again holding nothing and
// both start cold, each out of the other's reach. When the links carry
// again both claims are weak: the backup yields and the main runs on,
// whether they meet on the serial line or only on the LANs (where the heal
// falls at every phase of their askings).
TEST(SimulatedPairFaults, TwoWeakUnitsMeetingAfterAPartitionLeaveTheMainRunning) {
  for (uint32_t cut_ms = 20000; cut_ms < 20000 + kAskAgainMs; cut_ms += 100) {
    const bool cable = cut_ms == 20000;
    SCOPED_TRACE(std::string(cable ? "with" : "without") + " the serial cable, the links cut for " +
                 std::to_string(cut_ms) + " ms");
    PairWiring wiring;
    wiring.serial_cable = cable;
    const uint32_t heal = 8000 + cut_ms;
    const FaultSchedule schedule = Fixed({Cut(kAllLinks, 8000, cut_ms), Kill(A, 9000, 300), Kill(B, 9000, 300)}, wiring);
    SimulatedPair pair(schedule, Verbose());
    ASSERT_TRUE(pair.Run()) << pair.failure();
    ASSERT_EQ(Starts(pair, A, OwnerRequest::kColdStart), 2u) << Log(pair);
    ASSERT_EQ(Starts(pair, B, OwnerRequest::kColdStart), 1u) << Log(pair);
    EXPECT_EQ(pair.figures().yields, 1u) << "B alone\n" << Log(pair);
    EXPECT_LE(LongestDriveGap(pair, A, heal, heal + 10000), 50u) << "A never stops\n" << Log(pair);
    EXPECT_TRUE(pair.runs_application(A));
    EXPECT_FALSE(pair.runs_application(B));
  }
}

// The query answers from the follower's state: B follows A over the LANs
// while the serial line is cut.
TEST(SimulatedPairFaults, TheQueryOfAFollowingUnitSaysItFollowsWhileTheSerialLineIsCut) {
  SimulatedPair pair(Fixed({Cut(kSerialLine, 8000, 12000)}));
  ASSERT_TRUE(pair.RunUntil(15000)) << pair.failure();
  EXPECT_EQ(pair.query(B), "j8red=C;") << Log(pair);
  ASSERT_TRUE(pair.Run()) << pair.failure();
}

// A stall of the active unit that falls inside a data exchange, part of it
// taken by its kernel and the rest still in its server's outbox: the
// follower waits for the rest in passes that sleep, not spin (the pair fails
// a thread that spins), gives the exchange up at its time-out and follows
// again once the unit wakes. The stall is moved across the first exchange,
// the full one just after B connects (it takes a few sends and
// milliseconds); some moments must fall inside it.
TEST(SimulatedPairFaults, AFollowerInsideAStalledExchangeWaitsWithoutSpinning) {
  // Past the follower's time-out: it must give the exchange up.
  constexpr uint32_t kStallMs = kFollowerTimeoutMs + 200;
  uint32_t full_at = 0;
  {
    SimulatedPair quiet(Fixed({}));
    ASSERT_TRUE(quiet.RunUntil(3000)) << quiet.failure();
    for (const std::string& line : quiet.log()) {
      unsigned at = 0;
      if (line.find(" A S> Complete app data sent to slave") == std::string::npos) continue;
      if (std::sscanf(line.c_str(), "%u", &at) == 1) full_at = at;
      break;
    }
    ASSERT_NE(full_at, 0u) << Log(quiet);
  }
  int inside = 0;
  for (uint32_t at = full_at; at < full_at + 30; at += 2) {
    SCOPED_TRACE("A stalls at " + std::to_string(at) + " ms");
    SimulatedPair pair(Fixed({Stall(A, at, kStallMs)}));
    ASSERT_TRUE(pair.Run()) << pair.failure();
    // Given up inside an exchange, not between messages.
    if (pair.count_in_log("B C> Connection lost when receiving") > 0) ++inside;
    EXPECT_TRUE(pair.runs_application(A)) << Log(pair);
    EXPECT_FALSE(pair.runs_application(B));
    EXPECT_EQ(pair.query(B), "j8red=C;") << "B follows A again\n" << Log(pair);
  }
  EXPECT_GE(inside, 1) << "no stall fell inside the exchange";
}

// A unit that cold-started while its partner was out of reach holds initial
// values: when the links come back it yields to the partner that took the
// data over, whose data are the newer.
FaultSchedule ColdStartBesideATakeover() {
  return Fixed({Cut(kAllLinks, 8000, 10000), Kill(A, 9000, 500)});
}

void ExpectTheTakeoverKeepsRunning(const PairOptions& options, bool* held) {
  SimulatedPair pair(ColdStartBesideATakeover(), options);
  *held = false;
  ASSERT_TRUE(pair.Run()) << pair.failure();
  ASSERT_EQ(Starts(pair, B, OwnerRequest::kTakeOver), 1u) << Log(pair);
  ASSERT_EQ(Starts(pair, A, OwnerRequest::kColdStart), 2u) << "the first start and the one out of reach\n" << Log(pair);
  *held = pair.runs_application(B) && !pair.runs_application(A);
}

TEST(SimulatedPairFaults, AColdStartOutOfReachYieldsToThePartnersTakeover) {
  bool held = false;
  ExpectTheTakeoverKeepsRunning(PairOptions{}, &held);
  EXPECT_TRUE(held);
}

// ---- the checks catch a weakened role machine

// The first seeded schedule, of `limit`, that fails with these rules; 0 if none.
uint64_t FirstFailingSeed(const RoleRules& rules, uint64_t limit) {
  PairOptions options;
  options.rules = rules;
  for (uint64_t seed = 1; seed <= limit; ++seed) {
    if (!RunSchedule(DrawSchedule(seed), nullptr, nullptr, options)) return seed;
  }
  return 0;
}

TEST(SimulatedPairMutants, ASerialSilenceShortenedToAnEighthFailsASeededRun) {
  RoleRules rules;
  rules.partner_silence_ms = kPartnerSilenceMs / 8;
  EXPECT_NE(FirstFailingSeed(rules, kFixedSchedules), 0u);
}

// Under one fault a cold start never meets data it would go behind (the
// pair checks that no unit cold-starts while its partner within reach holds
// data), so only the fixed schedule of two faults shows a cold start that
// claims more than initial values.
TEST(SimulatedPairMutants, AColdStartThatIsNoWeakClaimKeepsInitialValuesOverTheTakeover) {
  PairOptions options;
  options.rules.cold_start_claim = Claim::kTookOver;
  bool held = true;
  ExpectTheTakeoverKeepsRunning(options, &held);
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace velmora::sim
