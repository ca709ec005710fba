// Signal processing blocks on the bench: the documented vectors of each.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "block_test_support.h"

namespace velmora {
namespace {

using testing::Bench;

// AVERAGE and AVERAGEL: 0 run; 1 sample; 2 number of samples; 3 average.
TEST(Averages, MovingAverageOverTheLastNSamples) {
  Bench real("AVERAGE", 4);
  Bench lreal("AVERAGEL", 4);
  for (Bench* b : {&real, &lreal}) {
    b->InDint(2, 3);
    b->Run();  // run FALSE: N is taken
    b->In(0, true);
  }
  const double samples[] = {3, 6, 9, 12, 0.5};
  const double averages[] = {3, 4.5, 6, 9, 7.1666666666666667};
  for (int i = 0; i < 5; ++i) {
    real.InReal(1, static_cast<float>(samples[i]));
    lreal.InLreal(1, samples[i]);
    real.Run();
    lreal.Run();
    EXPECT_FLOAT_EQ(real.OutReal(3), static_cast<float>(averages[i]));
    EXPECT_DOUBLE_EQ(lreal.Lreal(Bench::At(3)), averages[i]);
  }
}

TEST(Averages, NumberOfSamplesIsHeldTo0To128AndTakenOnlyWhileStopped) {
  struct Case {
    int32_t n;
    int held;  // samples that count after 200 runs of the values 1 .. 200
  };
  for (const Case c : {Case{200, 128}, Case{-5, 0}, Case{128, 128}, Case{1, 1}}) {
    SCOPED_TRACE(c.n);
    Bench b("AVERAGE", 4);
    b.InDint(2, c.n);
    b.Run();
    b.In(0, true);
    b.InDint(2, 2);  // ignored while running
    for (int v = 1; v <= 200; ++v) {
      b.InReal(1, static_cast<float>(v));
      b.Run();
    }
    const float expected = c.held == 0 ? 0.0f : static_cast<float>(200 - (c.held - 1) / 2.0);
    EXPECT_FLOAT_EQ(b.OutReal(3), expected);
  }
  // Running from the first execution: the 128 of the instance init.
  Bench b("AVERAGE", 4);
  b.In(0, true);
  for (int v = 1; v <= 130; ++v) {
    b.InReal(1, static_cast<float>(v));
    b.Run();
  }
  EXPECT_FLOAT_EQ(b.OutReal(3), 66.5f);  // 3 .. 130
}

// A saved block whose window lies outside its buffer starts a new window
// instead of indexing past it.
TEST(Averages, DamagedWindowStartsAgain) {
  for (const char* name : {"AVERAGE", "AVERAGEL"}) {
    SCOPED_TRACE(name);
    Bench b(name, 4);
    const uint32_t window = std::string(name) == "AVERAGE" ? 524 : 1040;
    const int32_t damaged[] = {1000, 5, -3};  // position, N, held
    std::memcpy(b.instance() + window, damaged, sizeof damaged);
    b.In(0, true);
    b.InReal(1, 8);
    b.InLreal(1, 8);
    b.Run();
    EXPECT_EQ(b.InstanceAt<int32_t>(window), 1);
    EXPECT_EQ(b.InstanceAt<int32_t>(window + 8), 1);
  }
}

TEST(Hysteresis, SwitchesOutsideTheBandOnly) {
  Bench b("HYSTER", 4);
  b.InReal(1, 10);
  b.InReal(2, 1);
  const float input[] = {10.5f, 11.5f, 10, 9.5f, 8.9f, 10, 11, 11.01f};
  const int state[] = {0, 1, 1, 1, 0, 0, 0, 1};
  for (int i = 0; i < 8; ++i) {
    b.InReal(0, input[i]);
    b.Run();
    EXPECT_EQ(b.OutBool(3), state[i] != 0) << input[i];
  }
}

// LIM_ALRM: 0 high limit; 1 input; 2 low limit; 3 hysteresis; 4 high; 5 any; 6 low.
TEST(Hysteresis, LimitAlarmWithHysteresis) {
  Bench b("LIM_ALRM", 7);
  b.InReal(0, 100);
  b.InReal(2, 0);
  b.InReal(3, 5);
  struct Step {
    float input;
    int high, any, low;
  };
  const Step steps[] = {{50, 0, 0, 0}, {100.1f, 1, 1, 0}, {96, 1, 1, 0}, {94.9f, 0, 0, 0},
                        {-0.1f, 0, 1, 1}, {4, 0, 1, 1},    {5.1f, 0, 0, 0}};
  for (const Step& s : steps) {
    b.InReal(1, s.input);
    b.Run();
    EXPECT_EQ(b.OutBool(4), s.high != 0) << s.input;
    EXPECT_EQ(b.OutBool(5), s.any != 0) << s.input;
    EXPECT_EQ(b.OutBool(6), s.low != 0) << s.input;
  }
}

// HYSTERACC: 0 input; 1 band; 2 factor; 3 held output.
TEST(Hysteresis, SmallDeviationMovesTheOutputOnceItHasLastedLongEnough) {
  Bench b("HYSTERACC", 4);
  b.InReal(1, 1);
  b.InReal(2, 2);
  b.InReal(0, 10);
  b.RunAt(0);
  EXPECT_FLOAT_EQ(b.OutReal(3), 10);
  b.InReal(0, 10.5f);  // 0.5 x 1 s per execution: beyond 1 x 2 after the fifth
  for (int s = 1; s <= 5; ++s) {
    b.RunAt(1000u * s);
    EXPECT_FLOAT_EQ(b.OutReal(3), s < 5 ? 10.0f : 10.5f) << s;
  }
  b.InReal(0, 12);  // beyond the band: at once
  b.RunAt(5001);
  EXPECT_FLOAT_EQ(b.OutReal(3), 12);
}

// INTEGRAL: 0 run; 1 reset; 2 input; 3 initial value; 4 sample time; 5 not in reset; 6 integral.
TEST(Integration, IntegratesInMillisecondsAndSkipsPauses) {
  Bench b("INTEGRAL", 7);
  b.InReal(2, 2);
  b.InReal(3, 7);
  b.InTime(4, 50);
  struct Step {
    uint32_t at;
    int run, reset;
    float integral;
    int not_reset;
  };
  const Step steps[] = {
      {0, 1, 0, 0, 1},      {40, 1, 0, 0, 1},       // 40 is not beyond the sample time
      {100, 1, 0, 200, 1},  {150, 1, 0, 200, 1},    // 50 is not either
      {151, 1, 0, 302, 1},  {160, 1, 1, 7, 0},      // reset to the initial value
      {1000, 0, 0, 7, 1},   {1100, 1, 0, 207, 1},   // the pause is not integrated
  };
  for (const Step& s : steps) {
    b.In(0, s.run != 0);
    b.In(1, s.reset != 0);
    b.RunAt(s.at);
    EXPECT_FLOAT_EQ(b.OutReal(6), s.integral) << s.at;
    EXPECT_EQ(b.OutBool(5), s.not_reset != 0) << s.at;
  }
}

// DERIVATE: 0 run; 1 input; 2 sample time; 3 derivative per second.
TEST(Integration, DerivativePerSecondOverTheSampleTime) {
  Bench b("DERIVATE", 4);
  b.InTime(2, 200);
  b.In(0, true);
  struct Step {
    uint32_t at;
    float input, derivative;
  };
  const Step steps[] = {{0, 5, 0}, {100, 6, 0}, {200, 7, 10}, {300, 100, 10}, {600, 4, -7.5f}};
  for (const Step& s : steps) {
    b.InReal(1, s.input);
    b.RunAt(s.at);
    EXPECT_FLOAT_EQ(b.OutReal(3), s.derivative) << s.at;
  }
}

// A hot restart before the first execution keeps the first-execution mark;
// the first input is then taken as the previous one, not 0.
TEST(Integration, DerivativeHotRestartBeforeItsFirstExecution) {
  Bench b("DERIVATE", 4);
  b.Command(kBlockHotRestart);
  b.In(0, true);
  b.InReal(1, 50);
  b.RunAt(0);
  b.RunAt(100);
  EXPECT_FLOAT_EQ(b.OutReal(3), 0);
  b.RunAt(200);
  b.Command(kBlockHotRestart);
  EXPECT_EQ(b.InstanceAt<uint32_t>(0), b.stamp());
}

TEST(Filters, FirstOrderGainIsHeldTo005To1) {
  struct Case {
    float gain;
    float first, second;
  };
  for (const Case c : {Case{2.0f, 100, 100}, Case{1.0f, 100, 100}, Case{0, 5, 9.75f}, Case{0.5f, 50, 75}}) {
    SCOPED_TRACE(c.gain);
    Bench b("FILTERORDER1", 3);
    b.InReal(0, 100);
    b.InReal(1, c.gain);
    b.Run();
    EXPECT_FLOAT_EQ(b.OutReal(2), c.first);
    b.Run();
    EXPECT_FLOAT_EQ(b.OutReal(2), c.second);
  }
}

// RAMP: 0 target; 1 rising rate; 2 falling rate; 3 time base; 4 reset; 5 output.
TEST(Filters, RampClimbsAtItsRateAndStopsAtTheTarget) {
  Bench b("RAMP", 6);
  b.InReal(1, 1);
  b.InReal(2, 2);
  b.InTime(3, 1000);
  b.RunAt(0);  // first execution: output = target 0, rates taken
  EXPECT_FLOAT_EQ(b.OutReal(5), 0);
  b.InReal(0, 10);
  b.InReal(1, 100);  // taken only at a reset
  for (uint32_t at = 500; at <= 11000; at += 500) {
    b.RunAt(at);
    EXPECT_FLOAT_EQ(b.OutReal(5), std::min(10.0f, at / 1000.0f)) << at;
  }
  b.InReal(0, 4);
  b.RunAt(11500);
  EXPECT_FLOAT_EQ(b.OutReal(5), 9);
  b.RunAt(14500);
  EXPECT_FLOAT_EQ(b.OutReal(5), 4);
  b.InReal(0, -3);
  b.In(4, true);  // reset: jumps to the target and takes the rates again
  b.RunAt(14600);
  EXPECT_FLOAT_EQ(b.OutReal(5), -3);
  b.In(4, false);
  b.InReal(0, 97);
  b.RunAt(15600);
  EXPECT_FLOAT_EQ(b.OutReal(5), 97) << "the new rising rate 100 per second";
}

TEST(Filters, RampWithTimeBaseZeroOrRateZero) {
  Bench b("RAMP", 6);
  b.InReal(1, 1);
  b.RunAt(0);
  b.InReal(0, 50);
  b.RunAt(10);
  EXPECT_FLOAT_EQ(b.OutReal(5), 50) << "time base 0: one step";
  b.InReal(0, 10);  // falling rate 0: stays
  b.RunAt(5000);
  EXPECT_FLOAT_EQ(b.OutReal(5), 50);
}

// SIG_GEN: 0 run; 1 step period; 2 steps; 3 pulse; 4 step; 5 at start; 6 sine.
TEST(Generators, SignalGeneratorStepsAndSine) {
  Bench b("SIG_GEN", 7);
  b.InTime(1, 100);
  b.InDint(2, 4);
  b.In(0, true);
  const int32_t steps[] = {0, 1, 2, 3, 4, 0, 1};
  for (int i = 0; i < 7; ++i) {
    b.RunAt(100u * i);
    EXPECT_EQ(b.OutDint(4), steps[i]) << i;
    EXPECT_EQ(b.OutBool(5), steps[i] == 0);
    EXPECT_EQ(b.OutBool(3), i % 2 == 1) << "the pulse turns with every step";
    const float angle = static_cast<float>(steps[i]) / 4.0f * 6.2826f;
    EXPECT_EQ(b.OutReal(6), static_cast<float>(std::sin(static_cast<double>(angle))));
  }
  EXPECT_NE(b.OutReal(6), 0.0f) << "6.2826, not two pi";

  // A locked sine keeps its value; steps 0 gives sine 0.
  b.SetReal(Bench::At(6), 9);
  b.Lock(Bench::At(6), kLock32Bit);
  b.RunAt(800);
  EXPECT_FLOAT_EQ(b.OutReal(6), 9);
  b.Unlock(Bench::At(6), kLock32Bit);
  b.InDint(2, 0);
  b.RunAt(900);
  EXPECT_FLOAT_EQ(b.OutReal(6), 0);
  b.In(0, false);
  b.RunAt(950);
  EXPECT_EQ(b.OutDint(4), 0);
  EXPECT_FALSE(b.OutBool(3));
}

}  // namespace
}  // namespace velmora
