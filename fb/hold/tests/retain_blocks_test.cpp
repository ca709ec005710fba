// The retain blocks on a memory of their own: where records go, what the
// first cycle loads or stores, the fit rule, formats and refused variables.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/type_code.h"
#include "hold_test_support.h"

namespace velmora::fb::testing {
namespace {

constexpr uint16_t kKey = 1;   // the key variable (16-bit table)
constexpr uint16_t kVar = 2;   // the kept variable
constexpr uint16_t kDone = 3;  // the done output

// Runs RET_RETAINVARIA for a variable of the type under the key; the done output.
bool KeepVariable(tools::BlockBench& bench, uint16_t type_code, uint16_t key) {
  bench.Set<uint16_t>(kTypeUint, kKey, key);
  bench.SetBool(kDone, false);
  bench.Execute({type_code, kKey, kVar, kDone});
  return bench.Bool(kDone) != 0;
}

bool KeepArray(tools::BlockBench& bench, uint16_t type_code, uint16_t key, uint16_t count) {
  bench.Set<uint16_t>(kTypeUint, kKey, key);
  bench.SetBool(kDone, false);
  bench.Execute({type_code, kKey, kVar, count, kDone});
  return bench.Bool(kDone) != 0;
}

TEST(RetainBlocks, EmptyStoreGetsItsFirstRecordAtHalfTheMemory) {
  HoldFixture f(256);
  f.library.WarmStart(1);
  f.library.FirstCycle(1);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  ASSERT_EQ(f.library.table().count(), 1u);
  EXPECT_EQ(f.library.table().at(0).data_address, 128u + 4);
  EXPECT_EQ(f.memory.U16(128), 7);
  EXPECT_EQ(f.memory.U16(130), 2);
  EXPECT_EQ(f.library.load_state(), kTableLoaded);

  // A second key goes directly behind the first one's data.
  f.varia.Set<int32_t>(kTypeDint, kVar, 0);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeDint, 9));
  ASSERT_EQ(f.library.table().count(), 2u);
  EXPECT_EQ(f.memory.U16(134), 9);
  EXPECT_EQ(f.memory.U16(136), 4);
  EXPECT_EQ(f.library.table().at(1).data_address, 138u);
  EXPECT_EQ(f.memory.faults, 0);
}

// A record of size s at store end E fits only when s + 4 < M - E.
TEST(RetainBlocks, RecordFitsOnlyBelowTheEndOfTheMemory) {
  struct Case {
    uint16_t count;
    bool fits;
  };
  for (const Case c : {Case{27, true}, Case{28, false}, Case{1000, false}}) {
    HoldFixture f(64, tools::BlockBenchLayout{.slots = 1200});
    EXPECT_EQ(KeepArray(f.array, kTypeUsint, 5, c.count), c.fits) << c.count;
    EXPECT_EQ(f.library.table().count(), c.fits ? 1u : 0u);
    if (!c.fits) {
      EXPECT_EQ(f.memory.writes, 0) << "a refused record writes nothing";
    }
  }
}

TEST(RetainBlocks, FirstCycleLoadsOrOverwritesAsTheStartModeSays) {
  HoldFixture f(256);
  // Stored: key 7, INT 0x1234.
  f.memory.PutU16(128, 7);
  f.memory.PutU16(130, 2);
  f.memory.PutU16(132, 0x1234);

  f.library.WarmStart(1);
  f.library.FirstCycle(1);
  f.varia.Set<int16_t>(kTypeInt, kVar, 99);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  EXPECT_EQ(f.varia.Get<uint16_t>(kTypeInt, kVar), 0x1234) << "warm: the stored value is loaded";

  // Later cycles store every change.
  f.library.FirstCycle(0);
  f.varia.Set<int16_t>(kTypeInt, kVar, 0x55);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  EXPECT_EQ(f.memory.U16(132), 0x55);

  // A start without retained values writes the initial value in its first cycle.
  f.library.WarmStart(0);
  f.library.FirstCycle(1);
  f.varia.Set<int16_t>(kTypeInt, kVar, 3);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  EXPECT_EQ(f.memory.U16(132), 3);
  EXPECT_EQ(f.varia.Get<int16_t>(kTypeInt, kVar), 3);
}

