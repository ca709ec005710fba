// Two units, each the real program with the redundancy layer switched on by
// its test switch, in network namespaces joined by a veth pair (A owns the
// configured LAN 1 address, B the one after it), with the tests' serial cable as
// the serial alive link on COM5. Every port either unit opens is its
// namespace's own, and each unit registers its window in a folder of the
// test's, so other runtimes on the machine neither meet nor reach them.
//
// A starts active and runs a counter with the redundancy status blocks; B
// follows. A's application sees its partner, both answer the redundancy
// query of a workbench frame, and a download sent to B reaches A through B's
// gateway. Killing A makes B take over with A's last data, and B's
// application sees itself active without a partner. A switch request on A
// hands its application to B, which counts on from A's data, and A follows
// B once the configured address has moved to B with the active role.
#include "two_unit_fixture.h"

namespace velmora {
namespace {

TEST_F(TwoUnitTest, BFollowsAAndTakesOverWhenAIsKilled) {
  unit_a_ = StartUnit(ns_a_, "a", "main");
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "START AS ACTIVE MODE") && LastCycles(Log("a")) > 0; }))
      << Log("a");
  std::optional<Status> a;
  ASSERT_TRUE(WaitFor([&] { return (a = ReadStatus(ns_a_)).has_value() && a->valid == 1; })) << Log("a");
  EXPECT_EQ(a->mode, 1) << "redundancy main";
  EXPECT_EQ(a->link_up, 0) << "no partner yet";
  EXPECT_EQ(a->active_link, 0);
  EXPECT_EQ(Query(ns_a_, "j8red?"), "j8red=S;c=0;");

  unit_b_ = StartUnit(ns_b_, "b", "backup");
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "C> App code loaded from master"); })) << Log("b");
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "S> Complete app data sent to slave - system is ready"); }))
      << Log("a");
  // B's own line, which its console may write a moment after A's.
  EXPECT_TRUE(WaitFor([&] { return Logged("b", "C> Master is running an application!"); }));
  EXPECT_EQ(ReadAll(root_ / "b" / "j8.cod"), ReadAll(root_ / "a" / "j8.cod")) << "B's code is A's";

  // A's application sees its partner on LAN 1, holding a prepared copy.
  ASSERT_TRUE(WaitFor([&] { return (a = ReadStatus(ns_a_)).has_value() && a->partner_running == 1; }));
  EXPECT_EQ(a->valid, 1);
  EXPECT_EQ(a->link_up, 1);
  EXPECT_EQ(a->mode, 1);
  EXPECT_EQ(a->active_link, 1);
  EXPECT_EQ(a->lan1_up, 1);
  EXPECT_EQ(a->lan2_up, 0) << "LAN 2 joins nothing here";
  EXPECT_EQ(a->just_switched, 0);
  EXPECT_EQ(Query(ns_a_, "j8red?"), "j8red=S;c=R;") << "A's server";
  EXPECT_EQ(Query(ns_b_, "j8red?"), "j8red=C;") << "B's gateway";

  // A workbench on B stops A's application and downloads new code through
  // B's gateway; A starts it, and B follows the new code. The gateway gives a
  // request up after its relay time-out, which a loaded machine can outlast:
  // a request is sent again until A shows it done (only B's gateway reaches A).
  const std::vector<uint8_t> changed = Counter("Counter2");
  ASSERT_TRUE(WaitFor([&] {
    const auto stopped = AtWorkbench<uint16_t>(
        ns_b_, [](wbclient::TcpLink& link) { return link.Status(wbclient::StartFrame(5, false, false, "")); });
    return stopped == 0 || Logged("a", "Application stopped");
  })) << Logs();
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "Application stopped"); })) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    const auto downloaded = AtWorkbench<uint16_t>(ns_b_, [&](wbclient::TcpLink& link) {
      return link.Download(1, "Counter2", Bytes(changed.begin(), changed.end()));
    });
    return downloaded == 0 || Logged("a", "running Counter2");
  })) << Logs();
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "running Counter2"); })) << Logs();
  EXPECT_EQ(ReadAll(root_ / "a" / "j8.cod"), std::string(changed.begin(), changed.end()));
  ASSERT_TRUE(WaitFor([&] { return ReadAll(root_ / "b" / "j8.cod") == std::string(changed.begin(), changed.end()); }))
      << Log("b");
  // B's copy is made from the new code once it has checked it against A's.
  ASSERT_TRUE(WaitFor([&] {
    return LoggedAfter("b", "Master=" + CrcText(changed), "C> Master is running an application!");
  })) << Log("b");

  // A counts on; B keeps getting its data, later than this count.
  const std::optional<int32_t> a_count = CounterOf(ns_a_);
  ASSERT_TRUE(a_count.has_value());
  ASSERT_TRUE(WaitFor([&] { return CounterOf(ns_a_).value_or(0) > *a_count + 50; })) << Log("a");
  unit_a_->Kill();
  ASSERT_TRUE(WaitFor([&] { return Logged("b", "Hot restart after redundant partner failure."); })) << Log("b");
  EXPECT_TRUE(Logged("b", "SWITCH TO ACTIVE MODE"));
  EXPECT_FALSE(Logged("b", "START AS ACTIVE MODE")) << "a takeover, not a cold start";
  ASSERT_TRUE(WaitFor([&] { return LastCycles(Log("b")) > 0; })) << Log("b");
  EXPECT_TRUE(Logged("b", "running Counter2")) << "the downloaded application";

  // B's application runs on from A's data and sees itself active, alone.
  std::optional<Status> b;
  ASSERT_TRUE(WaitFor([&] { return (b = ReadStatus(ns_b_)).has_value(); })) << Log("b");
  EXPECT_GT(b->counter, *a_count) << "B runs on from A's count, not from 0";
  EXPECT_EQ(b->valid, 1);
  EXPECT_EQ(b->mode, 2) << "redundancy backup, now active";
  EXPECT_EQ(b->link_up, 0);
  EXPECT_EQ(b->partner_running, 0);
  EXPECT_EQ(b->active_link, 0);
  EXPECT_GT(b->swap_ms, 0u) << "the swap-time estimate of the takeover";
  EXPECT_EQ(Query(ns_b_, "j8red?"), "j8red=S;c=0;") << "B's own server now";
}

