/*
 * Calls standard functions by number on a test VMDB and checks the rules of dispatch that hold
 * whatever the function computes. Operands are put into the typed tables with Set, the call goes
 * through t.Call or straight to CallStandardFunction, and the outcome is the return value, the
 * result operand and the error queue. DrainErrors empties that queue, so a later check in the same
 * test sees only what was posted since.
 */
#include <gtest/gtest.h>

#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "std_test_vmdb.h"
#include "vm/std_function_table.h"

namespace velmora {
namespace {

using testing::TestVmdb;

// The position starts at 0xFFFFFFFF, so a check for position 0 cannot pass on an empty queue.
struct Posted {
  int count = 0;
  uint16_t code = 0, argument = 0;
  uint32_t position = 0xFFFFFFFF;
};

// Pops until the queue is empty but keeps the details of the first entry only. With two errors
// waiting, the first pop sets count to 1 and the second merely raises it to 2.
Posted DrainErrors(Vmdb* vmdb) {
  Posted p;
  uint16_t code, argument;
  uint32_t position;
  while (PopEngineError(vmdb, &code, &argument, &position) != 0) {
    if (p.count++ == 0) p = {1, code, argument, position};
  }
  return p;
}

// Numbers without a function, the numbers reserved to always fail, and
// numbers past the table: each fails and posts error 17 with its number.
TEST(StdDispatch, MissingAndRefusedNumbersPostError17WithTheNumber) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // The list mixes numbers whose table entry is null with numbers that lead to StdRefuse; a caller
  // must not be able to tell them apart.
  for (uint16_t number : {0, 37, 38, 39, 50, 59, 64, 69, 221, 222, 65535, 16, 17, 18, 19, 127, 131, 199}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(t.Call(number, {1, 2, 3}), 0);
    const Posted p = DrainErrors(t.vmdb);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.code, kVmErrorStandardFunction);
    EXPECT_EQ(p.argument, number);
    EXPECT_EQ(p.position, 0u);
  }
}

TEST(StdDispatch, ReservedNumbersShareTheRefusingHandler) {
  for (uint16_t number : {16, 17, 18, 19, 127, 128, 129, 130, 131, 199}) {
    EXPECT_EQ(StdFunctionAt(number), &StdRefuse) << number;
  }
  for (uint16_t number : {0, 37, 39, 50, 55, 59, 64, 69, 221, 222}) EXPECT_EQ(StdFunctionAt(number), nullptr) << number;
}

TEST(StdDispatch, HaltIfTrueFailsWithoutAnErrorAndFalseGivesFalse) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // 7 is neither 0 nor 1, so an untouched result differs from a written FALSE or TRUE.
  t.Set<uint8_t>(kTypeBool, 1, 7);  // result
  t.Set<uint8_t>(kTypeBool, 2, 1);  // stop
  EXPECT_EQ(t.Call(135, {1, 2}), 0);
  EXPECT_EQ(DrainErrors(t.vmdb).count, 0);
  EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 1)), 7) << "a halting call writes no result";

  t.Set<uint8_t>(kTypeBool, 2, 0);
  EXPECT_EQ(t.Call(135, {1, 2}), 1);
  EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 1)), 0);
  EXPECT_EQ(DrainErrors(t.vmdb).count, 0);
}

// The count word is not compared with the operands the function reads.
TEST(StdDispatch, CountWordIsNotChecked) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<int32_t>(kTypeDint, 2, -4);
  t.Set<int32_t>(kTypeDint, 3, 9);
  for (uint16_t count : {0, 1, 3, 200}) {
    const uint16_t words[] = {22, count, 1, 2, 3};
    // Clearing the result makes each pass prove its own write: max(-4, 9) has to put 9 back for
    // every count word.
    t.Set<int32_t>(kTypeDint, 1, 0);
    EXPECT_EQ(CallStandardFunction(t.vmdb, words), 1);
    EXPECT_EQ((t.Get<int32_t>(kTypeDint, 1)), 9);
  }
  EXPECT_EQ(DrainErrors(t.vmdb).count, 0);
}

TEST(StdDispatch, DispatcherIndexResolvesToTheDispatcher) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  const FunctionIndex index = StdDispatcherIndex();
  EXPECT_NE(index, 0u);
  EXPECT_EQ(index, StdDispatcherIndex());
  EXPECT_EQ(FunctionAs<uint8_t (*)(Vmdb*, const uint16_t*)>(t.vmdb, index), &CallStandardFunction);
}

// An operand index beyond its table reads 0 and takes no write.
TEST(StdDispatch, OperandsOutsideTheirTableReadZeroAndAreNotWritten) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<int32_t>(kTypeDint, 2, 5);
  EXPECT_EQ(t.Call(22, {1, 2, 60000}), 1);  // max(5, 0)
  EXPECT_EQ((t.Get<int32_t>(kTypeDint, 1)), 5);
  // Here the result index is the one out of range; the call still reports success.
  EXPECT_EQ(t.Call(22, {60000, 2, 2}), 1);
}

}  // namespace
}  // namespace velmora
