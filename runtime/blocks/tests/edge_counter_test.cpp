// Edge detectors, bistables, counters and the small logic blocks on the bench.
#include <vector>

#include "block_test_support.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

using testing::Bench;

// One input and one BOOL output per execution.
struct Trace {
  std::vector<int> in;
  std::vector<int> out;
};

std::vector<int> RunTrace(Bench& b, const std::vector<int>& in, int out_param) {
  std::vector<int> out;
  for (int v : in) {
    b.In(0, v != 0);
    b.Run();
    out.push_back(b.OutBool(out_param) ? 1 : 0);
  }
  return out;
}

TEST(EdgeBlocks, RisingAndFallingEdgesGiveOneExecutionPulses) {
  Bench r("R_TRIG", 2);
  EXPECT_EQ(RunTrace(r, {0, 1, 1, 0, 1, 1, 0}, 1), (std::vector<int>{0, 1, 0, 0, 1, 0, 0}));
  Bench f("F_TRIG", 2);
  EXPECT_EQ(RunTrace(f, {1, 1, 0, 0, 1, 0}, 1), (std::vector<int>{0, 0, 1, 0, 0, 1}));
}

// Instance init with preset edge memories: a signal TRUE from the start is no edge.
TEST(EdgeBlocks, RisingEdgeAtStartDependsOnThePresetOption) {
  for (bool preset : {false, true}) {
    SCOPED_TRACE(preset);
    tools::BlockBench b(testing::HandlerOf("R_TRIG"));
    b.SetOptions(preset ? uint32_t{kOptionEdgesStartTrue} : 0u);
    b.Command(kBlockInstanceInit);
    EXPECT_EQ(b.instance()[0], preset ? 1 : 0);
    b.SetBool(1, true);
    b.Execute({1, 2});
    EXPECT_EQ(b.Bool(2), preset ? 0 : 1);
  }
}

TEST(EdgeBlocks, BistablesResetWinsOrSetWins) {
  struct Step {
    int set, reset, rs, sr;
  };
  const Step steps[] = {{0, 0, 0, 0}, {1, 0, 1, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 1}};
  Bench rs("RS", 3);
  Bench sr("SR", 3);
  for (const Step& s : steps) {
    for (Bench* b : {&rs, &sr}) {
      b->In(0, s.set != 0);
      b->In(1, s.reset != 0);
      b->Run();
    }
    EXPECT_EQ(rs.OutBool(2), s.rs != 0) << s.set << s.reset;
    EXPECT_EQ(sr.OutBool(2), s.sr != 0) << s.set << s.reset;
  }
}

// The standard counters count every execution while their input is TRUE;
// the library counters count edges.
TEST(CounterBlocks, CtuCountsEveryExecutionCturCountsEdges) {
  Bench ctu("CTU", 5);
  Bench ctur("CTUR", 5);
  for (Bench* b : {&ctu, &ctur}) b->InDint(2, 3);
  const int ctu_counts[] = {1, 2, 3, 3, 3};
  for (int cycle = 0; cycle < 5; ++cycle) {
    for (Bench* b : {&ctu, &ctur}) {
      b->In(0, true);
      b->Run();
    }
    EXPECT_EQ(ctu.OutDint(4), ctu_counts[cycle]);
    EXPECT_EQ(ctu.OutBool(3), cycle >= 2);
    EXPECT_EQ(ctur.OutDint(4), 1);
  }
  // A reset held TRUE resets CTU every time, CTUR only on its edge.
  for (Bench* b : {&ctu, &ctur}) {
    b->In(1, true);
    b->Run();
  }
  EXPECT_EQ(ctu.OutDint(4), 0);
  EXPECT_EQ(ctur.OutDint(4), 0);
  ctur.In(0, false);
  ctur.Run();
  ctur.In(0, true);
  ctur.Run();
  EXPECT_EQ(ctur.OutDint(4), 1) << "the reset is still TRUE but no longer an edge";
}

TEST(CounterBlocks, PresetAtOrBelowZeroIsReachedAtOnce) {
  Bench ctu("CTU", 5);
  ctu.InDint(2, -2);
  ctu.In(0, true);
  ctu.Run();
  EXPECT_EQ(ctu.OutDint(4), 0);
  EXPECT_TRUE(ctu.OutBool(3));
}

TEST(CounterBlocks, DownCountersLoadAndStopAtZero) {
  Bench ctd("CTD", 5);
  Bench ctdr("CTDR", 5);
  for (Bench* b : {&ctd, &ctdr}) {
    b->InDint(2, 2);
    b->In(1, true);
    b->Run();
    EXPECT_EQ(b->OutDint(4), 2);
    EXPECT_FALSE(b->OutBool(3));
    b->In(1, false);
  }
  const int ctd_counts[] = {1, 0, 0};
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (Bench* b : {&ctd, &ctdr}) {
      b->In(0, true);
      b->Run();
    }
    EXPECT_EQ(ctd.OutDint(4), ctd_counts[cycle]);
    EXPECT_EQ(ctd.OutBool(3), cycle >= 1);
    EXPECT_EQ(ctdr.OutDint(4), 1);
  }
}

