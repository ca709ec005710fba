// Two units joined on both LANs and the serial cable, as on the controller:
// what the passive unit makes of an active partner that is held up for a
// moment, of a LAN that goes and comes back, and of a switch of roles.
//
// A stall is SIGSTOP, a pause and SIGCONT of A's runtime, timed by the
// fixture at real-time priority, so that the pause is the one asked for and
// not the test's own wait on a busy machine.
#include "two_unit_fixture.h"

namespace velmora {
namespace {

// A held up for this long is still alive: its partner must wait it out. The
// partner sees the serial line silent for the pause and up to two of its
// receive passes (about 220 ms) more, against 700 ms; the LANs for the pause
// and a round trip, against 500 ms.
constexpr std::chrono::milliseconds kStall{300};

class TwoUnitLivenessTest : public TwoLanUnitTest {
 protected:
  // A's runtime held up for the stall and let go again.
  bool StallA() { return Stall(ns_a_, kStall); }

  bool BBecameActive() { return Logged("b", "ACTIVE MODE") || LastCycles(Log("b")) > 0; }
};

// Held up for 0.3 s, A is no more gone for B than it is for A: B stays
// passive whether it follows on the LANs at that moment or has no LAN left
// and hears A only on the serial cable, and A's counter runs on alone.
TEST_F(TwoUnitLivenessTest, AStalledActiveUnitIsNotJoinedByASecondOne) {
  ASSERT_NO_FATAL_FAILURE(StartBFollowingA());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(StallA());
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_FALSE(BBecameActive()) << "following on the LANs:\n" << Logs();

  // Both LANs cut at B: B keeps its copy, since the cable still hears A,
  // and waits for a link.
  ASSERT_TRUE(SetLanOfB(1, false) && SetLanOfB(2, false));
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "S> Client lost"); })) << Logs();
  EXPECT_FALSE(Logged("b", "C> App memory released")) << "a filled copy stays while the partner lives\n" << Logs();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(StallA());
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_FALSE(BBecameActive()) << "with no LAN:\n" << Logs();

  // A counts on alone, and B follows it again once the LANs are back.
  const std::optional<int32_t> count = CounterOf(ns_a_);
  ASSERT_TRUE(count.has_value());
  EXPECT_TRUE(WaitFor([&] { return CounterOf(ns_a_).value_or(0) > *count + 20; })) << Log("a");
  ASSERT_TRUE(SetLanOfB(1, true) && SetLanOfB(2, true));
  EXPECT_TRUE(WaitFor([&] {
    const auto a = ReadStatus(ns_a_);
    return a.has_value() && a->partner_running == 1;
  })) << Logs();
  EXPECT_FALSE(BBecameActive()) << Logs();
}

// LAN 2 is B's idle link: cut for 3 s, it is connected again and then kept,
// rather than connected and dropped every half second.
TEST_F(TwoUnitLivenessTest, TheIdleLanComesBackAndStays) {
  ASSERT_NO_FATAL_FAILURE(StartBFollowingA());
  ASSERT_TRUE(SetLanOfB(2, false));
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "C> Alive connection lost"); })) << Log("b");
  std::this_thread::sleep_for(3s);
  const size_t restored = Log("b").size();
  ASSERT_TRUE(SetLanOfB(2, true));
  ASSERT_TRUE(WaitFor([&] { return CountFrom("b", restored, "C> LAN2 connected") >= 1; })) << Log("b");
  // Whatever the reconnect took, the link then stays: a few seconds later
  // it has not been dropped and connected again over and over (twice a
  // second, it was: ten times here). A loaded machine that holds a unit past
  // the silence time may cost a reconnect or two more.
  std::this_thread::sleep_for(5s);
  EXPECT_LE(CountFrom("b", restored, "C> LAN2 connected"), 3u) << Log("b");
  EXPECT_LE(CountFrom("b", restored, "C> Alive connection lost"), 2u) << Log("b");
  const auto a = ReadStatus(ns_a_);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->lan2_up, 1) << "A's server holds B's LAN 2 link";
  EXPECT_FALSE(BBecameActive()) << Logs();
}

// After a switch, the unit that gave its application up follows the new
// active unit promptly, whichever LAN's address moves first: the server's
// first status reaches it also on a link the alive thread kept until then,
// instead of a run of first-message time-outs from one LAN to the other.
TEST_F(TwoUnitLivenessTest, AfterASwitchTheNewFollowerHearsTheFirstStatus) {
  ASSERT_NO_FATAL_FAILURE(SwitchAToB());
  const size_t switched = Log("a").size();
  // LAN 2's addresses move first: A's follower starts with LAN 2 alone, and
  // LAN 1 joins as its idle link.
  ASSERT_TRUE(MoveLan2AddressTo(ns_b_, wb_, ns_a_, wa_));
  ASSERT_TRUE(WaitFor([&] { return CountFrom("a", switched, "C> LAN2 connected") >= 1; })) << Logs();
  ASSERT_TRUE(MoveConfiguredAddressTo(ns_b_, vb_, ns_a_, va_));
  ASSERT_TRUE(WaitFor([&] { return CountFrom("a", switched, "C> Master is running an application!") >= 1; }))
      << Logs();
  // One time-out a loaded machine may cause; a run of them is the fault.
  EXPECT_LE(CountFrom("a", switched, "C> connection lost on timeout"), 1u) << Log("a");
  std::optional<Status> b;
  ASSERT_TRUE(WaitFor([&] { return (b = ReadStatus(ns_b_)).has_value() && b->partner_running == 1; })) << Logs();
  // Unless the time-out a loaded machine may cause ended its session there,
  // A still follows on LAN 2, where it started.
  const size_t lost = CountFrom("a", switched, "C> connection lost on timeout") +
                      CountFrom("a", switched, "C> Connection lost when receiving");
  if (lost == 0) {
    EXPECT_EQ(b->active_link, 2) << "A follows on LAN 2, where it started\n" << Logs();
  }
  EXPECT_TRUE(WaitFor([&] { return (b = ReadStatus(ns_b_)).has_value() && b->lan1_up == 1 && b->lan2_up == 1; }))
      << Logs();
  EXPECT_FALSE(Logged("a", "Hot restart after redundant partner failure.")) << "A stays passive";
}

}  // namespace
}  // namespace velmora
