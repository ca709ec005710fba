// What every built block may touch: outputs under their lock bits (or not,
// for the blocks that write whatever the lock), variables only through the
// typed accessors, and no parameter word beyond the count word.
#include <functional>
#include <string>
#include <vector>

#include "block_test_support.h"
#include "blocks/block_families.h"
#include "vm/operand_counts.h"

namespace velmora {
namespace {

using testing::Bench;

struct RuleCase {
  const char* block;
  int params;
  std::function<void(Bench&)> inputs;  // inputs that change the output
  int output;
  uint16_t type_code;
  uint8_t lock_bit;
  bool overwritten;  // the block writes the output whatever its lock bit
  int runs = 1;
};

TEST(OutputRule, LockedOutputsKeepTheirForcedValueExceptWhereTheLibraryWritesAlways) {
  auto count_on = [](Bench& b) {
    b.In(0, true);
    b.InDint(2, 5);
  };
  auto count_up = [](Bench& b) {
    b.In(0, true);
    b.InDint(4, 5);
  };
  auto sample = [](Bench& b) {
    b.In(0, true);
    b.InReal(1, 3);
    b.InLreal(1, 3);
  };
  auto manual = [](Bench& b) {
    b.InReal(3, 7);
    b.InReal(9, 100);
    b.Step(10);
  };
  const RuleCase cases[] = {
      {"CTU", 5, count_on, 4, kTypeDint, kLock32Bit, false},
      {"CTUR", 5, count_on, 4, kTypeDint, kLock32Bit, true},
      {"CTDR", 5,
       [](Bench& b) {
         b.In(1, true);
         b.InDint(2, 5);
       },
       4, kTypeDint, kLock32Bit, true},
      {"CTUDR", 8, count_up, 7, kTypeDint, kLock32Bit, true},
      {"CTUD", 8, count_up, 7, kTypeDint, kLock32Bit, false},
      {"R_TRIG", 2, [](Bench& b) { b.In(0, true); }, 1, kTypeBool, kLock8Bit, false},
      {"UNPACK8", 9, [](Bench& b) { b.Set<uint8_t>(kTypeUsint, 1, 1); }, 1, kTypeBool, kLock8Bit, true},
      {"TON", 4, [](Bench& b) { b.In(0, true); }, 2, kTypeBool, kLock8Bit, false},
      {"AVERAGE", 4, sample, 3, kTypeReal, kLock32Bit, false},
      {"AVERAGEL", 4, sample, 3, kTypeLreal, kLock64Bit, false},
      {"ALARM_M", 5, [](Bench& b) { b.In(0, true); }, 3, kTypeBool, kLock8Bit, false},
      {"PID", 23, manual, 16, kTypeReal, kLock32Bit, true, 2},  // the first execution starts the period
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.block);
    Bench b(c.block, c.params);
    const uint16_t out = Bench::At(c.output);
    b.Set<uint64_t>(kTypeLreal, out, 0);
    b.Set<uint32_t>(kTypeDint, out, 0);
    b.Set<uint8_t>(kTypeBool, out, 0);
    b.Lock(out, c.lock_bit);
    for (int run = 0; run < c.runs; ++run) {
      c.inputs(b);
      b.Run();
    }
    const uint64_t value = c.type_code == kTypeLreal ? b.Get<uint64_t>(kTypeLreal, out)
                           : c.type_code == kTypeBool ? b.Get<uint8_t>(kTypeBool, out)
                                                      : b.Get<uint32_t>(kTypeDint, out);
    EXPECT_EQ(value != 0, c.overwritten);
  }
}

std::vector<const BlockDef*> BuiltBlocks() {
  std::vector<const BlockDef*> blocks;
  for (const BlockFamily& family : BlockFamilies()) {
    for (const BlockDef& def : family) blocks.push_back(&def);
  }
  return blocks;
}

// Parameter words that name no variable of their table read as 0 and are
// not written: a damaged image cannot make a block reach outside the VMDB.
TEST(SafeAccess, IndexesBeyondTheirTablesReadAndWriteNothing) {
  for (const BlockDef* def : BuiltBlocks()) {
    SCOPED_TRACE(def->name);
    tools::BlockBench b(testing::HandlerOf(def->name));
    b.SetStamp(123456);
    b.SetLocalTime(2024, 5, 6, 7, 8, 9);
    for (uint16_t i = 0; i < 32; ++i) b.SetDint(i, 1);
    const std::vector<uint8_t> before = b.Snapshot();
    const std::vector<uint16_t> beyond(30, 0xFFFF);
    for (int run = 0; run < 3; ++run) {
      b.Execute(beyond);
      b.Step(1000);
    }
    EXPECT_EQ(b.Snapshot(), before);
  }
}

// The count word bounds the list: the bench gives exactly that many words,
// so reading one more is a heap overflow; a count of 0 writes nothing.
TEST(SafeAccess, NoParameterWordBeyondTheCount) {
  for (const BlockDef* def : BuiltBlocks()) {
    SCOPED_TRACE(def->name);
    tools::BlockBench b(testing::HandlerOf(def->name));
    b.SetStamp(5000);
    for (uint16_t i = 0; i < 32; ++i) b.SetBool(i, true);
    const std::vector<uint16_t> words = testing::ParamWords(24);
    const std::vector<uint8_t> before = b.Snapshot();
    b.Execute(words, 0);
    EXPECT_EQ(b.Snapshot(), before);
    for (uint16_t count = 1; count <= 24; ++count) {
      b.Execute(words, count);
      b.Step(700);
    }
  }
}

// The check pass lets a call through with as many words as the engine's
// operand table gives a block: the block must find every parameter there.
// Words beyond it point at sentinels that no block may write.
TEST(SafeAccess, EveryParameterLiesWithinTheOperandCount) {
  for (const BlockDef* def : BuiltBlocks()) {
    SCOPED_TRACE(def->name);
    const uint16_t count = BlockOperandCount(def->name);
    ASSERT_GT(count, 0);
    tools::BlockBench b(testing::HandlerOf(def->name));
    b.SetStamp(5000);
    for (uint16_t i = 0; i < 32; ++i) b.SetBool(i, true);
    std::vector<uint16_t> words = testing::ParamWords(count);
    for (uint16_t extra = 0; extra < 4; ++extra) words.push_back(static_cast<uint16_t>(26 + extra));
    const std::vector<uint8_t> before = b.Snapshot();
    for (int run = 0; run < 4; ++run) {
      b.Execute(words);
      b.Step(700);
    }
    const std::vector<uint8_t> after = b.Snapshot();
    // Each of the six tables in the snapshot holds 32 slots of its width.
    size_t offset = 0;
    for (uint32_t width : {1u, 1u, 2u, 4u, 8u, 4u}) {
      for (uint32_t slot = 26; slot < 30; ++slot) {
        for (uint32_t k = 0; k < width; ++k) {
          EXPECT_EQ(after[offset + slot * width + k], before[offset + slot * width + k]) << "slot " << slot;
        }
      }
      offset += 32 * width;
    }
  }
}

// A library block bound as a custom function gets no instance data: it does nothing.
TEST(SafeAccess, NoInstanceDataNoExecution) {
  for (const BlockDef* def : BuiltBlocks()) {
    if (def->instance_bytes == 0) continue;
    SCOPED_TRACE(def->name);
    tools::BlockBench b(testing::HandlerOf(def->name));
    const std::vector<uint8_t> before = b.Snapshot();
    const uint16_t list[] = {24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    for (uint16_t command : {kBlockExecute, kBlockInstanceInit, kBlockHotRestart}) {
      b.handler()(command, b.vmdb(), nullptr, nullptr, command == kBlockExecute ? list + 1 : nullptr);
    }
    EXPECT_EQ(b.Snapshot(), before);
  }
}

}  // namespace
}  // namespace velmora
