// Signals of the code image and SIGPLAY, CURVELIN and SURFLIN against
// hand-computed values, and the SFC step sequence.
#include <cstring>

#include "block_test_support.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/signal_table_writer.h"

namespace velmora {
namespace {

using testing::Bench;
using tools::SignalTableWriter;

// Signal 1: a step at 1000 ms; 2: one point; 3: claims more points than
// the image holds; 4: first point at 100 ms.
std::vector<uint8_t> SignalImage() {
  tools::CodeImageBuilder b;
  b.SetExtensionLevel(14);
  b.AddSignalTable(SignalTableWriter().Point(0, 0).Point(1000, 10).Point(1000, 20).Point(2000, 20).Bytes());
  b.AddSignalTable(SignalTableWriter().Point(5, 7).Bytes());
  b.AddSignalTable(SignalTableWriter().Point(0, 1).Point(10, 2).Bytes(0x10000000));
  b.AddSignalTable(SignalTableWriter().Point(100, 1).Point(200, 3).Bytes());
  return b.Build();
}

TEST(Signals, FindSignalChecksNumberLengthAndBounds) {
  tools::BlockBench bench(testing::HandlerOf("SIGPLAY"));
  bench.AttachCode(SignalImage());
  BlockLibrary& library = BuiltinBlockLibrary();
  uint32_t last = 99;
  EXPECT_NE(library.FindSignal(bench.vmdb(), 1, &last), nullptr);
  EXPECT_EQ(last, 2000u);
  EXPECT_NE(library.FindSignal(bench.vmdb(), 4, &last), nullptr);
  EXPECT_EQ(last, 200u);
  for (int32_t number : {0, -1, 2, 3, 5, 0x7FFFFFFF}) {
    last = 99;
    EXPECT_EQ(library.FindSignal(bench.vmdb(), number, &last), nullptr) << number;
    EXPECT_EQ(last, 0u) << number;
  }
  tools::BlockBench no_code(testing::HandlerOf("SIGPLAY"));
  EXPECT_EQ(library.FindSignal(no_code.vmdb(), 1, nullptr), nullptr);
}

TEST(Signals, ValueAtInterpolatesHoldsAndTakesTheLaterOfEqualTimes) {
  tools::BlockBench bench(testing::HandlerOf("SIGPLAY"));
  bench.AttachCode(SignalImage());
  BlockLibrary& library = BuiltinBlockLibrary();
  const uint8_t* step = library.FindSignal(bench.vmdb(), 1, nullptr);
  const uint8_t* late = library.FindSignal(bench.vmdb(), 4, nullptr);
  struct Case {
    const uint8_t* signal;
    uint32_t t;
    float value;
  };
  const Case cases[] = {
      {step, 0, 0.0f},    {step, 500, 5.0f},  {step, 999, 9.99f},  {step, 1000, 20.0f},
      {step, 1500, 20.0f}, {step, 2000, 20.0f}, {step, 2500, 20.0f}, {step, 0xFFFFFFFF, 20.0f},
      {late, 0, 1.0f},    {late, 150, 2.0f},  {late, 200, 3.0f},   {late, 201, 3.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(library.SignalValueAt(c.signal, c.t), c.value) << c.t;

  const std::vector<uint8_t> none = SignalTableWriter().Bytes();
  const std::vector<uint8_t> one = SignalTableWriter().Point(5, 7).Bytes();
  EXPECT_EQ(library.SignalValueAt(none.data(), 10), 0.0f);
  EXPECT_EQ(library.SignalValueAt(one.data(), 0), 7.0f);
  EXPECT_EQ(library.SignalValueAt(one.data(), 10), 7.0f);
  EXPECT_EQ(library.SignalValueAt(nullptr, 10), 0.0f);
}

// SIGPLAY: 0 play; 1 signal number; 2 reset; 3 sample period; 4 end
// reached; 5 value; 6 play time.
class SigPlay : public ::testing::Test {
 protected:
  SigPlay() {
    bench_.AttachCode(SignalImage());
    bench_.InDint(1, 1);
    bench_.In(0, true);
  }
  void Expect(uint32_t play_time, float value, bool end) {
    EXPECT_EQ(bench_.OutTime(6), play_time);
    EXPECT_FLOAT_EQ(bench_.OutReal(5), value);
    EXPECT_EQ(bench_.OutBool(4), end);
  }
  Bench bench_{"SIGPLAY", 7};
};

TEST_F(SigPlay, PlaysPausesAndReachesTheEnd) {
  bench_.RunAt(0);
  Expect(0, 0, false);
  bench_.RunAt(500);
  Expect(500, 5, false);
  bench_.In(0, false);
  bench_.RunAt(800);
  Expect(500, 5, false);
  bench_.RunAt(5000);
  Expect(500, 5, false);  // pausing freezes the play time
  bench_.In(0, true);
  bench_.RunAt(5200);
  Expect(700, 7, false);
  bench_.RunAt(6600);
  Expect(2000, 20, true);
  bench_.RunAt(9000);
  Expect(2000, 20, true);

  bench_.In(2, true);
  bench_.RunAt(9010);
  Expect(0, 0, false);
  EXPECT_EQ(bench_.InstanceAt<uint32_t>(0), 0u) << "reset clears the instance";
  bench_.In(2, false);
  bench_.RunAt(9020);
  bench_.RunAt(9520);
  Expect(510, 5.1f, false);  // looked up again; the time since the reset plays
}

TEST_F(SigPlay, TheSamplePeriodThinsOutValuesNotThePlayTime) {
  bench_.InTime(3, 300);
  bench_.RunAt(0);
  bench_.RunAt(100);
  Expect(100, 0, false);
  bench_.RunAt(300);
  Expect(300, 3, false);
  bench_.RunAt(500);
  Expect(500, 3, false);
  // After a warm start the next execution samples at once; the time stopped is not played.
  bench_.SetStamp(Bench::kStart + 90000);
  bench_.Command(kBlockHotRestart);
  bench_.RunAt(90010);
  Expect(510, 5.1f, false);
}

TEST_F(SigPlay, AMissingShortOrDamagedSignalPlaysNothing) {
  for (int32_t number : {2, 3, 9}) {
    bench_.InDint(1, number);
    bench_.RunAt(0);
    bench_.RunAt(700);
    Expect(0, 0, false);
  }
  // A signal address in the instance that is not a signal of the code: the
  // play stops where it was.
  bench_.InDint(1, 1);
  bench_.RunAt(800);
  bench_.RunAt(900);
  Expect(200, 2, false);
  const uint32_t bogus = 0x7FFFFFF0;
  std::memcpy(bench_.instance(), &bogus, 4);
  bench_.RunAt(1800);
  Expect(200, 2, false);
}

TEST_F(SigPlay, ForcedOutputsKeepTheirValue) {
  bench_.SetReal(Bench::At(5), -1);
  bench_.Lock(Bench::At(5), kLock32Bit);
  bench_.RunAt(0);
  bench_.RunAt(500);
  EXPECT_EQ(bench_.OutReal(5), -1.0f);
  EXPECT_EQ(bench_.OutTime(6), 500u);
}

// CURVELIN: 0 x; 1-2 X; 3-4 Y; 5 y; 6 ok; 7 status. REAL x at 1, y at 2,
// X from 10, Y from 20, ok BOOL 1, status DINT 3.
TEST(CurveLin, InterpolatesHoldsAndReportsBadArrays) {
  struct Case {
    std::vector<float> xs, ys;
    float x;
    float y;
    bool ok;
    int32_t status;
  };
  const std::vector<float> xs{0, 10, 20};
  const std::vector<float> ys{0, 100, 400};
  const Case cases[] = {
      {xs, ys, 15, 250, true, 0},
      {xs, ys, 10, 100, true, 0},
      {xs, ys, 0, 0, true, 0},
      {xs, ys, 20, 400, true, 0},
      {xs, ys, -1, 0, false, 4},
      {xs, {50, 100, 400}, -1, 50, false, 4},
      {xs, ys, 25, 400, false, 5},
      {{0, 10, 10}, ys, 5, 0, false, 2},
      {{0, 10, 5}, ys, 5, 0, false, 2},
      {xs, {0, 100}, 5, 0, false, 1},
      {{0}, {1}, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.xs) + " x " + std::to_string(c.x));
    tools::BlockBench bench(testing::HandlerOf("CURVELIN"));
    for (size_t k = 0; k < c.xs.size(); ++k) bench.SetReal(static_cast<uint16_t>(10 + k), c.xs[k]);
    for (size_t k = 0; k < c.ys.size(); ++k) bench.SetReal(static_cast<uint16_t>(20 + k), c.ys[k]);
    bench.SetReal(1, c.x);
    bench.SetReal(2, 77);
    bench.Execute({1, 10, static_cast<uint16_t>(c.xs.size()), 20, static_cast<uint16_t>(c.ys.size()), 2, 1, 3});
    EXPECT_FLOAT_EQ(bench.Real(2), c.y);
    EXPECT_EQ(bench.Bool(1) != 0, c.ok);
    EXPECT_EQ(bench.Dint(3), c.status);
  }
  // An array that runs past its table counts as an invalid count.
  tools::BlockBench past(testing::HandlerOf("CURVELIN"));
  past.Execute({1, 30, 3, 20, 3, 2, 1, 3});
  EXPECT_EQ(past.Dint(3), 1);
}

// SURFLIN: X = 0, 10; Y = 0, 100; Z(0, 0) 0, Z(0, 1) 100, Z(1, 0) 10,
// Z(1, 1) 200. REAL x 1, y 2, z 3; X from 10, Y from 12, Z from 14; ok
// BOOL 1, status DINT 4.
TEST(SurfLin, InterpolatesBilinearlyAndHoldsToTheAxes) {
  struct Case {
    float x, y, z;
    int32_t status;
  };
  const Case cases[] = {
      {5, 50, 77.5f, 0},  {0, 0, 0, 0},       {10, 100, 200, 0}, {15, 50, 105, 4},
      {-3, 100, 100, 4},  {5, -5, 5, 5},      {5, 150, 150, 5},  {20, 200, 200, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    tools::BlockBench bench(testing::HandlerOf("SURFLIN"));
    const float values[] = {0, 10, 0, 100, 0, 100, 10, 200};
    for (uint16_t k = 0; k < 8; ++k) bench.SetReal(10 + k, values[k]);
    bench.SetReal(1, c.x);
    bench.SetReal(2, c.y);
    bench.Execute({1, 2, 10, 2, 12, 2, 14, 4, 3, 1, 4});
    EXPECT_FLOAT_EQ(bench.Real(3), c.z);
    EXPECT_EQ(bench.Bool(1), 1);
    EXPECT_EQ(bench.Dint(4), c.status);
  }
  struct Bad {
    std::vector<float> values;
    uint16_t nx, ny, nz;
    int32_t status;
  };
  const Bad bad[] = {
      {{0, 10, 0, 100}, 2, 2, 3, 1},
      {{0, 10, 0, 100}, 1, 2, 2, 1},
      {{10, 0, 0, 100}, 2, 2, 4, 2},
      {{0, 10, 100, 100}, 2, 2, 4, 3},
  };
  for (const Bad& b : bad) {
    tools::BlockBench bench(testing::HandlerOf("SURFLIN"));
    for (uint16_t k = 0; k < 4; ++k) bench.SetReal(10 + k, b.values[k]);
    bench.SetReal(3, 9);
    bench.Execute({1, 2, 10, b.nx, 12, b.ny, 14, b.nz, 3, 1, 4});
    EXPECT_EQ(bench.Dint(4), b.status);
    EXPECT_EQ(bench.Real(3), 0.0f);
    EXPECT_EQ(bench.Bool(1), 0);
  }
}

// ISFCSTEP: 0 command; 1 active; 2 step time; 3 activating; 4 step flag;
// 5 deactivating.
class SfcStep : public ::testing::Test {
 protected:
  // Runs a command at a time and checks the state by its four flags.
  void Drive(int32_t command, uint32_t at, const char* state, uint32_t step_time) {
    SCOPED_TRACE(std::string("command ") + std::to_string(command) + " at " + std::to_string(at));
    bench_.InDint(0, command);
    bench_.RunAt(at);
    const std::string s = state;
    EXPECT_EQ(bench_.OutBool(1), s == "active");
    EXPECT_EQ(bench_.OutBool(3), s == "activating");
    EXPECT_EQ(bench_.OutBool(4), s == "active" || s == "activating");
    EXPECT_EQ(bench_.OutBool(5), s == "deactivating");
    EXPECT_EQ(bench_.OutTime(2), step_time);
  }
  Bench bench_{"ISFCSTEP", 6};
};

TEST_F(SfcStep, ActivatingActiveDeactivatingInactive) {
  Drive(3, 0, "inactive", 0);
  Drive(1, 100, "activating", 0);
  Drive(1, 350, "active", 250);
  Drive(1, 400, "active", 300);
  Drive(2, 1000, "active", 300);  // hold: nothing changes, the stamp neither
  Drive(1, 1100, "active", 1000);  // the held time counts at the next counting command
  Drive(0, 1200, "deactivating", 1000);
  Drive(3, 1300, "inactive", 1000);
  Drive(0, 1400, "inactive", 1000);
  Drive(7, 1500, "inactive", 1000);
  Drive(1, 1600, "activating", 0);
  Drive(5, 1700, "active", 100);
  Drive(5, 1800, "active", 200);
}

TEST_F(SfcStep, TheStepTimeStopsAtADayAndCommand8Restamps) {
  Drive(1, 0, "activating", 0);
  for (uint32_t t = 80000000; t <= 240000000; t += 80000000) bench_.RunAt(t);
  EXPECT_EQ(bench_.OutTime(2), kDayMs);
  Drive(1, 240001000, "active", kDayMs);

  Drive(0, 240002000, "deactivating", kDayMs);
  Drive(1, 240003000, "activating", 0);
  bench_.SetStamp(Bench::kStart + 250000000);
  bench_.Command(kBlockHotRestart);
  Drive(1, 250000040, "active", 40);  // the time before command 8 does not count
}

TEST(SfcInitStep, StartsActivatingAndADamagedStateIsInactive) {
  Bench init("ISFCINITSTEP", 6);  // the bench sends command 6
  init.InDint(0, 2);
  init.Run();
  EXPECT_TRUE(init.OutBool(3));
  EXPECT_TRUE(init.OutBool(4));

  Bench step("ISFCSTEP", 6);
  step.instance()[8] = 9;
  step.InDint(0, 2);
  step.Run();
  EXPECT_FALSE(step.OutBool(4));
  EXPECT_EQ(step.InstanceAt<uint8_t>(8), 0);
}

}  // namespace
}  // namespace velmora
