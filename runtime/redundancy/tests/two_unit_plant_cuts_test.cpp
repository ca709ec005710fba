// Two real units, and what the plant sees when the links between them are
// cut: the LAN the backup follows, alone or with the serial cable (the other
// LAN still carries, so the active unit is not lost); LAN 1 and the cable
// cut across a switch; both LANs cut while the cable carries, and the
// active unit then held up. The cable is cut for real: what is sent over it
// meanwhile is lost.
#include "two_unit_plant_fixture.h"

namespace velmora {
namespace {

class TwoUnitPlantCutsTest : public TwoUnitPlantTest {
 protected:
  // The LAN B follows A on: the link A's server hears B's requests on.
  int FollowedLan() {
    const auto a = ReadStatus(ns_a_);
    return a.has_value() ? a->active_link : 0;
  }
};

// A cut of the followed LAN holds A's cycle at most for the send wait and a
// cycle: its data exchange gives the link up, and the cycle goes on. With
// the serial cable cut too, B still hears A on the other LAN: it never
// becomes a second active unit, and the plant's data never goes back. Each
// round cuts the LAN B follows at that moment, which the cut before moved it
// from, so the rounds take LAN 1 and LAN 2 in turn.
TEST_F(TwoUnitPlantCutsTest, ACutOfTheFollowedLanHoldsTheCycleBrieflyAndMakesNoSecondActiveUnit) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  std::string cut_lans;
  for (const bool with_cable : {false, false, true, true, true, true}) {
    const int lan = FollowedLan();
    ASSERT_TRUE(lan == 1 || lan == 2) << "B follows on no LAN\n" << Logs();
    cut_lans += std::to_string(lan);
    const std::string what = "LAN " + std::to_string(lan) + (with_cable ? " and the cable" : "") + " cut";
    const PlantTime cut = PlantClock::now();
    ASSERT_TRUE(SetLanOfB(lan, false) && (!with_cable || CutCable(true))) << what;
    // A backup that wrongly takes over here does so within 2.5 s; both then run for seconds.
    std::this_thread::sleep_for(5s);
    const PlantTime end = PlantClock::now();
    ASSERT_TRUE(SetLanOfB(lan, true) && (!with_cable || CutCable(false))) << what;

    const PlantView view = View(cut, end);
    Report(what, view);
    // The sampling interval on top: see kTakeOverBound.
    EXPECT_LE(view.standstill, kCutHoldBound + kSampleInterval) << what << ": A's cycle held\n" << Logs();
    EXPECT_EQ(view.overlap, Millis(0)) << what << ": two units drove the plant\n" << Logs();
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    // A second active unit spoils every round after it.
    ASSERT_EQ(view.active_answers[kB], 0) << what << ": B became active beside A\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(WaitFollowed(kA, "after " + what));
  }
  std::printf("[plant] the LANs cut in turn: %s\n", cut_lans.c_str());
}

// A switch while LAN 1 and the cable are cut: B takes over on LAN 2, and A
// (once the addresses have moved to B) follows it again on LAN 2, though the
// cable never shows it B's alive frames: a standby within 15 s of the switch.
TEST_F(TwoUnitPlantCutsTest, AfterASwitchWithLan1AndTheCableCutAStandbyFollowsAgainOnLan2) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  // LAN 1 first, and the cable once B follows on LAN 2: the cut of the
  // followed LAN and the cable at once is the first test's case.
  ASSERT_TRUE(SetLanOfB(1, false));
  ASSERT_TRUE(WaitFor([&] {
    const auto a = ReadStatus(ns_a_);
    return a.has_value() && a->active_link == 2 && a->partner_running == 1;
  })) << "B follows on LAN 2\n"
      << Logs();
  ASSERT_TRUE(CutCable(true));
  std::this_thread::sleep_for(1s);

  const PlantTime asked = PlantClock::now();
  ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << Logs();
  ASSERT_NO_FATAL_FAILURE(WaitAdvanced(kB, asked, "the switch"));
  ASSERT_NO_FATAL_FAILURE(AddressesTo(kB));
  // Waited for past the bound, so that the report gives the time it took.
  const bool followed = WaitFor([&] {
    const auto b = ReadStatus(ns_b_);
    return Follows(kB) && b.has_value() && b->partner_running == 1 && b->active_link == 2;
  }, 60s);
  const Millis took = Span(asked, PlantClock::now());
  Report("a switch with LAN 1 and the cable cut", View(asked, PlantClock::now()), NextAdvance(Samples(), kB, asked));
  std::printf("[plant] %s %lld ms after the switch\n", followed ? "a standby again" : "still no standby",
              static_cast<long long>(took.count()));
  ASSERT_TRUE(followed) << "no standby within 60 s\n" << Logs();
  // The bound counts from the switch's answer; the monitor plays no part.
  EXPECT_LE(took, kStandbyAgainBound) << Logs();
}

// B's LANs cut while the cable carries: B keeps its copy (A lives on, and
// the copy holds the newest data B has), which takes no data any more. A
// held up for 2 s then, with its application's newer data: B must neither
// cold-start beside it and run the application's initial values, nor take
// over with its stale copy.
TEST_F(TwoUnitPlantCutsTest, NoColdStartWhileTheActiveUnitHoldsData) {
  ASSERT_NO_FATAL_FAILURE(PairFollowing());
  ASSERT_TRUE(SetLanOfB(1, false) && SetLanOfB(2, false));
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "S> Client lost"); })) << Logs();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Logged("b", "C> App memory released")) << "a filled copy stays while the partner lives\n" << Logs();
  for (int round = 1; round <= 2; ++round) {
    const std::string what = "A held up for 2 s, B's LANs cut (" + std::to_string(round) + ")";
    const PlantTime from = PlantClock::now();
    ASSERT_TRUE(Stall(ns_a_, 2s)) << what;
    std::this_thread::sleep_for(3s);
    const PlantView view = View(from, PlantClock::now());
    Report(what, view);
    EXPECT_EQ(Count("b", "START AS ACTIVE MODE"), 0u) << what << ": B cold-started\n" << Logs();
    EXPECT_EQ(Count("b", "SWITCH TO ACTIVE MODE"), 0u) << what << ": B took over with a stale copy\n" << Logs();
    EXPECT_EQ(view.rewind, 0) << what << ": the plant's data went back\n" << Logs();
    ASSERT_FALSE(HasFailure()) << what;
  }
  EXPECT_EQ(Count("a", "START AS ACTIVE MODE"), 1u) << "only A's first start\n" << Logs();
  ASSERT_TRUE(SetLanOfB(1, true) && SetLanOfB(2, true));
  ASSERT_NO_FATAL_FAILURE(WaitFollowed(kA, "the LANs back"));
}

}  // namespace
}  // namespace velmora