TEST(RetainBlocks, RecordKeepsTheSizeItWasMadeWith) {
  HoldFixture f(256);
  f.library.WarmStart(0);
  f.library.FirstCycle(1);
  f.varia.Set<int16_t>(kTypeInt, kVar, 0x0102);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));

  // The same key on a DINT: only its first 2 bytes are loaded and stored.
  f.library.WarmStart(1);
  f.varia.Set<uint32_t>(kTypeDint, kVar, 0xAABBCCDD);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeDint, 7));
  EXPECT_EQ(f.varia.Get<uint32_t>(kTypeDint, kVar), 0xAABB0102u);
  f.library.FirstCycle(0);
  f.varia.Set<uint32_t>(kTypeDint, kVar, 0x11223344);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeDint, 7));
  EXPECT_EQ(f.memory.U16(132), 0x3344);
  EXPECT_EQ(f.memory.U16(134), 0) << "nothing is written past the record";
  EXPECT_EQ(f.library.table().at(0).size, 2);
}

TEST(RetainBlocks, RefusedVariablesGiveDoneZero) {
  HoldFixture f(256);
  EXPECT_FALSE(KeepVariable(f.varia, kTypeInt, 0)) << "key 0";
  EXPECT_FALSE(KeepVariable(f.varia, kTypeString, 7)) << "a STRING needs an existing record";
  EXPECT_FALSE(KeepVariable(f.varia, 99, 7)) << "a type the blocks do not serve";
  EXPECT_EQ(f.library.table().count(), 0u);
  EXPECT_EQ(f.memory.writes, 0);
}

TEST(RetainBlocks, LockedVariableIsNeitherLoadedNorStoredAndDoneIsStillWritten) {
  HoldFixture f(256);
  f.memory.PutU16(128, 7);
  f.memory.PutU16(130, 2);
  f.memory.PutU16(132, 0x1234);
  f.library.WarmStart(1);
  f.library.FirstCycle(1);
  f.varia.Set<int16_t>(kTypeInt, kVar, 5);
  f.varia.Lock(kVar, kLock16Bit);
  f.varia.Lock(kDone, kLock8Bit);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  EXPECT_EQ(f.varia.Get<int16_t>(kTypeInt, kVar), 5);
  f.library.FirstCycle(0);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  EXPECT_EQ(f.memory.U16(132), 0x1234);
}

TEST(RetainBlocks, StringLoadedFromDamagedBytesKeepsItsMaximumAndTerminator) {
  HoldFixture f(512, tools::BlockBenchLayout{.string_length = 10});
  // A record of 13 bytes whose STRING claims a maximum of 200 and a length of 250.
  f.memory.PutU16(256, 7);
  f.memory.PutU16(258, 13);
  f.memory.bytes[260] = 200;
  f.memory.bytes[261] = 250;
  std::memset(f.memory.bytes.data() + 262, 'x', 11);
  f.library.WarmStart(1);
  f.library.FirstCycle(1);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeString, 7));
  EXPECT_EQ(f.varia.Text(kVar), std::string(10, 'x'));
}

TEST(RetainBlocks, ArrayOfMoreThan65535BytesIsRefused) {
  HoldFixture f(1u << 20, tools::BlockBenchLayout{.raw_bytes = 90000});
  f.array.SetDint(kVar, 0);  // the array lies at the raw area's start
  EXPECT_FALSE(KeepArray(f.array, kTypeLreal, 7, 10000)) << "80000 bytes do not fit a record";
  EXPECT_EQ(f.library.table().count(), 0u);
  EXPECT_TRUE(KeepArray(f.array, kTypeLreal, 7, 8000));
  EXPECT_EQ(f.library.table().at(0).size, 64000);
}

TEST(RetainBlocks, FormatRunsOnceOnARisingEdgeSharedByAllInstances) {
  HoldFixture f(256);
  tools::BlockBench second(FormatHandler);
  ASSERT_TRUE(KeepVariable(f.varia, kTypeInt, 7));
  f.format.SetBool(1, true);
  f.format.Execute({1});
  EXPECT_EQ(f.memory.U16(128), 0);
  EXPECT_EQ(f.library.table().count(), 0u);
  EXPECT_EQ(f.library.load_state(), kTableFormatted);

  f.memory.PutU16(128, 0xBEEF);
  f.format.Execute({1});
  second.SetBool(1, true);
  second.Execute({1});
  EXPECT_EQ(f.memory.U16(128), 0xBEEF) << "the enable stayed 1: no second format";

  f.format.SetBool(1, false);
  f.format.Execute({1});
  second.Execute({1});
  EXPECT_EQ(f.memory.U16(128), 0) << "the other instance sees the library's edge";
}

}  // namespace
}  // namespace velmora::fb::testing
