// Two real units, and what the plant sees when the active one dies, hands
// over or is held up: how long the plant stands still, whether two units
// drive it at once, and whether its data goes back.
//
// Kill and switch figures count from the moment the test acts; a held-up
// unit is held by the fixture's real-time timer for the time asked.
#include "two_unit_plant_fixture.h"

namespace velmora {
namespace {

class TwoUnitPlantTakeoversTest : public TwoUnitPlantTest {
 protected:
  // The active unit killed: its partner's counter advances within the
  // takeover bound, and the data does not go back.
  void KillAndCheckTakeover(int active, const std::string& what) {
    const int other = 1 - active;
    const PlantTime killed = PlantClock::now();
    Unit(active)->Kill();
    ASSERT_NO_FATAL_FAILURE(WaitAdvanced(other, killed, what));
    std::this_thread::sleep_for(2s);
    const auto took = NextAdvance(Samples(), other, killed);
    const PlantView view = View(killed, PlantClock::now());
    Report(what, view, took);
    ASSERT_TRUE(took.has_value()) << what;
    // The sampling interval on top: see kTakeOverBound.
    EXPECT_LE(*took, kTakeOverBound + kSampleInterval) << what << "\n" << Logs();
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
  }

  // A switch asked of A at `asked`, and B killed or held up in it at
  // `fault`, seen for a while since: A's next advance after the fault came
  // within `bound` of the request, nothing went back unless B had run
  // (`b_ran`: what it ran died with it), and A runs on.
  void CheckARanOnAfterASwitch(const std::string& what, PlantTime asked, PlantTime fault, Millis bound,
                               bool b_ran) {
    const PlantTime end = PlantClock::now();
    const auto took = NextAdvance(Samples(), kA, fault);
    const PlantView view = View(asked, end);
    Report(what + (b_ran ? " (B had taken over)" : ""), view, took);
    ASSERT_TRUE(took.has_value()) << what;
    // From the request to A's next advance, the sampling interval on top.
    EXPECT_LE(std::chrono::duration_cast<Millis>(fault - asked) + *took, bound + kSampleInterval)
        << what << "\n" << Logs();
    if (!b_ran) {
      EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    }
    EXPECT_TRUE(AdvancedWithin(Samples(), kA, end - 500ms, end)) << what << ": A runs on\n" << Logs();
  }
};

TEST_F(TwoUnitPlantTakeoversTest, AKilledActiveUnitIsTakenOverWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  ASSERT_NO_FATAL_FAILURE(KillAndCheckTakeover(kA, "A killed"));
}

// The active unit killed and started again 0.3 s later: the new process
// holds nothing and says so, and its partner, which holds the data, takes
// over within 1.1 s of the kill all the same; the unit started again
// follows it. Three times, each unit in turn.
TEST_F(TwoUnitPlantTakeoversTest, AKilledUnitStartedAgainAtOnceIsTakenOverWithin1100ms) {
  constexpr Millis kRestartTakeOverBound{1100};
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  int active = kA;
  for (int round = 1; round <= 3; ++round) {
    const int other = 1 - active;
    const std::string what =
        std::string(Label(active)) + " killed and started again 0.3 s later (" + std::to_string(round) + ")";
    const PlantTime killed = PlantClock::now();
    Unit(active)->Kill();
    std::this_thread::sleep_until(killed + 300ms);
    Unit(active) = StartUnit(Ns(active), active == kA ? "a" : "b", active == kA ? "main" : "backup");
    ASSERT_NO_FATAL_FAILURE(WaitAdvanced(other, killed, what));
    std::this_thread::sleep_for(3s);
    const PlantTime end = PlantClock::now();
    const auto took = NextAdvance(Samples(), other, killed);
    const PlantView view = View(killed, end);
    Report(what, view, took);
    ASSERT_TRUE(took.has_value()) << what;
    // The sampling interval on top: see kTakeOverBound.
    EXPECT_LE(*took, kRestartTakeOverBound + kSampleInterval) << what << "\n" << Logs();
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    EXPECT_TRUE(AdvancedWithin(Samples(), other, end - 500ms, end)) << what << ": " << Label(other) << " runs on\n"
                                                                   << Logs();
    ASSERT_FALSE(HasFailure()) << what;
    ASSERT_NO_FATAL_FAILURE(AddressesTo(other));
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(other, "after " + what));
    active = other;
  }
}

// A switch asked of A, and B killed 0.3, 0.6 or 1.0 s into it, before it
// took over or just after: A runs the data it handed over again within 2 s
// of the request. Data B ran meanwhile died with it; before B ran, nothing
// goes back. B is started again and follows A before the next round.
TEST_F(TwoUnitPlantTakeoversTest, APartnerKilledInASwitchLeavesThePlantStillAtMost2s) {
  constexpr Millis kSwitchKillBound{2000};
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  for (const Millis after : {300ms, 600ms, 1000ms}) {
    const std::string what = "B killed " + std::to_string(after.count()) + " ms into a switch of A";
    const PlantTime asked = PlantClock::now();
    ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << what << "\n" << Logs();
    std::this_thread::sleep_until(asked + after);
    const PlantTime killed = PlantClock::now();
    unit_b_->Kill();
    ASSERT_NO_FATAL_FAILURE(WaitAdvanced(kA, killed, what));
    std::this_thread::sleep_for(2s);
    const bool b_ran = AdvancedWithin(Samples(), kB, asked, killed);
    ASSERT_NO_FATAL_FAILURE(CheckARanOnAfterASwitch(what, asked, killed, kSwitchKillBound, b_ran));
    ASSERT_FALSE(HasFailure()) << what;
    unit_b_ = StartUnit(ns_b_, "b", "backup");
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(kA, "after " + what));
  }
}

