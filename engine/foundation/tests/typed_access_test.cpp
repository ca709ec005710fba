/*
 * Checks how a type code and an index become an address inside a VMDB, with the lock state and the
 * size as optional outputs. Each test builds its own TestVmdb and compares the lookup with an
 * address worked out from the table base. Scalars resolve through the typed tables and STRINGs
 * through a pointer slot to their storage. Arrays follow the same tables unless the VMDB has a raw
 * area, in which case an offset kept in the 32-bit table leads into that area.
 */
#include "foundation/typed_access.h"

#include <gtest/gtest.h>

#include "foundation/type_code.h"
#include "vmdb_fixture.h"

namespace velmora {
namespace {

struct GroupCase {
  uint16_t type;
  int table;
  uint16_t width;
  uint8_t lock_bit;
};

// Types that share a table also share its width and lock bit. TIME is as wide as DINT but has a
// table and a lock bit of its own.
constexpr GroupCase kGroups[] = {
    {kTypeBool, kTable8Bit, 1, kLock8Bit},    {kTypeSint, kTable8Bit, 1, kLock8Bit},
    {kTypeUsint, kTable8Bit, 1, kLock8Bit},   {kTypeInt, kTable16Bit, 2, kLock16Bit},
    {kTypeUint, kTable16Bit, 2, kLock16Bit},  {kTypeDint, kTable32Bit, 4, kLock32Bit},
    {kTypeReal, kTable32Bit, 4, kLock32Bit},  {kTypeUdint, kTable32Bit, 4, kLock32Bit},
    {kTypeLint, kTable64Bit, 8, kLock64Bit},  {kTypeLreal, kTable64Bit, 8, kLock64Bit},
    {kTypeUlint, kTable64Bit, 8, kLock64Bit}, {kTypeTime, kTableTime, 4, kLockTime},
};

TEST(TypedAccess, EachTypeCodeReachesItsTableSizeAndOwnLockBit) {
  TestVmdb db;
  ASSERT_NE(db.get(), nullptr);
  for (const GroupCase& c : kGroups) {
    SCOPED_TRACE(c.type);
    // 9 is neither of the possible answers, so an output left unwritten is noticed.
    uint8_t lock = 9;
    uint16_t size = 0;
    db.Lock(3) = c.lock_bit;
    // The index is scaled by the width: variable 3 of a 4-byte table starts 12 bytes in. The lock
    // output is reduced to 0 or 1, whatever the position of the bit.
    EXPECT_EQ(VarAddress(db.get(), c.type, 3, &lock, &size), db.At<uint8_t>(c.table, 0) + 3 * c.width);
    EXPECT_EQ(size, c.width);
    EXPECT_EQ(lock, 1);
    // Every other bit of the shared byte belongs to other groups.
    db.Lock(3) = static_cast<uint8_t>(~c.lock_bit);
    VarAddress(db.get(), c.type, 3, &lock, nullptr);
    EXPECT_EQ(lock, 0);
  }
}

TEST(TypedAccess, StringIsItsStorageNotThePointerSlot) {
  TestVmdb db({.string_max = {10, 80}});
  uint8_t lock = 0;
  uint16_t size = 0;
  db.Lock(2) = kLockString;
  EXPECT_EQ(VarAddress(db.get(), kTypeString, 2, &lock, &size), db.Str(2));
  // The maximum of 80 plus the 3 bytes a StringValue needs beside its characters. STRING indexes
  // start at 1, so index 2 takes the second maximum.
  EXPECT_EQ(size, 83);
  EXPECT_EQ(lock, 1);
  EXPECT_EQ(StringValueAt(db.get(), 2), db.Str(2));
}

TEST(TypedAccess, SharedTablesAndSharedLockBytes) {
  TestVmdb db;
  EXPECT_EQ(VarAddress(db.get(), kTypeInt, 5), VarAddress(db.get(), kTypeUint, 5));
  EXPECT_NE(VarAddress(db.get(), kTypeDint, 3), VarAddress(db.get(), kTypeBool, 3));
  db.Lock(3) = kLock32Bit;
  // Each variable starts at the opposite of its expected result, so a call that writes nothing
  // fails the test.
  uint8_t as_dint = 0, as_int = 1, as_bool = 1;
  VarAddress(db.get(), kTypeDint, 3, &as_dint);
  VarAddress(db.get(), kTypeInt, 3, &as_int);
  VarAddress(db.get(), kTypeBool, 3, &as_bool);
  EXPECT_EQ(as_dint, 1);
  EXPECT_EQ(as_int, 0);
  EXPECT_EQ(as_bool, 0);
}

TEST(TypedAccess, WhatCannotBePlacedIsNullAndLeavesTheOutputsAlone) {
  // Four entries make 0 to 3 valid. One STRING gives two pointer slots, since slot 0 is not used,
  // and so index 2 is the first one past the end.
  TestVmdb db({.count8 = 4, .count16 = 4, .count32 = 4, .count64 = 4, .count_time = 4, .string_max = {5}});
  struct {
    uint16_t type;
    uint16_t index;
  } cases[] = {
      {0, 1}, {6, 1}, {9, 1}, {18, 1}, {0x82, 1}, {kTypeComplex, 1}, {0xFFFF, 1},
      // At the capacity of each table.
      {kTypeBool, 4}, {kTypeInt, 4}, {kTypeDint, 4}, {kTypeLreal, 4}, {kTypeTime, 4}, {kTypeString, 2},
      {kTypeDint, 0xFFFF},
      // STRING index 0 names no StringValue.
      {kTypeString, 0},
  };
  for (const auto& c : cases) {
    uint8_t lock = 7;
    uint16_t size = 7;
    EXPECT_EQ(VarAddress(db.get(), c.type, c.index, &lock, &size), nullptr) << c.type << " " << c.index;
    EXPECT_EQ(lock, 7);
    EXPECT_EQ(size, 7);
  }
  // Index 3 is the last valid one, which shows that the refusals at 4 come from the bound and not
  // from an empty table.
  EXPECT_NE(VarAddress(db.get(), kTypeTime, 3), nullptr);
  EXPECT_EQ(VarAddress(nullptr, kTypeDint, 0), nullptr);
}

TEST(TypedAccess, StringSlotsThatLeaveTheBlockAreRefused) {
  TestVmdb db({.string_max = {20}});
  // A slot holds an offset from the start of the block, so the block size is the first offset
  // outside it.
  const uint32_t size = VmdbSize(db.get());
  db.StringSlot(1) = size - 2;  // the header itself would run past the end
  EXPECT_EQ(StringValueAt(db.get(), 1), nullptr);
  // A header inside the block whose characters would run past its end.
  db.StringSlot(1) = size - 8;
  *static_cast<uint8_t*>(FromEngine(db.get(), size - 8)) = 200;
  EXPECT_EQ(VarAddress(db.get(), kTypeString, 1), nullptr);
  *static_cast<uint8_t*>(FromEngine(db.get(), size - 8)) = 5;
  // A maximum of 5 needs 5 + 3 = 8 bytes and ends exactly at the end of the block, which is still
  // inside.
  EXPECT_NE(VarAddress(db.get(), kTypeString, 1), nullptr);
}

TEST(TypedAccess, ArraysWithoutARawAreaUseTheTypedTables) {
  TestVmdb db({.string_max = {4, 4}});
  Vmdb* v = db.get();
  EXPECT_FALSE(VmdbHasRawArea(v));
  for (const GroupCase& c : kGroups) EXPECT_EQ(ArrayAddress(v, c.type, 2), VarAddress(v, c.type, 2)) << c.type;
  EXPECT_EQ(ArrayAddress(v, kTypeString, 2), db.Str(2));
  EXPECT_EQ(ArrayAddress(v, 99, 2), nullptr);
  EXPECT_EQ(ByteArrayAddress(v, 2), db.At<uint8_t>(kTable8Bit, 2));
  EXPECT_EQ(WordArrayAddress(v, 2), db.At<uint8_t>(kTable16Bit, 0) + 4);
  EXPECT_EQ(DwordArrayAddress(v, 2), db.At<uint8_t>(kTable32Bit, 0) + 8);
  EXPECT_EQ(TimeArrayAddress(v, 2), db.At<uint8_t>(kTableTime, 0) + 8);
  EXPECT_EQ(LwordArrayAddress(v, 2), db.At<uint8_t>(kTable64Bit, 0) + 16);
  EXPECT_EQ(RawArrayAddress(v, 2), nullptr);
  uint8_t flag = 9;
  // Unlike ArrayAddress, which follows the slot to the storage, this lookup returns the slot
  // itself. The flag tells the caller which kind of address came back: 0 for a slot, 1 for raw
  // data.
  EXPECT_EQ(StringArrayAddress(v, 2, &flag), &db.StringSlot(2));
  EXPECT_EQ(flag, 0);
}

TEST(TypedAccess, ArraysWithARawAreaLiveThereWhateverTheTypeCode) {
  TestVmdb db({.string_max = {4}, .raw_area = 64});
  Vmdb* v = db.get();
  ASSERT_TRUE(VmdbHasRawArea(v));
  db.Set<int32_t>(kTable32Bit, 2, 13);  // an odd offset: elements there are unaligned
  uint8_t* expected = db.Raw() + 13;
  // Code 99, refused without a raw area, is accepted here because the type plays no part in the
  // lookup.
  for (uint16_t type : {uint16_t{kTypeBool}, uint16_t{kTypeLreal}, uint16_t{kTypeString}, uint16_t{99}}) {
    EXPECT_EQ(ArrayAddress(v, type, 2), expected) << type;
  }
  for (auto lookup : {ByteArrayAddress, WordArrayAddress, DwordArrayAddress, TimeArrayAddress, LwordArrayAddress,
                      RawArrayAddress}) {
    EXPECT_EQ(lookup(v, 2), expected);
  }
  uint8_t flag = 0;
  EXPECT_EQ(StringArrayAddress(v, 2, &flag), expected);
  EXPECT_EQ(flag, 1);
  // Scalars keep their tables.
  EXPECT_EQ(VarAddress(v, kTypeDint, 2), db.At<int32_t>(kTable32Bit, 2));

  // Offsets outside the raw area, and an offset index beyond the 32-bit table.
  for (int32_t offset : {-1, 64, 1 << 30, INT32_MIN}) {
    db.Set<int32_t>(kTable32Bit, 2, offset);
    EXPECT_EQ(ArrayAddress(v, kTypeDint, 2), nullptr) << offset;
    EXPECT_EQ(RawArrayAddress(v, 2), nullptr) << offset;
  }
  EXPECT_EQ(ByteArrayAddress(v, 16), nullptr);
}

}  // namespace
}  // namespace velmora
