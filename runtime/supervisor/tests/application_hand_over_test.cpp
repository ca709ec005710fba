// A redundant unit's application life cycle: what a passive unit refuses,
// and an application handed over, kept aside and then resumed with its own
// data or given up, on the real counter application and test driver.
#include <gtest/gtest.h>


#include "supervisor/application_hand_over.h"
#include "supervisor/redundancy_hooks.h"
#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"

namespace velmora {
namespace {

// File-wide because the layer's lambdas capture nothing, and atomic because the layer may be asked
// on another thread than the test's. TearDown sets it back to false so that it cannot refuse the
// next test's starts.
std::atomic<bool> passive{false};

// A layer that does nothing but say whether the unit is passive.
const RedundancyLayer kPassiveOrNot{
    [] {}, [] {}, [] {}, [] { return false; }, [] {}, [](BlockManager*) {}, [] {}, [](bool) {}, [](Vmdb*) {},
    [](Vmdb*) { return true; }, [] {}, [] {}, [] {}, [] { return passive.load(); }, [] { return false; }, [] { return false; },
    [] { return false; }, [] { return false; }, [](CommServer*, int, int) { return false; }, [] { return false; },
    [](CommServer*, const ReadyWait*) { return false; },
};

// Runs `step` on the life-cycle owner, where the hand-over's steps run.
template <class F>
void OnOwner(F step) {
  LifeCycleWork work;
  work.kind = LifeCycleKind::kEnd;
  // `step` and the locals it uses are held by reference, and callers read their results straight
  // after OnOwner. This relies on RunLifeCycle returning only once the work has run. The fixed 0
  // says nothing about the step, which hands its results out through captured variables.
  work.run = [&] {
    step();
    return uint16_t{0};
  };
  RunLifeCycle(std::move(work));
}

class HandOverTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    StoreApplication(CounterApp{});
    OpenEngine();
  }
  void TearDown() override {
    passive = false;
    // Runs while the fixture's runtime is still up, and on the owner like the other hand-over
    // steps. `kept_` is null here unless a test ended early with an application still aside.
    OnOwner([&] { GiveUpKeptApplication(std::move(kept_)); });
    InstallRedundancyLayer(nullptr);
    SupervisorTest::TearDown();
  }
  int32_t Counter() { return Read<int32_t>(kTable32Bit, 1); }
  // The counter where the paused application stands, then kept aside.
  int32_t PauseAndKeep() {
    int32_t at = 0;
    OnOwner([&] {
      EXPECT_TRUE(PauseApplicationCycle());
      // Read between the two steps: once paused the counter stands still, and once kept aside the
      // runtime has no VMDB to read from.
      at = VmdbTableAs<int32_t>(Runtime().vmdb.load(), kTable32Bit)[1];
      kept_ = KeepPausedApplication();
    });
    return at;
  }

  // Filled by PauseAndKeep and moved out by a resume or a give-up, so null means that nothing is
  // kept.
  std::unique_ptr<KeptApplication> kept_;
};

TEST_F(HandOverTest, APassiveUnitStartsNoApplication) {
  InstallRedundancyLayer(&kPassiveOrNot);
  passive = true;
  const StartOptions start{1, 0, "X"};
  // One pointer type for all five ways to start; the lambdas drop the options for the two that
  // take none.
  const struct {
    const char* what;
    uint16_t (*run)(const StartOptions&);
  } starts[] = {
      {"cold start", &ColdStart},
      {"stored cold start", [](const StartOptions&) { return ColdStartStored(); }},
      {"warm start", &WarmStartApp},
      {"online change", &HotRestart},
      {"takeover", [](const StartOptions&) { return TakeOverApplication(); }},
  };
  for (const auto& s : starts) {
    EXPECT_EQ(s.run(start), 1) << s.what;
    EXPECT_EQ(Runtime().vmdb.load(), nullptr) << s.what;
    EXPECT_EQ(Runtime().app_run_state.load(), kAppNoCycle) << s.what;
  }
  EXPECT_EQ(SupervisorBlocks().code.block, nullptr) << "nothing loaded into the block manager";
  // The counter-check: with only the flag changed the same start succeeds, so the refusals came
  // from the passive unit and not from the stored application.
  passive = false;
  EXPECT_EQ(ColdStart(start), 0) << "the same start on an active unit";
}

TEST_F(HandOverTest, AKeptApplicationResumesWithItsOwnData) {
  ASSERT_EQ(ColdStartStored(), 0);
  // Past 20, so that `at` differs clearly from the value a fresh start would show.
  ASSERT_TRUE(WaitFor([&] { return Counter() > 20; }));
  const int32_t at = PauseAndKeep();
  EXPECT_NE(kept_, nullptr);
  EXPECT_EQ(Runtime().vmdb.load(), nullptr) << "no application loaded while it is kept";
  EXPECT_EQ(SupervisorBlocks().code.block, nullptr) << "the block manager is free for a follower's copy";
  EXPECT_EQ(SupervisorBlocks().data.block, nullptr);
  EXPECT_EQ(ColdStart(StartOptions{1, 0, "X"}), 0) << "a follower's use of the block manager";
  // Frees the block manager again before the kept application comes back to it.
  ASSERT_EQ(StopApplication(), 0);
  // Starts as a failure, so a step that never ran cannot pass for a resume.
  uint16_t resumed = 1;
  OnOwner([&] { resumed = ResumeKeptApplication(std::move(kept_)); });
  ASSERT_EQ(resumed, 0);
  EXPECT_EQ(kept_, nullptr);
  EXPECT_GE(Counter(), at) << "on from where it stood, not from its initial values";
  ASSERT_TRUE(WaitFor([&] { return Counter() > at + 20; })) << "and it runs";
  EXPECT_NE(Read<int32_t>(kTable32Bit, 3), 99) << "the hand-over ran no end program";
  EXPECT_EQ(Runtime().app_run_state.load(), kAppRunning);
}

TEST_F(HandOverTest, AKeptApplicationGivenUpLeavesNothingLoaded) {
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Counter() > 5; }));
  PauseAndKeep();
  OnOwner([&] {
    GiveUpKeptApplication(std::move(kept_));
    EXPECT_EQ(ResumeKeptApplication(nullptr), 1) << "nothing left to resume";
  });
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  EXPECT_EQ(ColdStartStored(), 0) << "the unit starts afresh";
}

}  // namespace
}  // namespace velmora
