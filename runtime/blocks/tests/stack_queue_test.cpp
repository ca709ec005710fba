// STACKINT, FIFO and LIFO: the Parts' sequences, the edges, the refusals
// and what a kept instance does after a warm start or an online change.
#include <cstring>

#include "block_test_support.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

using testing::Bench;

// STACKINT: 0 push; 1 pop; 2 reset; 3 value; 4 capacity; 5 empty; 6 overflow; 7 top.
class StackInt : public ::testing::Test {
 protected:
  void Edge(int input) {
    bench_.In(input, true);
    bench_.Run();
    bench_.In(input, false);
    bench_.Run();
  }
  void Push(int32_t value) {
    bench_.InDint(3, value);
    Edge(0);
  }
  Bench bench_{"STACKINT", 8};
};

TEST_F(StackInt, CapacityTwoOverflowsOnTheThirdPushAndPopsBackToEmpty) {
  bench_.InDint(4, 2);
  bench_.In(2, true);
  bench_.Run();
  bench_.In(2, false);
  Push(1);
  Push(2);
  EXPECT_FALSE(bench_.OutBool(6));
  Push(3);
  EXPECT_TRUE(bench_.OutBool(6)) << "the third push overflows";
  EXPECT_EQ(bench_.OutDint(7), 2);
  bench_.Run();
  EXPECT_TRUE(bench_.OutBool(6)) << "overflow keeps its value between edges";
  Edge(1);
  EXPECT_FALSE(bench_.OutBool(6));
  EXPECT_EQ(bench_.OutDint(7), 1);
  EXPECT_FALSE(bench_.OutBool(5));
  Edge(1);
  EXPECT_EQ(bench_.OutDint(7), 0);
  EXPECT_TRUE(bench_.OutBool(5));
}

TEST_F(StackInt, PopWinsOverPushAndAHeldPushPushesOnce) {
  Push(5);
  bench_.InDint(3, 9);
  bench_.In(0, true);
  bench_.In(1, true);
  bench_.Run();
  EXPECT_TRUE(bench_.OutBool(5)) << "both rose: only the pop ran";
  bench_.In(1, false);
  for (int i = 0; i < 3; ++i) bench_.Run();  // push held TRUE
  bench_.In(0, false);
  bench_.Run();
  Edge(1);
  EXPECT_TRUE(bench_.OutBool(5)) << "one pop empties what a held push pushed";
}

TEST_F(StackInt, WithoutResetTheCapacityIs128AndADamagedDepthStartsOver) {
  for (int i = 0; i < 128; ++i) Push(i);
  EXPECT_FALSE(bench_.OutBool(6));
  EXPECT_EQ(bench_.OutDint(7), 127);
  Push(128);
  EXPECT_TRUE(bench_.OutBool(6));

  const int32_t depth = 1000;  // from a damaged "j8.hot"
  std::memcpy(bench_.instance() + 512, &depth, 4);
  bench_.Run();
  EXPECT_TRUE(bench_.OutBool(5));
  EXPECT_EQ(bench_.OutDint(7), 0);
}

TEST_F(StackInt, ForcedOutputsKeepTheirValue) {
  bench_.SetDint(Bench::At(7), 77);
  bench_.Lock(Bench::At(7), kLock32Bit);
  Push(5);
  EXPECT_EQ(bench_.OutDint(7), 77);
  bench_.Unlock(Bench::At(7), kLock32Bit);
  bench_.Run();
  EXPECT_EQ(bench_.OutDint(7), 5);
}

// FIFO and LIFO on an array of three elements. Variables: BOOL 1 push,
// 2 pop, 3 reset, 4 empty, 5 overflow; value and output at index 1 and 2 of
// the type's table, the array from index 10; DINT 1 held, 2 read/top, 3
// write/next free.
class Queue : public ::testing::Test {
 protected:
  static constexpr uint16_t kArray = 10;

  Queue(const char* name = "FIFO", uint16_t type = kTypeInt, uint16_t count = 3, tools::BlockBenchLayout layout = {})
      : bench_(testing::HandlerOf(name), layout),
        words_{type, 1, 2, 3, 1, 2, kArray, count, 4, 5, 1, 2, 3},
        type_(type) {}

