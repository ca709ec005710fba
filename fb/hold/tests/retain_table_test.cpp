// The record store read from a memory that may hold anything.
#include <gtest/gtest.h>

#include "hold_test_support.h"

namespace velmora::fb::testing {
namespace {

TEST(RetainTable, WalkStopsWhereTheStoreWouldLeaveTheMemory) {
  struct Case {
    const char* what;
    std::vector<uint16_t> words;  // from M / 2
    size_t records;
  };
  // M = 64: the store is bytes 32 to 63.
  const Case cases[] = {
      {"empty", {0}, 0},
      {"two records, then key 0", {1, 2, 0xAAAA, 2, 0, 0}, 2},
      {"data reaching past M", {1, 2, 0xAAAA, 3, 40}, 1},
      {"record ending exactly at M", {1, 28}, 1},
      {"record one byte past M", {1, 29}, 0},
  };
  // In the third case the second header lies at 38 and its data at 42, which leaves 22 bytes for a
  // size of 40. A size of 28 ends at 32 + 4 + 28 = 64; 29 would end at 65.
  for (const Case& c : cases) {
    VectorMemory memory(64);
    for (size_t i = 0; i < c.words.size(); ++i) memory.PutU16(static_cast<uint32_t>(32 + 2 * i), c.words[i]);
    RetainTable table(memory);
    table.Load();
    EXPECT_EQ(table.count(), c.records) << c.what;
    EXPECT_EQ(memory.faults, 0) << c.what;
  }
}

// A record of size 0 takes only its 4 header bytes, so 32 / 4 = 8 of them fill the store, and the
// repeated key does not stop the walk.
TEST(RetainTable, FullStoreWithoutKeyZeroEndsAtTheMemory) {
  VectorMemory memory(64);
  for (uint32_t a = 32; a < 64; a += 4) {
    memory.PutU16(a, 3);
    memory.PutU16(a + 2, 0);
  }
  RetainTable table(memory);
  table.Load();
  EXPECT_EQ(table.count(), 8u);
  EXPECT_EQ(table.Add(4, 0), nullptr) << "no room left";
  EXPECT_EQ(memory.faults, 0);
}

TEST(RetainTable, AddedRecordIsFoundAndReadBack) {
  VectorMemory memory(128);
  RetainTable table(memory);
  table.Load();
  ASSERT_NE(table.Add(3, 6), nullptr);
  ASSERT_NE(table.Add(4, 2), nullptr);
  EXPECT_EQ(table.Find(4)->data_address, 64u + 4 + 6 + 4);
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Add(0, 2), nullptr);
  // A second table on the same memory knows only what Add wrote there; the zeroed bytes behind the
  // last record end its walk.
  RetainTable again(memory);
  again.Load();
  ASSERT_EQ(again.count(), 2u);
  EXPECT_EQ(again.at(1).key, 4);
}

}  // namespace
}  // namespace velmora::fb::testing
