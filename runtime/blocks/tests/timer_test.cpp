// Timers, blinkers and pulse generators on the bench, with the stamp stepped
// by the test.
#include <cmath>
#include <string>
#include <vector>

#include "block_test_support.h"

namespace velmora {
namespace {

using testing::Bench;

// One execution of a timer with a BOOL input at parameter 0 and a BOOL and a
// TIME output: at `at` ms after the start, input `in`, expected `q` and `et`.
struct Row {
  uint32_t at;
  int in;
  int q;
  uint32_t et;
};

void RunDiagram(const char* name, uint32_t preset, const std::vector<Row>& rows) {
  SCOPED_TRACE(name);
  Bench b(name, 4);
  b.InTime(1, preset);
  for (const Row& r : rows) {
    b.In(0, r.in != 0);
    b.RunAt(r.at);
    EXPECT_EQ(b.OutBool(2), r.q != 0) << "at " << r.at;
    EXPECT_EQ(b.OutTime(3), r.et) << "at " << r.at;
  }
}

// The timing diagrams of the standard timers with a preset of 100 ms.
TEST(StandardTimers, TimingDiagrams) {
  RunDiagram("TON", 100,
             {{0, 0, 0, 0}, {10, 1, 0, 0}, {60, 1, 0, 50}, {110, 1, 1, 100}, {150, 1, 1, 100}, {160, 0, 0, 0},
              {170, 1, 0, 0}, {200, 0, 0, 0}, {210, 1, 0, 0}, {400, 1, 1, 100}});
  RunDiagram("TOF", 100,
             {{0, 0, 0, 0},     // never TRUE: FALSE
              {10, 1, 1, 0},    {50, 0, 1, 0},   {100, 0, 1, 50},
              {120, 1, 1, 0},   // TRUE again during the delay
              {130, 0, 1, 0},   {200, 0, 1, 70}, {230, 0, 0, 100},
              {400, 0, 0, 100},  // the elapsed time stays at the preset
              {410, 1, 1, 0}});
  RunDiagram("TP", 100,
             {{0, 0, 0, 0}, {10, 1, 1, 0}, {50, 0, 1, 40},
              {70, 1, 1, 60},    // retriggered: the first pulse's timing holds
              {110, 1, 0, 100},  // ends 100 ms after its start
              {150, 1, 0, 100},  // still TRUE: no second pulse
              {160, 0, 0, 0}, {170, 1, 1, 0}, {300, 1, 0, 100}});
}

TEST(StandardTimers, OnDelayEvery30Ms) {
  Bench b("TON", 4);
  b.InTime(1, 100);
  b.In(0, true);
  const uint32_t elapsed[] = {0, 30, 60, 90, 100, 100};
  for (int i = 0; i < 6; ++i) {
    b.RunAt(30u * i);
    EXPECT_EQ(b.OutTime(3), elapsed[i]);
    EXPECT_EQ(b.OutBool(2), i >= 4);
  }
}

TEST(StandardTimers, ZeroPresetAndZeroPulseLength) {
  Bench ton("TON", 4);
  ton.In(0, true);
  ton.Run();
  EXPECT_TRUE(ton.OutBool(2));
  Bench tp("TP", 4);
  tp.In(0, true);
  tp.Run();
  EXPECT_FALSE(tp.OutBool(2)) << "a pulse of 0 ms is never seen";
}

// Time spent while the application did not run (an online change or a stop
// before a warm start) does not count: a kept instance takes the present
// stamp on command 8.
TEST(StandardTimers, HotRestartRestartsFromThePresentStamp) {
  for (const char* name : {"TON", "TP", "TOF", "BLINK", "PLS"}) {
    SCOPED_TRACE(name);
    Bench b(name, 4);
    b.InTime(1, 1000000);
    const bool on = std::string(name) != "TOF";
    b.In(0, true);
    b.RunAt(0);
    b.In(0, on);
    b.RunAt(300);
    const uint32_t reference = b.InstanceAt<uint32_t>(4);
    EXPECT_EQ(reference, Bench::kStart + 300);
    b.SetStamp(Bench::kStart + 300 + 3600000);
    b.Command(kBlockHotRestart);
    EXPECT_EQ(b.InstanceAt<uint32_t>(4), Bench::kStart + 300 + 3600000);
    b.RunAt(300 + 3600000 + 50);
    EXPECT_EQ(b.InstanceAt<uint32_t>(0), on ? 350u : 50u);
  }
}

TEST(StandardTimers, ResetVariantsClearTheWholeInstance) {
  for (const char* name : {"TOFR", "TPR"}) {
    SCOPED_TRACE(name);
    Bench b(name, 5);
    b.InTime(1, 100);
    b.In(0, true);
    b.RunAt(0);
    b.In(0, false);
    b.RunAt(40);
    EXPECT_TRUE(b.OutBool(3));
    EXPECT_EQ(b.OutTime(4), std::string(name) == "TPR" ? 40u : 0u);
    b.In(2, true);
    b.RunAt(50);
    EXPECT_FALSE(b.OutBool(3));
    EXPECT_EQ(b.OutTime(4), 0u);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(b.instance()[i], 0) << i;
  }
}

// A timer keeps counting over a skipped stretch, up to a day, and across the
// 32-bit wrap of the tick.
TEST(StandardTimers, LongPresetAcrossTheTickWrap) {
  Bench b("TON", 4);
  b.SetStamp(0xFFFFFF00u);
  b.InTime(1, 300000000);  // more than three days
  b.In(0, true);
  b.Run();
  for (int i = 0; i < 3; ++i) {
    b.Step(kDayMs - 1);
    b.Run();
  }
  EXPECT_EQ(b.OutTime(3), 3 * (kDayMs - 1));
  EXPECT_FALSE(b.OutBool(2));
  b.Step(kDayMs - 1);
  b.Run();
  EXPECT_EQ(b.OutTime(3), 300000000u);
  EXPECT_TRUE(b.OutBool(2));
}

// A preset near the top of TIME is still reached: the accumulated time
// stops at the largest value instead of wrapping.
TEST(StandardTimers, AccumulatedTimeDoesNotWrap) {
  Bench b("TON", 4);
  b.InTime(1, 0xFFFFFFF0u);
  b.In(0, true);
  b.Run();
  for (int i = 0; i < 50; ++i) {
    b.Step(kDayMs - 1);
    b.Run();
  }
  EXPECT_TRUE(b.OutBool(2));
  EXPECT_EQ(b.OutTime(3), 0xFFFFFFF0u);
}

// TMU, TMD: 0 run; 1 reset; 2 preset; 3 done; 4 time.
TEST(AccumulatingTimers, HoldWhileNotRunning) {
  Bench tmu("TMU", 5);
  tmu.InTime(2, 100);
  struct Step {
    uint32_t at;
    int run;
    uint32_t acc;
    int done;
  };
  const Step steps[] = {{0, 1, 0, 0}, {40, 1, 40, 0}, {70, 0, 40, 0}, {500, 0, 40, 0}, {530, 1, 70, 0},
                        {600, 1, 100, 1}, {700, 1, 100, 1}};
  for (const Step& s : steps) {
    tmu.In(0, s.run != 0);
    tmu.RunAt(s.at);
    EXPECT_EQ(tmu.OutTime(4), s.acc) << s.at;
    EXPECT_EQ(tmu.OutBool(3), s.done != 0) << s.at;
  }
  tmu.In(1, true);
  tmu.RunAt(710);
  EXPECT_EQ(tmu.OutTime(4), 0u);
  EXPECT_FALSE(tmu.OutBool(3));
}

TEST(AccumulatingTimers, CountDownIsDoneUntilTheFirstReset) {
  Bench tmd("TMD", 5);
  tmd.InTime(2, 5000);
  tmd.In(0, true);
  tmd.RunAt(0);
  EXPECT_TRUE(tmd.OutBool(3));
  EXPECT_EQ(tmd.OutTime(4), 0u);
  tmd.In(1, true);
  tmd.RunAt(10);
  EXPECT_EQ(tmd.OutTime(4), 5000u);
  EXPECT_FALSE(tmd.OutBool(3));
  tmd.In(1, false);
  tmd.RunAt(1010);
  EXPECT_EQ(tmd.OutTime(4), 4000u);
  tmd.In(0, false);
  tmd.RunAt(3000);
  tmd.In(0, true);
  tmd.RunAt(3500);
  EXPECT_EQ(tmd.OutTime(4), 3500u) << "only time with run TRUE counts";
  tmd.RunAt(7500);
  EXPECT_EQ(tmd.OutTime(4), 0u);
  EXPECT_TRUE(tmd.OutBool(3));
}

TEST(AccumulatingTimers, SecondsTimerRunsOnTheRunTimeCounter) {
  Bench b("TMUSEC", 5);
  b.InDint(2, 10);
  b.SetRunSeconds(100);
  b.In(0, true);
  b.Run();
  b.SetRunSeconds(104);
  b.Run();
  EXPECT_EQ(b.OutDint(4), 4);
  b.SetRunSeconds(500);
  b.Command(kBlockHotRestart);
  b.SetRunSeconds(503);
  b.Run();
  EXPECT_EQ(b.OutDint(4), 7);
  b.SetRunSeconds(600);
  b.Run();
  EXPECT_EQ(b.OutDint(4), 10);
  EXPECT_TRUE(b.OutBool(3));
}

// BLINK: 0 run; 1 cycle; 2 output. BLINKA: 0 run; 1 FALSE; 2 TRUE; 3 output.
TEST(Blinkers, ToggleEveryHalfCycleOrAfterTheirPhases) {
  Bench blink("BLINK", 3);
  blink.InTime(1, 1000);
  blink.In(0, true);
  std::vector<int> seen;
  for (uint32_t at = 0; at <= 2000; at += 250) {
    blink.RunAt(at);
    seen.push_back(blink.OutBool(2) ? 1 : 0);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 0}));
  blink.In(0, false);
  blink.RunAt(2100);
  EXPECT_FALSE(blink.OutBool(2));