// A switch asked of A, and B held up in it for 2, 12 or 30 s: 50, 300 or
// 600 ms after A kept its application aside (before B took over), or the
// moment B says it takes over. The plant stands still at most 3 s from the
// request: A runs the data it handed over again, B having run nothing, or
// run a moment only (what it ran dies with its pause, as with a kill). Once
// B wakes, it follows A. Before B ran, nothing goes back.
TEST_F(TwoUnitPlantTakeoversTest, APartnerHeldUpInASwitchLeavesThePlantStillAtMost3s) {
  constexpr Millis kSwitchFreezeBound{3000};
  struct Case {
    Millis after;  // after A's "Application stopped", or after B's takeover
    Millis held;
    bool after_takeover;
  } const cases[] = {{50ms, 2000ms, false}, {300ms, 12000ms, false}, {600ms, 30000ms, false}, {0ms, 2000ms, true}};
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  for (const Case& c : cases) {
    const std::string what = "B held up for " + std::to_string(c.held.count()) + " ms, " +
                             std::to_string(c.after.count()) + " ms after " +
                             (c.after_takeover ? "its takeover" : "A's stop") + " in a switch of A";
    const size_t a_from = Log("a").size(), b_from = Log("b").size();
    const PlantTime asked = PlantClock::now();
    ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << what << "\n" << Logs();
    const char* unit = c.after_takeover ? "b" : "a";
    const std::string mark = c.after_takeover ? "SWITCH TO ACTIVE MODE" : "Application stopped";
    const size_t from = c.after_takeover ? b_from : a_from;
    const auto bound = PlantClock::now() + 5s;
    while (CountFrom(unit, from, mark) == 0 && PlantClock::now() < bound) std::this_thread::sleep_for(1ms);
    ASSERT_GT(CountFrom(unit, from, mark), 0u) << what << ": never came to that point\n" << Logs();
    std::this_thread::sleep_for(c.after);
    const PlantTime frozen = PlantClock::now();
    bool held = false;
    std::thread holder([&] { held = Stall(ns_b_, c.held); });
    const bool ran = WaitFor([&] { return NextAdvance(Samples(), kA, frozen).has_value(); }, 10s);
    holder.join();
    ASSERT_TRUE(held) << what << ": B could not be held up for the time asked";
    ASSERT_TRUE(ran) << what << ": A never ran\n" << Logs();
    std::this_thread::sleep_for(2s);
    // B took over: it answered as the active unit, or its counter moved.
    const bool b_ran =
        View(asked, frozen + c.held).active_answers[kB] > 0 || AdvancedWithin(Samples(), kB, asked, frozen + c.held);
    ASSERT_NO_FATAL_FAILURE(CheckARanOnAfterASwitch(what, asked, frozen, kSwitchFreezeBound, b_ran));
    EXPECT_EQ(CountFrom("a", a_from, "The partner is held up in the switch: the kept application resumes"), 1u)
        << what << "\n" << Logs();
    ASSERT_FALSE(HasFailure()) << what;
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(kA, "after " + what));
  }
}

// Both units killed after a switch to B, the configured addresses left
// with A, and B started first: it holds nothing and says so. A, started
// next, cannot follow B (B holds the address A would follow from), asks
// B's server, and starts cold within 4 s of its start: a partner that
// holds nothing is in no hand-over, and the hand-over's wait is not given
// it.
TEST_F(TwoUnitPlantTakeoversTest, AMainStartedBesideABackupHoldingNothingStartsWithin4s) {
  constexpr auto kStartBound = 4s;
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  const PlantTime asked = PlantClock::now();
  ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitAdvanced(kB, asked, "the switch"));
  unit_a_->Kill();
  unit_b_->Kill();
  unit_b_ = StartUnit(ns_b_, "b", "backup");
  ASSERT_TRUE(WaitFor([&] { return Query(ns_b_, "j8red?").has_value(); })) << Logs();
  std::this_thread::sleep_for(1s);
  // Each start writes its log anew; none of the last start's lines is read.
  fs::remove(root_ / "a" / "log.txt");
  const auto started = PlantClock::now();
  unit_a_ = StartUnit(ns_a_, "a", "main");
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "START AS ACTIVE MODE"); }, 30s)) << Logs();
  const auto took = std::chrono::duration_cast<Millis>(PlantClock::now() - started);
  std::printf("[plant] a main started beside a backup holding nothing starts cold after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_LE(took, kStartBound) << Logs();
  EXPECT_FALSE(Logged("b", "START AS ACTIVE MODE")) << "the backup holding nothing never starts\n" << Logs();
}