TEST_F(TwoUnitTest, ASwitchRequestHandsTheApplicationToBAndAFollows) {
  ASSERT_NO_FATAL_FAILURE(SwitchAToB());
  EXPECT_TRUE(Logged("b", "SWITCH TO ACTIVE MODE"));
  EXPECT_FALSE(Logged("b", "START AS ACTIVE MODE")) << "a takeover, not a cold start";
  EXPECT_FALSE(Logged("b", "C> Master has stopped the application")) << "B was not told of a stop";
  EXPECT_TRUE(Logged("a", "Application stopped")) << Log("a");
  ASSERT_TRUE(MoveConfiguredAddressTo(ns_b_, vb_, ns_a_, va_));

  // B runs on from A's data, active and alone until A follows.
  std::optional<Status> b;
  ASSERT_TRUE(WaitFor([&] { return (b = ReadStatus(ns_b_)).has_value(); })) << Log("b");
  EXPECT_GT(b->counter, *a_count_) << "B counts on from A's count, not from 0";
  EXPECT_EQ(b->mode, 2) << "redundancy backup, now active";
  EXPECT_GT(b->swap_ms, 0u) << "the swap-time estimate of the takeover";

  // A waits for B to take over, then follows it: B's server sees A holding a
  // copy of the application, and A runs none of its own.
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "Switch to passive redundant mode on query."); })) << Log("a");
  ASSERT_TRUE(WaitFor([&] {
    return LoggedAfter("a", "Switch to passive redundant mode on query.", "C> Master is running an application!");
  })) << Logs();
  ASSERT_TRUE(WaitFor([&] { return (b = ReadStatus(ns_b_)).has_value() && b->partner_running == 1; })) << Logs();
  EXPECT_EQ(b->link_up, 1);
  EXPECT_EQ(Query(ns_b_, "j8red?"), "j8red=S;c=R;") << "B's server";
  EXPECT_EQ(Query(ns_a_, "j8red?"), "j8red=C;") << "A's gateway: A is passive and follows";
  EXPECT_EQ(Count("a", "START AS ACTIVE MODE"), 1u) << "A did not cold-start its own application again";
  EXPECT_FALSE(Logged("a", "Hot restart after redundant partner failure."));
  EXPECT_FALSE(Logged("a", "C> Master has stopped the application")) << Log("a");
}

