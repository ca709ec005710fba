// Two real units through the faults that once left the plant with two
// masters, with none, or with its data rewound: switches back and forth
// (A->B->A->B, under ASan in CI), the active unit held up for 1, 2 and 10 s,
// all three links cut for 3 s, the new active unit killed right after its
// takeover, and a pair without a serial cable whose addresses do not move.
// After each: one active unit, and its counter (the plant's data) never
// below what it was before.
//
// The configured LAN addresses go to the unit that has become active once
// it is the only one, as the units' address management does; then the other
// follows it. One run of the units takes the faults one after the other.
#include "two_unit_fixture.h"

namespace velmora {
namespace {

class TwoUnitFaultsTest : public TwoLanUnitTest {
 protected:
  static constexpr int kA = 0, kB = 1;

  const std::string& Ns(int unit) { return unit == kA ? ns_a_ : ns_b_; }
  const char* Name(int unit) { return unit == kA ? "a" : "b"; }

  // The one unit that answers the query as active; -1 unless exactly one
  // does.
  int OnlyActive() {
    const auto a = Query(ns_a_, "j8red?"), b = Query(ns_b_, "j8red?");
    const bool a_active = a.value_or("").rfind("j8red=S;", 0) == 0;
    const bool b_active = b.value_or("").rfind("j8red=S;", 0) == 0;
    if (a_active == b_active) return -1;
    return a_active ? kA : kB;
  }

  // The configured addresses on both LANs to `unit`, the ones after them to
  // the other.
  void AddressesTo(int unit) {
    if (owner_ == unit) return;
    if (unit == kB) {
      ASSERT_TRUE(MoveConfiguredAddressTo(ns_b_, vb_, ns_a_, va_) && MoveLan2AddressTo(ns_b_, wb_, ns_a_, wa_));
    } else {
      ASSERT_TRUE(MoveConfiguredAddressTo(ns_a_, va_, ns_b_, vb_) && MoveLan2AddressTo(ns_a_, wa_, ns_b_, wb_));
    }
    owner_ = unit;
  }

  // After a fault: one active unit (`expected`, when given) soon, then
  // followed by the other with a copy, and so for a while (a state caught
  // before a takeover under way does not last); its counter no lower than
  // before the fault.
  void Settled(const std::string& after, int expected = -1) {
    int active = -1;
    ASSERT_TRUE(WaitFor([&] { return (active = OnlyActive()) >= 0 && (expected < 0 || active == expected); }, 15s))
        << after << ": not one active unit\n"
        << Logs();
    ASSERT_NO_FATAL_FAILURE(AddressesTo(active));
    const auto followed = [&] {
      return Query(Ns(active), "j8red?") == "j8red=S;c=R;" && Query(Ns(1 - active), "j8red?") == "j8red=C;";
    };
    ASSERT_TRUE(WaitFor(followed)) << after << ": the other unit does not follow\n" << Logs();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(followed()) << after << ": it did not stay so\n" << Logs();
    std::optional<int32_t> counter;
    ASSERT_TRUE(WaitFor([&] { return (counter = CounterOf(Ns(active))).has_value(); })) << after << "\n" << Logs();
    EXPECT_GE(*counter, counter_) << after << ": the plant's data went back\n" << Logs();
    counter_ = *counter;
    active_ = active;
  }

  // A switch asked of the active unit, taken by the other.
  void Switch(const std::string& what) {
    const int from = active_;
    ASSERT_EQ(Query(Ns(from), "j8red:PASSIVE"), "j8red=C") << what << "\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(Settled(what, 1 - from));
  }