  void Run() { bench_.Execute(words_); }
  void Edge(uint16_t input) {
    bench_.SetBool(input, true);
    Run();
    bench_.SetBool(input, false);
    Run();
  }
  void Push(int16_t value) {
    bench_.Set<int16_t>(type_, 1, value);
    Edge(1);
  }
  int16_t Output() const { return bench_.Get<int16_t>(type_, 2); }
  int16_t Element(uint16_t k) const { return bench_.Get<int16_t>(type_, kArray + k); }
  bool Overflow() const { return bench_.Bool(5) != 0; }

  tools::BlockBench bench_;
  std::vector<uint16_t> words_;
  uint16_t type_;
};

TEST_F(Queue, FifoWrapsAndShowsTheOldest) {
  Push(10);
  Push(20);
  Push(30);
  EXPECT_FALSE(Overflow());
  bench_.Set<int16_t>(type_, 1, 40);
  bench_.SetBool(1, true);
  Run();
  EXPECT_TRUE(Overflow()) << "the fourth push";
  bench_.SetBool(1, false);
  Run();
  EXPECT_FALSE(Overflow()) << "overflow lasts one execution";
  EXPECT_EQ(Output(), 10);
  Edge(2);
  EXPECT_EQ(Output(), 20);
  EXPECT_EQ(bench_.Dint(1), 2);
  Push(40);
  EXPECT_EQ(Element(0), 40) << "the write position wrapped";
  EXPECT_EQ(bench_.Dint(1), 3);
  EXPECT_EQ(bench_.Dint(2), 1);
  EXPECT_EQ(bench_.Dint(3), 1);
  for (int16_t expected : {30, 40}) {
    Edge(2);
    EXPECT_EQ(Output(), expected);
  }
  Edge(2);
  EXPECT_EQ(Output(), 0) << "empty: the output is all zero";
  EXPECT_TRUE(bench_.Bool(4));
}

TEST_F(Queue, ResetEmptiesAndAHeldPushPushesOnce) {
  bench_.Set<int16_t>(type_, 1, 7);
  bench_.SetBool(1, true);
  for (int i = 0; i < 4; ++i) Run();
  EXPECT_EQ(bench_.Dint(1), 1);
  bench_.SetBool(3, true);
  Run();
  EXPECT_TRUE(bench_.Bool(4));
  EXPECT_EQ(bench_.Dint(2), 0);
  EXPECT_EQ(bench_.Dint(3), 0);
}

class Lifo : public Queue {
 protected:
  Lifo() : Queue("LIFO") {}
};

TEST_F(Lifo, ShowsTheNewestWithTopAndNextFree) {
  Push(10);
  Push(20);
  EXPECT_EQ(Output(), 20);
  EXPECT_EQ(bench_.Dint(2), 1) << "top";
  EXPECT_EQ(bench_.Dint(3), 2) << "next free";
  Edge(2);
  EXPECT_EQ(Output(), 10);
  EXPECT_EQ(bench_.Dint(2), 0);
  EXPECT_EQ(bench_.Dint(3), 1);
  Push(30);
  Push(40);
  bench_.SetBool(1, true);
  bench_.Set<int16_t>(type_, 1, 50);
  Run();
  EXPECT_TRUE(Overflow());
  EXPECT_EQ(Output(), 40);
  EXPECT_EQ(bench_.Dint(1), 3);
}