  Bench fast("BLINK", 3);
  fast.InTime(1, 1);
  fast.In(0, true);
  for (int i = 0; i < 4; ++i) {
    fast.RunAt(10u * i);
    EXPECT_EQ(fast.OutBool(2), i % 2 == 0) << "a cycle of 1 ms toggles in every execution";
  }

  Bench a("BLINKA", 4);
  a.InTime(1, 300);
  a.InTime(2, 100);
  a.In(0, true);
  seen.clear();
  for (uint32_t at = 0; at <= 800; at += 100) {
    a.RunAt(at);
    seen.push_back(a.OutBool(3) ? 1 : 0);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
}

// PLS: 0 enable; 1 period; 2 pulse of one execution.
TEST(Blinkers, PulseTrainDropsTimeBeyondThePeriod) {
  Bench b("PLS", 3);
  b.InTime(1, 100);
  b.In(0, true);
  const uint32_t at[] = {0, 60, 120, 130, 190, 230, 240};
  const int pulse[] = {0, 0, 1, 0, 0, 1, 0};
  for (int i = 0; i < 7; ++i) {
    b.RunAt(at[i]);
    EXPECT_EQ(b.OutBool(2), pulse[i] != 0) << at[i];
  }
}

// PWM: 0 value; 1 minimum; 2 maximum; 3 shortest pulse; 4 period; 5 output.
// Runs it every 50 ms for two periods of 1000 ms and counts the time TRUE
// and the longest stretch FALSE.
struct PwmCase {
  float value, minimum, maximum;
  uint32_t shortest;
  uint32_t time_true;  // per 2000 ms
};

TEST(Blinkers, PulseWidthModulatorVectors) {
  const PwmCase cases[] = {
      {25, 0, 100, 0, 500},     // 750 ms FALSE, 250 ms TRUE
      {0, 0, 100, 0, 0},        // stays FALSE
      {100, 0, 100, 0, 2000},   // stays TRUE
      {0, 0, 100, 100, 200},    // 900 FALSE, 100 TRUE
      {100, 0, 100, 100, 1800},
      {-50, 0, 100, 0, 0},      // held to the minimum
      {50, 100, 100, 0, 0},     // minimum not below the maximum: FALSE
      {NAN, 0, 100, 0, 0},
  };
  for (const PwmCase& c : cases) {
    SCOPED_TRACE(c.value);
    Bench b("PWM", 6);
    b.InReal(0, c.value);
    b.InReal(1, c.minimum);
    b.InReal(2, c.maximum);
    b.InTime(3, c.shortest);
    b.InTime(4, 1000);
    b.Command(kBlockInstanceInit);
    uint32_t time_true = 0;
    for (uint32_t at = 0; at < 2000; at += 50) {
      b.RunAt(at);
      if (b.OutBool(5)) time_true += 50;
    }
    EXPECT_EQ(time_true, c.time_true);
  }
}

// The output rule: a forced elapsed time keeps its value while done still
// comes after the preset.
TEST(StandardTimers, LockedElapsedOutputKeepsItsForcedValue) {
  Bench b("TON", 4);
  b.InTime(1, 100);
  b.SetTime(Bench::At(3), 4242);
  b.Lock(Bench::At(3), kLockTime);
  b.In(0, true);
  b.RunAt(0);
  b.RunAt(150);
  EXPECT_TRUE(b.OutBool(2));
  EXPECT_EQ(b.OutTime(3), 4242u);
  EXPECT_EQ(b.InstanceAt<uint32_t>(0), 100u);
}

}  // namespace
}  // namespace velmora