  int active_ = kA;
  int owner_ = kA;
  int32_t counter_ = 0;
};

TEST_F(TwoUnitFaultsTest, SwitchesStallsACutOfEveryLinkAndAKillAfterATakeoverEndWithOneActiveUnit) {
  ASSERT_NO_FATAL_FAILURE(StartBFollowingA());
  counter_ = CounterOf(ns_a_).value_or(0);

  // 1. The application moves whole each time: no use after free on a switch
  // back (ASan ends the unit that would).
  for (const char* round : {"A->B", "B->A", "A->B"}) ASSERT_NO_FATAL_FAILURE(Switch(round));
  EXPECT_EQ(Count("a", "SWITCH TO ACTIVE MODE") + Count("b", "SWITCH TO ACTIVE MODE"), 3u) << Logs();

  // 2 and 3. The active unit held up: taken over when it is held long enough
  // (a frozen unit's kernel still takes connections); woken, it yields.
  for (const int seconds : {1, 2, 10}) {
    const int held = active_;
    ASSERT_TRUE(Stall(Ns(held), std::chrono::seconds(seconds)));
    ASSERT_NO_FATAL_FAILURE(Settled("a stall of " + std::to_string(seconds) + " s"));
    if (seconds != 1) {
      EXPECT_EQ(active_, 1 - held) << seconds << " s: taken over\n" << Logs();
    }
  }

  // 2. All three links cut for 3 s: both units run meanwhile; afterwards the
  // backup yields.
  ASSERT_TRUE(SetLanOfB(1, false) && SetLanOfB(2, false) && HoldCable(true));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(SetLanOfB(1, true) && SetLanOfB(2, true) && HoldCable(false));
  ASSERT_NO_FATAL_FAILURE(Settled("all links cut for 3 s"));

  // 4 and 5. The new active unit killed right after its takeover: the unit
  // that handed over runs its application again with its data (kept, or the
  // partner's copy once it followed), never from its initial values.
  const int from = active_;
  const size_t takeovers = Count(Name(1 - from), "Hot restart after redundant partner failure.");
  ASSERT_EQ(Query(Ns(from), "j8red:PASSIVE"), "j8red=C") << Logs();
  ASSERT_TRUE(WaitFor([&] { return Count(Name(1 - from), "Hot restart after redundant partner failure.") > takeovers; }))
      << Logs();
  (from == kA ? unit_b_ : unit_a_)->Kill();
  ASSERT_TRUE(WaitFor([&] { return Query(Ns(from), "j8red?").value_or("").rfind("j8red=S;", 0) == 0; })) << Logs();
  std::optional<int32_t> counter;
  ASSERT_TRUE(WaitFor([&] { return (counter = CounterOf(Ns(from))).has_value(); })) << Logs();
  EXPECT_GE(*counter, counter_) << "the plant's data went back\n" << Logs();
  EXPECT_EQ(Count(Name(from), "START AS ACTIVE MODE"), from == kA ? 1u : 0u) << "no cold start after the first\n" << Logs();
}

// 6. Without a serial cable, the addresses where they were: the unit that
// handed over cannot follow its partner; asked, the partner's server says it
// is active, and the unit stays passive. Once the partner is gone, it
// resumes with its own data.
TEST_F(TwoUnitFaultsTest, WithoutACableAPartnerThatSaysItIsActiveKeepsTheUnitPassive) {
  cable_.reset();
  for (const char* unit : {"a", "b"}) fs::remove(root_ / unit / "com5");
  ASSERT_NO_FATAL_FAILURE(StartBFollowingA());
  const int32_t before = CounterOf(ns_a_).value_or(0);
  ASSERT_EQ(Query(ns_a_, "j8red:PASSIVE"), "j8red=C") << Logs();
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "Hot restart after redundant partner failure."); })) << Logs();
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "The partner's server says it is active: this unit stays passive."); }))
      << Logs();
  // A while later, A still runs nothing beside B.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Query(ns_a_, "j8red?"), "j8red=C;c=0;") << Logs();
  EXPECT_EQ(Query(ns_b_, "j8red?").value_or("").rfind("j8red=S;", 0), 0u) << Logs();
  EXPECT_FALSE(Logged("a", "the application resumes")) << Logs();

  unit_b_->Kill();
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "application resumes with its own data"); })) << Logs();
  std::optional<int32_t> counter;
  ASSERT_TRUE(WaitFor([&] { return (counter = CounterOf(ns_a_)).has_value() && *counter > before; })) << Logs();
  EXPECT_EQ(Count("a", "START AS ACTIVE MODE"), 1u) << "no cold start after the first\n" << Logs();
}

}  // namespace
}  // namespace velmora
