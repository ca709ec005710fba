/*
 * Checks the numbers the engine stores in place of pointers: offsets into a data block, offsets
 * into an attached code image, function indexes and object numbers. The tests pair the call that
 * makes a number with the one that resolves it, then try values that must resolve to nothing; 0
 * means none in all four schemes. A block belongs to the test that makes it, whereas functions and
 * objects are registered without a block, so the object tests remove what they add.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "foundation/function_table.h"
#include "foundation/object_table.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// A block with a status table, a 32-bit value table and a pointer table.
Vmdb* MakeBlock() {
  VmdbTable dir[kVmdbTableCount]{};
  dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
  dir[kTableAppInfo] = {0, 112, 1, 0, 0, 0};
  dir[kTable32Bit] = {0, 0, 4, 0, 0, 10};
  dir[kTablePointers] = {0, 0, 4, 0, 0, 4};
  const uint32_t size = ComputeVmdbSize(dir);
  Vmdb* vmdb = AllocateVmdb(size);
  if (vmdb == nullptr) return nullptr;
  // The directory must be in the block before this assignment, since AssignVmdbAddresses is given
  // the block and its size but no directory. The caller owns the returned block and releases it
  // with FreeVmdb.
  std::memcpy(vmdb->tables, dir, sizeof dir);
  AssignVmdbAddresses(vmdb, size);
  return vmdb;
}

TEST(EngineAddress, RoundTripsAndRefusesWhatLiesOutside) {
  Vmdb* vmdb = MakeBlock();
  ASSERT_NE(vmdb, nullptr);
  const uint32_t size = VmdbSize(vmdb);
  auto* values = VmdbTableAs<int32_t>(vmdb, kTable32Bit);

  const EngineAddr a = ToEngine(vmdb, &values[3]);
  // Entry 3 lies 3 * 4 = 12 bytes behind the start of its table.
  EXPECT_EQ(a, vmdb->tables[kTable32Bit].address + 12);
  EXPECT_EQ(FromEngine(vmdb, a, 4), &values[3]);
  EXPECT_EQ(EngineAs<int32_t>(vmdb, a), &values[3]);

  EXPECT_EQ(FromEngine(vmdb, 0), nullptr) << "0 is none, never the directory";
  EXPECT_EQ(FromEngine(vmdb, size), nullptr);
  // From size - 4, a range of 8 would end 4 bytes past the block, while a range of 4 ends exactly
  // with it. Further down, 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and seem to lie inside.
  EXPECT_EQ(FromEngine(vmdb, size - 4, 8), nullptr) << "a range must lie wholly inside";
  EXPECT_NE(FromEngine(vmdb, size - 4, 4), nullptr);
  EXPECT_EQ(FromEngine(vmdb, 0xFFFFFFFFu, 4), nullptr) << "no 32-bit wrap";
  EXPECT_EQ(ToEngine(vmdb, nullptr), 0u);
  int outside = 0;
  EXPECT_EQ(ToEngine(vmdb, &outside), 0u);
  EXPECT_EQ(ToEngine(vmdb, reinterpret_cast<uint8_t*>(vmdb) + size), 0u);
  FreeVmdb(vmdb);
}

TEST(EngineAddress, StoredAddressesSurviveACopyToAnotherBlock) {
  // A warm start reloads the saved block at another address.
  Vmdb* first = MakeBlock();
  ASSERT_NE(first, nullptr);
  auto* values = VmdbTableAs<int32_t>(first, kTable32Bit);
  auto* pointers = VmdbTableAs<EngineAddr>(first, kTablePointers);
  values[7] = 4711;
  pointers[1] = ToEngine(first, &values[7]);

  const uint32_t size = VmdbSize(first);
  Vmdb* second = AllocateVmdb(size);
  ASSERT_NE(second, nullptr);
  std::memcpy(second, first, size);
  // The first block is gone before the copy is read, so the stored value has to resolve through
  // the second block alone. An offset does; a raw address would still point into the freed memory.
  FreeVmdb(first);
  ASSERT_TRUE(AssignVmdbAddresses(second, size));

  auto* moved = VmdbTableAs<EngineAddr>(second, kTablePointers);
  auto* target = EngineAs<int32_t>(second, moved[1]);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, 4711);
  EXPECT_EQ(target, VmdbTableAs<int32_t>(second, kTable32Bit) + 7);
  FreeVmdb(second);
}

TEST(EngineAddress, CodeOffsetsResolveAgainstTheAttachedImage) {
  Vmdb* vmdb = MakeBlock();
  ASSERT_NE(vmdb, nullptr);
  EXPECT_EQ(CodeAt(vmdb, 4), nullptr) << "no code attached";

  // CodeAt returns pointers into this array itself, so it must outlive its attachment. With 64
  // bytes, 60 + 4 just fits and 61 + 4 does not.
  alignas(4) static const uint8_t image[64] = {1, 2, 3, 4, 5, 6, 7, 8};
  SetVmdbCode(vmdb, image, sizeof image);
  EXPECT_EQ(GetVmdbAppInfo(vmdb)->code_attached, 1u);
  EXPECT_EQ(CodeAt(vmdb, 4), image + 4);
  EXPECT_EQ(CodeAt(vmdb, 0), nullptr) << "offset 0 is none";
  EXPECT_EQ(CodeAt(vmdb, 60, 4), image + 60);
  EXPECT_EQ(CodeAt(vmdb, 61, 4), nullptr);
  EXPECT_EQ(CodeOffset(vmdb, image + 17), 17u);
  EXPECT_EQ(CodeOffset(vmdb, image + 64), 0u);

  SetVmdbCode(vmdb, nullptr, 0);
  EXPECT_EQ(GetVmdbAppInfo(vmdb)->code_attached, 0u);
  EXPECT_EQ(CodeAt(vmdb, 4), nullptr);
  FreeVmdb(vmdb);
}

TEST(EngineAddress, AllocationLimits) {
  EXPECT_EQ(AllocateVmdb(639), nullptr);
  EXPECT_EQ(AllocateVmdb(0x80000000u), nullptr) << "engine addresses must stay non-negative DINTs";
  FreeVmdb(nullptr);
}

// The two return different values, so a call through an index shows which function it reached.
int One() { return 1; }
int Two() { return 2; }

TEST(FunctionTable, IndexesAreStableNonZeroAndResolveThroughTheBlock) {
  const FunctionIndex one = RegisterFunction(&One);
  const FunctionIndex two = RegisterFunction(&Two);
  EXPECT_NE(one, 0u);
  EXPECT_NE(two, one);
  EXPECT_EQ(RegisterFunction(&One), one) << "registered once";
  EXPECT_EQ(RegisterFunction(static_cast<int (*)()>(nullptr)), 0u);

  Vmdb* vmdb = MakeBlock();
  ASSERT_NE(vmdb, nullptr);
  // The type named here must match the registered function, as calling through a different
  // function type is undefined.
  EXPECT_EQ(FunctionAs<int (*)()>(vmdb, two)(), 2);
  EXPECT_EQ(FunctionAt(vmdb, 0), nullptr);
  EXPECT_EQ(FunctionAt(vmdb, FunctionTable::kCapacity + 5), nullptr);
  FreeVmdb(vmdb);
}

TEST(ObjectTable, NumbersArePositiveAndStaleNumbersDoNotResolve) {
  int thing = 0;
  const int32_t n = ObjectAdd(ObjectKind::File, &thing, 42);
  ASSERT_GT(n, 0);
  void* ptr = nullptr;
  intptr_t value = 0;
  ASSERT_TRUE(ObjectGet(n, ObjectKind::File, &ptr, &value));
  EXPECT_EQ(ptr, &thing);
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(ObjectGet(n, ObjectKind::Socket, nullptr, nullptr)) << "kinds never collide";
  EXPECT_EQ(ObjectKindOf(n), ObjectKind::File);

  ASSERT_TRUE(ObjectRemove(n));
  EXPECT_FALSE(ObjectRemove(n));
  EXPECT_EQ(ObjectPtr(n, ObjectKind::File), nullptr);
  // The slot is reused under a new generation: the old number stays dead.
  const int32_t again = ObjectAdd(ObjectKind::File, &thing);
  EXPECT_NE(again, n);
  EXPECT_EQ(ObjectPtr(n, ObjectKind::File), nullptr);
  EXPECT_EQ(ObjectPtr(again, ObjectKind::File), &thing);
  ObjectRemove(again);

  for (int32_t bad : {0, -1, -5, 1, 4095}) EXPECT_EQ(ObjectKindOf(bad), ObjectKind::None) << bad;
  EXPECT_EQ(ObjectAdd(ObjectKind::None, &thing), 0);
}

TEST(ObjectTable, FullTableRefusesAndRecovers) {
  std::set<int32_t> numbers;
  // Starts from what the table already holds, so the loop fills just the free slots.
  const uint32_t before = ObjectCount();
  for (uint32_t i = before; i < kObjectTableCapacity; ++i) {
    const int32_t n = ObjectAdd(ObjectKind::Other, nullptr, i);
    ASSERT_GT(n, 0);
    numbers.insert(n);
  }
  EXPECT_EQ(ObjectAdd(ObjectKind::Other, nullptr), 0);
  // A number handed out twice would be in the set once, so one object would stay behind and the
  // count below would show it.
  for (int32_t n : numbers) ObjectRemove(n);
  EXPECT_EQ(ObjectCount(), before);
}

}  // namespace
}  // namespace velmora