// Every elementary type queues its own width; LREAL and ULINT keep all 64 bits.
TEST(QueueTypes, EveryElementaryTypeQueuesItsWholeWidth) {
  struct Case {
    uint16_t type;
    uint64_t value;
  };
  const Case cases[] = {
      {kTypeBool, 1},        {kTypeUsint, 0xFE},           {kTypeSint, 0x80},
      {kTypeUint, 0xFFFE},   {kTypeDint, 0x80000001u},     {kTypeReal, 0x3FC00000u},
      {kTypeTime, 86399999}, {kTypeUlint, 1ull << 63},     {kTypeLreal, 0xC00921FB54442D18ull},
      {kTypeLint, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    tools::BlockBench bench(testing::HandlerOf("FIFO"));
    // Value and output at 20 and 21, apart from the BOOL and DINT variables.
    const std::vector<uint16_t> words{c.type, 1, 2, 3, 20, 21, 10, 3, 4, 5, 1, 2, 3};
    auto set = [&](uint16_t index, uint64_t v) {
      switch (c.type) {
        case kTypeBool: case kTypeUsint: case kTypeSint: bench.Set(c.type, index, static_cast<uint8_t>(v)); break;
        case kTypeUint: bench.Set(c.type, index, static_cast<uint16_t>(v)); break;
        case kTypeDint: case kTypeReal: bench.Set(c.type, index, static_cast<uint32_t>(v)); break;
        case kTypeTime: bench.Set(c.type, index, static_cast<uint32_t>(v)); break;
        default: bench.Set(c.type, index, v); break;
      }
    };
    set(20, c.value);
    bench.SetBool(1, true);
    bench.Execute(words);
    uint64_t out = 0;
    uint16_t size = 0;
    const void* at = VarAddress(bench.vmdb(), c.type, 21, nullptr, &size);
    ASSERT_NE(at, nullptr);
    std::memcpy(&out, at, size);
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(bench.Dint(1), 1);
  }
}

// STRING is not queued, nor is a type code that names no elementary type:
// the block reports empty and touches neither its queue nor the array.
TEST(QueueTypes, StringAndUnknownTypeCodesAreRefused) {
  for (uint16_t type : {uint16_t{kTypeString}, uint16_t{6}, uint16_t{127}}) {
    SCOPED_TRACE(type);
    tools::BlockBench bench(testing::HandlerOf("FIFO"));
    bench.SetText(2, "kept?");
    bench.SetText(1, "pushed");
    bench.SetBool(1, true);
    bench.SetDint(1, 9);
    bench.Execute({type, 1, 2, 3, 1, 2, 0, 3, 4, 5, 1, 2, 3});
    EXPECT_TRUE(bench.Bool(4));
    EXPECT_EQ(bench.Dint(1), 0);
    EXPECT_EQ(bench.Text(2), type == kTypeString ? "" : "kept?") << "only a STRING output is emptied";
    EXPECT_EQ(bench.InstanceAt<uint32_t>(16), 0u) << "no storage taken";
  }
}

// The array's place is fixed at the first execution: another array is
// refused with the state kept. Command 8 lets a kept instance take its array
// again; a changed size starts it empty.
TEST_F(Queue, AnotherArrayIsRefusedUntilCommand8) {
  Push(10);
  Push(20);
  words_[6] = kArray + 1;
  Push(30);
  EXPECT_TRUE(bench_.Bool(4));
  EXPECT_EQ(bench_.Dint(1), 0);
  EXPECT_EQ(Element(2), 0) << "nothing written while refused";

  bench_.Command(kBlockHotRestart);
  Run();
  EXPECT_FALSE(bench_.Bool(4)) << "the queue goes on in its new place";
  EXPECT_EQ(bench_.Dint(1), 2);
  EXPECT_EQ(Output(), 20) << "element 0 of the new place (index 11) holds the old element 1";

  words_[7] = 2;  // a smaller array after an online change
  bench_.Command(kBlockHotRestart);
  Run();
  EXPECT_TRUE(bench_.Bool(4)) << "another size starts empty";
  Push(5);
  EXPECT_EQ(bench_.Dint(1), 1);
}

// Positions that a damaged saved block gives never reach past the array.
TEST_F(Queue, DamagedPositionsStartTheQueueEmpty) {
  Push(10);
  for (uint32_t damaged : {3u, 0xFFFFFFFFu}) {
    std::memcpy(bench_.instance() + 4, &damaged, 4);  // write position
    Push(99);
    EXPECT_EQ(bench_.Dint(1), 1) << "emptied, then the push";
    EXPECT_EQ(Output(), 99);
  }
  const uint32_t capacity = 1000;
  std::memcpy(bench_.instance() + 12, &capacity, 4);
  Push(1);
  EXPECT_TRUE(bench_.Bool(4)) << "a capacity beyond the array is refused";
}

// An array whose elements would run past its table has no address.
TEST(QueueTypes, AnArrayPastItsTableIsRefused) {
  tools::BlockBench bench(testing::HandlerOf("FIFO"));
  bench.SetBool(1, true);
  bench.Execute({kTypeDint, 1, 2, 3, 1, 2, 30, 3, 4, 5, 1, 2, 3});  // elements 30 .. 32 of 32
  EXPECT_TRUE(bench.Bool(4));
  EXPECT_EQ(bench.InstanceAt<uint32_t>(16), 0u);
}

}  // namespace
}  // namespace velmora