// The terminate comes right after the switch, while A still keeps its
// application aside: A ends in order at once.
TEST_F(TwoUnitTest, ATerminateRightAfterTheSwitchEndsTheUnitInOrder) {
  ASSERT_NO_FATAL_FAILURE(SwitchAToB());
  const std::vector<pid_t> a = PidsIn(ns_a_);
  ASSERT_EQ(a.size(), 1u) << "A's runtime alone in its namespace";
  ASSERT_EQ(kill(a[0], SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return PidsIn(ns_a_).empty(); }, 5s)) << Log("a");
  EXPECT_TRUE(Logged("a", "S> Server stopped")) << Log("a");
  EXPECT_FALSE(Logged("a", "not ended in order")) << Log("a");
}

// What a workbench asks of a unit: the status of a start (6 cold, 7 warm,
// 8 online change) or of a whole download of the code with its start.
std::optional<uint16_t> AskStart(const std::string& ns, uint8_t kind) {
  return AtWorkbench<uint16_t>(
      ns, [kind](wbclient::TcpLink& link) { return link.Status(wbclient::StartFrame(kind, false, false, "Extra")); });
}

std::optional<uint16_t> AskDownload(const std::string& ns, const std::vector<uint8_t>& code) {
  return AtWorkbench<uint16_t>(ns, [&](wbclient::TcpLink& link) {
    return link.Download(1, "Extra", Bytes(code.begin(), code.end()));
  });
}

class TwoUnitSwitchTest : public TwoUnitTest {
 protected:
  pid_t UnitPid(const std::string& ns) {
    const std::vector<pid_t> pids = PidsIn(ns);
    return pids.size() == 1 ? pids[0] : -1;
  }
  // A's application runs on with its own data: its counter never goes back
  // from `before` and keeps counting; A stopped nothing and started nothing.
  void ExpectARunsOn(int32_t before) {
    std::optional<int32_t> now;
    ASSERT_TRUE(WaitFor([&] { return (now = CounterOf(ns_a_)).has_value(); })) << Log("a");
    EXPECT_GE(*now, before) << "A's counter went back";
    EXPECT_TRUE(WaitFor([&] { return CounterOf(ns_a_).value_or(0) > *now + 50; })) << Log("a");
    EXPECT_FALSE(Logged("a", "Application stopped")) << Log("a");
    EXPECT_EQ(Count("a", "START AS ACTIVE MODE"), 1u) << "no cold start after the refused switch";
    EXPECT_TRUE(Logged("a", "Switch to passive refused")) << Log("a");
  }
};

