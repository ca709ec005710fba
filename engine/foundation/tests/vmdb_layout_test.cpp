#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/vmdb.h"

namespace velmora {
namespace {

struct Directory {
  VmdbTable tables[kVmdbTableCount]{};
};

TEST(VmdbLayout, EmptyDirectoryIsJustTheDirectory) {
  Directory dir;
  EXPECT_EQ(ComputeVmdbSize(dir.tables), 640u);

  Vmdb* vmdb = AllocateVmdb(640);
  ASSERT_NE(vmdb, nullptr);
  ASSERT_TRUE(AssignVmdbAddresses(vmdb, 640));
  for (const VmdbTable& t : vmdb->tables) EXPECT_EQ(t.address, 640u);
  // Empty tables have an address but no storage.
  EXPECT_EQ(VmdbTableData(vmdb, kTableStatus), nullptr);
  FreeVmdb(vmdb);
}

TEST(VmdbLayout, TablesArePaddedToEightBytesAndLaidOutInOrder) {
  Directory dir;
  dir.tables[kTableStatus] = {0, 0, 248, 0, 0, 1};
  dir.tables[kTableErrorQueue] = {0, 128, 1, 0, 0, 0};
  dir.tables[kTableBlockClasses] = {0, 0, 36, 0, 0, 3};  // 108 bytes, padded to 112
  dir.tables[kTableStringArea] = {0, 13, 1, 0, 0, 0};    // 13 -> 16
  EXPECT_EQ(VmdbTableSpan(dir.tables[kTableErrorQueue]), 128u);
  EXPECT_EQ(VmdbTableSpan(dir.tables[kTableBlockClasses]), 112u);

  const uint32_t size = ComputeVmdbSize(dir.tables);
  EXPECT_EQ(size, 640u + 248 + 128 + 112 + 16);

  Vmdb* vmdb = AllocateVmdb(size);
  ASSERT_NE(vmdb, nullptr);
  std::memcpy(vmdb, dir.tables, sizeof dir.tables);
  ASSERT_TRUE(AssignVmdbAddresses(vmdb, size));
  EXPECT_EQ(vmdb->tables[kTableStatus].address, 640u);
  EXPECT_EQ(vmdb->tables[kTableErrorQueue].address, 640u + 248);
  EXPECT_EQ(vmdb->tables[kTableSystemProgram].address, 640u + 248 + 128);
  EXPECT_EQ(vmdb->tables[kTableBlockClasses].address, 640u + 248 + 128);
  EXPECT_EQ(vmdb->tables[kTableStringArea].address, 640u + 248 + 128 + 112);
  // The last table carries the block size: one past the end, never dereferenced.
  EXPECT_EQ(vmdb->tables[kTableIoDrivers].address, size);
  EXPECT_EQ(VmdbTableData(vmdb, kTableIoDrivers), nullptr);

  EXPECT_EQ(reinterpret_cast<uint8_t*>(GetVmdbStatus(vmdb)), reinterpret_cast<uint8_t*>(vmdb) + 640);
  FreeVmdb(vmdb);
}

TEST(VmdbLayout, HeapWordSizesTheAppInfoTable) {
  // Table 3 is 112 bytes plus a positive heap size; a growable or absent heap adds nothing.
  for (auto [heap, expected] : {std::pair{4000, 4112u}, {0, 112u}, {-1, 112u}}) {
    VmdbTable t{0, 112u + (heap > 0 ? static_cast<uint32_t>(heap) : 0u), 1, 0, 0, 0};
    EXPECT_EQ(VmdbTableSpan(t), expected) << heap;
  }
}

TEST(VmdbLayout, OversizeDirectoryIsRefusedNotWrapped) {
  Directory dir;
  // Each table near 4 GiB: a 32-bit sum would wrap to a small block.
  for (int k = 0; k < 3; ++k) dir.tables[k] = {0, 0xFFFFFFF8u, 1, 0, 0, 0};
  EXPECT_EQ(ComputeVmdbSize(dir.tables), 0u);
  dir = {};
  dir.tables[kTable64Bit] = {0, 0, 0xFFFF, 0, 0, 0xFFFF};  // element size x capacity in 64 bits
  dir.tables[kTableStringArea] = {0, 0x7FFFFFF0u, 1, 0, 0, 0};
  EXPECT_EQ(ComputeVmdbSize(dir.tables), 0u);
}

TEST(VmdbLayout, DamagedSavedDirectoryIsNotTrusted) {
  Vmdb* vmdb = AllocateVmdb(1024);
  ASSERT_NE(vmdb, nullptr);
  vmdb->tables[kTableStringArea] = {0, 4096, 1, 0, 0, 0};  // claims more than the block holds
  EXPECT_FALSE(AssignVmdbAddresses(vmdb, 1024));
  EXPECT_EQ(VmdbTableData(vmdb, kTableStringArea), nullptr);
  FreeVmdb(vmdb);
}

}  // namespace
}  // namespace velmora