// CTUD: reset before load, count up before count down.
TEST(CounterBlocks, UpDownCounterOrderOfInputs) {
  struct Step {
    int up, down, reset, load, count, upper, lower;
  };
  const Step steps[] = {
      {0, 0, 1, 1, 0, 0, 1},  // reset and load: reset wins
      {0, 0, 0, 1, 3, 1, 0},  // load the preset 3
      {1, 1, 0, 0, 3, 1, 0},  // at the preset a TRUE count down does nothing while counting up
      {0, 1, 0, 0, 2, 0, 0},
      {1, 1, 0, 0, 3, 1, 0},  // both below the preset: up
      {0, 1, 0, 0, 2, 0, 0}, {0, 1, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 1},
  };
  Bench b("CTUD", 8);
  b.InDint(4, 3);
  for (const Step& s : steps) {
    b.In(0, s.up != 0);
    b.In(1, s.down != 0);
    b.In(2, s.reset != 0);
    b.In(3, s.load != 0);
    b.Run();
    EXPECT_EQ(b.OutDint(7), s.count);
    EXPECT_EQ(b.OutBool(5), s.upper != 0);
    EXPECT_EQ(b.OutBool(6), s.lower != 0);
  }
}

TEST(CounterBlocks, UpDownEdgeCounter) {
  struct Step {
    int up, down, reset, load, count;
  };
  const Step steps[] = {
      {0, 0, 0, 1, 3},  // load edge: the preset
      {0, 0, 0, 1, 3},  // load held: no edge
      {0, 1, 0, 0, 2},  // down edge
      {0, 1, 0, 0, 2},  // held
      {1, 0, 0, 0, 3},  // up edge
      {0, 0, 0, 0, 3},
      {1, 0, 0, 0, 3},  // up edge at the preset
      {0, 1, 0, 0, 2},
      {1, 1, 0, 0, 3},  // up edge, down held
      {0, 0, 0, 0, 3},
      {1, 1, 0, 0, 3},  // both edges at the preset: the down edge does nothing
      {0, 0, 1, 0, 0},  // reset edge
  };
  Bench b("CTUDR", 8);
  b.InDint(4, 3);
  int line = 0;
  for (const Step& s : steps) {
    b.In(0, s.up != 0);
    b.In(1, s.down != 0);
    b.In(2, s.reset != 0);
    b.In(3, s.load != 0);
    b.Run();
    EXPECT_EQ(b.OutDint(7), s.count) << "step " << line++;
  }
}

TEST(LogicBlocks, SemaphoreShowsAClaimFromTheNextExecution) {
  struct Step {
    int claim, release, busy;
  };
  const Step steps[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 1, 1}, {0, 1, 0}, {0, 0, 0}};
  Bench b("SEMA", 3);
  for (const Step& s : steps) {
    b.In(0, s.claim != 0);
    b.In(1, s.release != 0);
    b.Run();
    EXPECT_EQ(b.OutBool(2), s.busy != 0) << s.claim << s.release;
  }
}

TEST(LogicBlocks, FlipFlopTogglesOnRisingEdges) {
  Bench b("FLIPFLOP", 3);
  const int toggle[] = {1, 1, 0, 1, 0, 1, 1};
  const int reset[] = {0, 0, 0, 0, 0, 1, 0};
  const int state[] = {1, 1, 1, 0, 0, 0, 1};  // after a reset a held input toggles again
  for (int i = 0; i < 7; ++i) {
    b.In(0, toggle[i] != 0);
    b.In(1, reset[i] != 0);
    b.Run();
    EXPECT_EQ(b.OutBool(2), state[i] != 0) << i;
  }
}

TEST(LogicBlocks, CompareAndUnpack) {
  Bench cmp("CMP", 5);
  const int32_t pairs[][2] = {{-5, 3}, {7, 7}, {INT32_MAX, INT32_MIN}};
  const int expected[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    cmp.InDint(0, pairs[i][0]);
    cmp.InDint(1, pairs[i][1]);
    cmp.Run();
    EXPECT_EQ(cmp.OutBool(2), expected[i][0] != 0);
    EXPECT_EQ(cmp.OutBool(3), expected[i][1] != 0);
    EXPECT_EQ(cmp.OutBool(4), expected[i][2] != 0);
  }

  Bench unpack("UNPACK8", 9);
  unpack.Set<uint8_t>(kTypeUsint, 1, 0xA5);
  unpack.Run();
  const int bits[] = {1, 0, 1, 0, 0, 1, 0, 1};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(unpack.OutBool(1 + k), bits[k] != 0) << k;
}

}  // namespace
}  // namespace velmora