// After a switch whose addresses have not moved, A is passive and cannot
// follow B: it serves the workbench itself. Every start and download it is
// asked for is refused with 1, its stored code stays, it runs nothing beside
// B, tells the query so, and ends in order.
TEST_F(TwoUnitSwitchTest, APassiveUnitThatDoesNotFollowStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(SwitchAToB());
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "Switch to passive redundant mode on query."); })) << Log("a");
  const std::string stored = ReadAll(root_ / "a" / "j8.cod");
  const size_t mark = Log("a").size();
  EXPECT_EQ(Query(ns_a_, "j8red?"), "j8red=C;c=0;") << "passive, following no one";
  EXPECT_EQ(Query(ns_a_, "j8red:PASSIVE"), "FAIL");
  for (const uint8_t kind : {6, 7, 8}) EXPECT_EQ(AskStart(ns_a_, kind), 1) << "start kind " << int(kind);
  const std::vector<uint8_t> other = Counter("Extra");
  EXPECT_EQ(AskDownload(ns_a_, other), 1) << "a download with its start";
  EXPECT_EQ(ReadAll(root_ / "a" / "j8.cod"), stored) << "the download stored nothing";
  EXPECT_EQ(AskStart(ns_a_, 5), 1) << "nothing to stop";
  EXPECT_EQ(Query(ns_b_, "j8red?"), "j8red=S;c=0;") << "B is active, with no partner following it";
  // B counts on alone; A's state line (shown every second) never says running.
  const std::optional<int32_t> b = CounterOf(ns_b_);
  ASSERT_TRUE(b.has_value()) << Log("b");
  ASSERT_TRUE(WaitFor([&] { return CounterOf(ns_b_).value_or(0) > *b + 150; })) << Log("b");
  EXPECT_EQ(Log("a").find("running ", mark), std::string::npos) << Log("a");
  EXPECT_TRUE(Logged("a", "refused")) << "each refusal says why";

  const pid_t a = UnitPid(ns_a_);
  ASSERT_GT(a, 0);
  ASSERT_EQ(kill(a, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return PidsIn(ns_a_).empty(); }, 10s)) << Log("a");
  EXPECT_TRUE(Logged("a", "S> Server stopped")) << Log("a");
  EXPECT_FALSE(Logged("a", "not ended in order")) << Log("a");
}

// A switch asked for while B is hung (stopped a moment before) or gone
// (killed) is refused: A's application runs on with its data, as if nothing
// was asked, and B takes nothing over.
TEST_F(TwoUnitSwitchTest, ASwitchToAHungOrKilledPartnerIsRefusedAndTheApplicationRunsOn) {
  for (const int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "hung partner" : "killed partner");
    ASSERT_NO_FATAL_FAILURE(BothRunning());
    const std::optional<int32_t> before = CounterOf(ns_a_);
    ASSERT_TRUE(before.has_value());
    const pid_t b = UnitPid(ns_b_);
    ASSERT_GT(b, 0);
    ASSERT_EQ(kill(b, signal), 0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Query(ns_a_, "j8red:PASSIVE"), "FAIL") << Logs();
    ASSERT_NO_FATAL_FAILURE(ExpectARunsOn(*before));
    EXPECT_EQ(Query(ns_a_, "j8red?").value_or("").rfind("j8red=S;", 0), 0u) << "A is still the active unit";
    if (signal == SIGSTOP) {
      // Woken again, B finds A alive and active: it does not take over.
      ASSERT_EQ(kill(b, SIGCONT), 0);
      EXPECT_TRUE(WaitFor([&] { return LoggedAfter("b", "C> Connection lost", "C> Slave mode - connected"); }))
          << Logs();
      EXPECT_FALSE(Logged("b", "SWITCH TO ACTIVE MODE")) << Log("b");
      EXPECT_FALSE(Logged("b", "START AS ACTIVE MODE")) << Log("b");
    }
    unit_b_.reset();
    unit_a_.reset();
  }
}

// With a healthy partner the query's answer says the switch was taken, and
// the unit that handed over says it is no longer active.
TEST_F(TwoUnitSwitchTest, ATakenSwitchIsAnsweredAsSuchAndTheUnitsSwapTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(SwitchAToB());
  EXPECT_FALSE(Logged("a", "Switch to passive refused")) << Log("a");
  EXPECT_GE(CounterOf(ns_b_).value_or(0), *a_count_) << "B counts on from A's data";
  EXPECT_EQ(Query(ns_b_, "j8red?").value_or("").rfind("j8red=S;", 0), 0u) << "B is active";
  // A serves the workbench again once it has waited for B's takeover.
  ASSERT_TRUE(WaitFor([&] { return Logged("a", "Switch to passive redundant mode on query."); })) << Log("a");
  EXPECT_EQ(Query(ns_a_, "j8red?").value_or("").rfind("j8red=C;", 0), 0u) << "A is passive";
  EXPECT_EQ(Query(ns_b_, "j8red:PASSIVE"), "FAIL") << "no partner follows B yet";
}

}  // namespace
}  // namespace velmora
