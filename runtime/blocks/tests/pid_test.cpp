// The PID block against hand-computed sequences: one sample per second,
// gain 2, integral time 10 s, set point 10, process value 0.
#include "block_test_support.h"

namespace velmora {
namespace {

using testing::Bench;

enum : int {
  kAuto = 0, kPv, kSp, kManual, kGain, kTi, kTd, kSample, kLow, kHigh, kIntOn, kHold, kPreset, kPresetValue,
  kDeadBand, kBias, kOut, kError, kP, kI, kD, kAtHigh, kAtLow, kParams
};

class PidTest : public ::testing::Test {
 protected:
  PidTest() {
    b.In(kAuto, true);
    b.InReal(kSp, 10);
    b.InReal(kGain, 2);
    b.InReal(kTi, 10);
    b.InTime(kSample, 1000);
    b.InReal(kLow, -100);
    b.InReal(kHigh, 100);
    b.In(kIntOn, true);
    b.RunAt(0);  // starts its sample period
  }

  struct Expected {
    float out, error, p, i, d;
    int at_high, at_low;
  };
  void Check(const Expected& e) {
    EXPECT_FLOAT_EQ(b.OutReal(kOut), e.out);
    EXPECT_FLOAT_EQ(b.OutReal(kError), e.error);
    EXPECT_FLOAT_EQ(b.OutReal(kP), e.p);
    EXPECT_FLOAT_EQ(b.OutReal(kI), e.i);
    EXPECT_FLOAT_EQ(b.OutReal(kD), e.d);
    EXPECT_EQ(b.OutBool(kAtHigh), e.at_high != 0);
    EXPECT_EQ(b.OutBool(kAtLow), e.at_low != 0);
  }

  Bench b{"PID", kParams};
};

TEST_F(PidTest, ComputesOncePerSamplePeriod) {
  b.RunAt(999);
  EXPECT_FLOAT_EQ(b.OutReal(kOut), 0) << "no sample yet";
  b.RunAt(1000);
  Check({22, 10, 20, 2, 0, 0, 0});  // P 2 x 10; I += 20 x 1 s / 10 s
  b.RunAt(2000);
  Check({24, 10, 20, 4, 0, 0, 0});
  b.InReal(kSp, 0);
  b.RunAt(2500);  // within the period: nothing changes
  Check({24, 10, 20, 4, 0, 0, 0});
  b.InReal(kSp, 10);
  b.InReal(kTd, 0.5f);
  b.InReal(kPv, 4);
  b.RunAt(3500);  // dt 1.5 s: I += 12 x 1.5 / 10; D = (6 - 10) x 0.5 x 2 per sample
  Check({12 + 5.8f - 4, 6, 12, 5.8f, -4, 0, 0});
}

TEST_F(PidTest, ManualModeAddsTheBiasHoldsTheLimitsAndDoesNotIntegrate) {
  b.In(kAuto, false);
  b.InReal(kManual, 3);
  b.InReal(kBias, 2);
  b.RunAt(1000);
  Check({5, 10, 20, 0, 0, 0, 0});
  b.InReal(kManual, 200);
  b.RunAt(2000);
  Check({100, 10, 20, 0, 0, 1, 0});
  b.InReal(kManual, -300);
  b.RunAt(3000);
  Check({-100, 10, 20, 0, 0, 0, 1});
}

// Anti-windup: a sample that ends at a limit freezes the integral in the
// next one, until the output leaves the limit.
TEST_F(PidTest, IntegrationIsHeldWhileTheOutputIsAtALimit) {
  b.InReal(kHigh, 25);
  b.RunAt(1000);
  Check({22, 10, 20, 2, 0, 0, 0});
  b.RunAt(2000);
  Check({24, 10, 20, 4, 0, 0, 0});
  b.RunAt(3000);
  Check({25, 10, 20, 6, 0, 1, 0});  // 26 held to 25; this sample still integrated
  b.RunAt(4000);
  Check({25, 10, 20, 6, 0, 1, 0});  // frozen
  b.InReal(kSp, 5);
  b.RunAt(5000);
  Check({16, 5, 10, 6, 0, 0, 0});  // still frozen: the previous sample was at the limit
  b.RunAt(6000);
  Check({17, 5, 10, 7, 0, 0, 0});
}

TEST_F(PidTest, DeadBandHoldOffPresetAndIntegralTimeZero) {
  b.InReal(kDeadBand, 1);
  b.RunAt(1000);
  EXPECT_FLOAT_EQ(b.OutReal(kError), 10);
  b.InReal(kPv, -0.5f);  // raw error 10.5: inside the band around 10
  b.RunAt(2000);
  EXPECT_FLOAT_EQ(b.OutReal(kError), 10);
  b.InReal(kPv, -1);  // 11: at the edge of the band
  b.RunAt(3000);
  EXPECT_FLOAT_EQ(b.OutReal(kError), 11);

  b.In(kHold, true);
  b.RunAt(4000);
  const float held = b.OutReal(kI);
  b.RunAt(5000);
  EXPECT_FLOAT_EQ(b.OutReal(kI), held);
  b.In(kHold, false);
  b.In(kIntOn, false);
  b.RunAt(6000);
  EXPECT_FLOAT_EQ(b.OutReal(kI), 0) << "integral action off";
  b.In(kIntOn, true);
  b.In(kPreset, true);
  b.InReal(kPresetValue, 50);
  b.RunAt(7000);
  EXPECT_FLOAT_EQ(b.OutReal(kI), 50);
  b.In(kPreset, false);
  b.InReal(kTi, 0);
  b.RunAt(8000);
  EXPECT_FLOAT_EQ(b.OutReal(kI), 50) << "integral time 0 does not integrate";
}

// Command 6 and 8 start the sample period again from the present stamp.
TEST_F(PidTest, RestartStartsTheSamplePeriodAgain) {
  b.RunAt(1000);
  b.SetStamp(Bench::kStart + 1900);
  b.Command(kBlockHotRestart);
  b.RunAt(2500);
  EXPECT_FLOAT_EQ(b.OutReal(kI), 2) << "the period starts again after the restart";
  b.RunAt(3500);
  EXPECT_FLOAT_EQ(b.OutReal(kI), 4);
}

}  // namespace
}  // namespace velmora