// Switches back and forth, each taken by the partner, which the unit that
// handed over then follows: the plant stands still at most 1.2 s each time.
// Then the active unit (B, the backup) is killed, and A takes over from it.
TEST_F(TwoUnitPlantTakeoversTest, PlannedSwitchesStopThePlantBrieflyAndAKillAfterThemIsTakenOver) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  int active = kA;
  for (const char* what : {"switch A->B", "switch B->A", "switch A->B"}) {
    const int next = 1 - active;
    const PlantTime asked = PlantClock::now();
    ASSERT_EQ(Query(Ns(active), "j8red:PASSIVE"), "j8red=C") << what << "\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(WaitAdvanced(next, asked, what));
    std::this_thread::sleep_for(2s);
    const PlantView view = View(asked, PlantClock::now());
    Report(what, view, NextAdvance(Samples(), next, asked));
    // The sampling interval on top: see kTakeOverBound.
    EXPECT_LE(view.standstill, kSwitchStopBound + kSampleInterval) << what << ": the plant stood still\n" << Logs();
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(AddressesTo(next));
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(next, "after the " + std::string(what)));
    active = next;
  }
  ASSERT_NO_FATAL_FAILURE(KillAndCheckTakeover(active, "B killed after the switches"));
}

// After a switch A cannot follow B (the addresses stay where they were), so
// A keeps its application aside, older than B's data from then on. B held
// up for 2 s, soon after the switch and again once A's wait for the handover
// has passed: A must not resume what it kept, nor B yield to it. The plant
// is judged from the switch on, so that a resumption before a stall counts
// too.
TEST_F(TwoUnitPlantTakeoversTest, AfterASwitchWithoutMovedAddressesAStallOfTheNewActiveUnitRewindsNothing) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  const PlantTime asked = PlantClock::now();
  ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitAdvanced(kB, asked, "the switch"));
  for (const auto since_switch : {4s, 14s}) {
    const std::string what = "B held up for 2 s, " + std::to_string(since_switch.count()) + " s after the switch";
    std::this_thread::sleep_until(asked + since_switch);
    ASSERT_TRUE(Stall(ns_b_, 2s)) << what;
    std::this_thread::sleep_for(4s);
    const PlantTime end = PlantClock::now();
    const PlantView view = View(asked, end);
    Report(what, view);
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    EXPECT_TRUE(AdvancedWithin(Samples(), kB, end - 500ms, end)) << what << ": B runs on\n" << Logs();
    ASSERT_FALSE(HasFailure()) << what;
  }
}

// The active unit held up for 0.75 s, or 0.9 s: its partner takes over
// once the serial line has been silent for its silence time (700 ms) as its
// passes see it, which a stall of 0.75 s reaches only now and then and one
// of 0.9 s always. The unit, going on, finds it paused and yields; the
// partner keeps running and the data do not go back. A stall not taken over
// leaves the unit running on, alone. Chained: the unit that yielded follows
// the new active unit, which is held up next.
TEST_F(TwoUnitPlantTakeoversTest, AStallOf750msMakesThePausedUnitYield) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  int active = kA;
  int taken = 0;
  for (int round = 1; round <= 6; ++round) {
    const int other = 1 - active;
    const auto stall = round % 2 == 1 ? 750ms : 900ms;
    const std::string what = std::string(Label(active)) + " held up for " + std::to_string(stall.count()) + " ms (" +
                             std::to_string(round) + ")";
    const PlantTime from = PlantClock::now();
    ASSERT_TRUE(Stall(Ns(active), stall)) << what;
    // When the wrong unit yields, both run for up to 3 s after such a stall.
    std::this_thread::sleep_for(4s);
    const PlantTime end = PlantClock::now();
    const PlantView view = View(from, end);
    const auto took = NextAdvance(Samples(), other, from);
    Report(what, view, took);
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    if (stall == 900ms) {
      EXPECT_TRUE(took.has_value()) << what << ": " << Label(other) << " did not take over\n" << Logs();
    }
    const int runs = took.has_value() ? other : active;
    EXPECT_TRUE(AdvancedWithin(Samples(), runs, end - 500ms, end))
        << what << ": " << Label(runs) << " does not run on\n"
        << Logs();
    const std::string answer = Query(Ns(1 - runs), "j8red?").value_or("no answer");
    EXPECT_EQ(AnswerOf(answer), UnitAnswer::kPassive)
        << what << ": " << Label(1 - runs) << " is not passive (" << answer << ")\n"
        << Logs();
    ASSERT_FALSE(HasFailure()) << what;
    if (!took.has_value()) continue;
    ++taken;
    ASSERT_NO_FATAL_FAILURE(AddressesTo(other));
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(other, "after " + what));
    active = other;
  }
  EXPECT_GE(taken, 3) << "every stall of 0.9 s is taken over";
}

}  // namespace
}  // namespace velmora
