/*
 * Checks the integer standard functions by storing DINT arguments, calling by number and reading
 * DINT 1 back. Most expectations sit in one table that a single loop runs through. Functions with
 * a BOOL operand or result and the random numbers have tests of their own, the latter also using
 * ResetRandom15 and NextRandom15 directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "std_test_vmdb.h"
#include "vm/std_math_integer.h"

namespace velmora {
namespace {

using testing::TestVmdb;

// Operands: result 1, then the DINT arguments 2, 3, ... (the selector of 32
// is a BOOL at 8-bit index 2).
struct Case {
  uint16_t number;
  std::vector<int32_t> args;
  int32_t expected;
};

// Rows worth tracing: 24 keeps the sign of the dividend (-7 by 3 gives -1) but answers -1 for a
// divisor of zero or below, so 7 by -3 is -1 and not 1. 25 and 26 pick by a selector counted from
// 0 and give 0 outside their inputs. 79 gives 0 for 0x12A4 because A is no decimal digit, and also
// for 0x80000001, although its digits are all below ten.
const Case kCases[] = {
    {22, {5, 5}, 5},
    {22, {-3, 2}, 2},
    {23, {-1, 1}, -1},
    {23, {7, 7}, 7},
    {21, {0, -3, 10}, 0},
    {21, {0, 7, 10}, 7},
    {21, {0, 12, 10}, 10},
    {21, {10, 5, 0}, 10},  // min > max: min when x < min, else max
    {21, {10, 15, 0}, 0},
    {21, {10, -5, 0}, 10},
    {24, {-7, 3}, -1},
    {24, {7, -3}, -1},
    {24, {7, 0}, -1},
    {24, {7, 3}, 1},
    {24, {INT32_MIN, 7}, -2},
    {25, {2, 10, 11, 12, 13}, 12},
    {25, {4, 10, 11, 12, 13}, 0},
    {25, {-1, 10, 11, 12, 13}, 0},
    {26, {7, 10, 11, 12, 13, 14, 15, 16, 17}, 17},
    {26, {-1, 10, 11, 12, 13, 14, 15, 16, 17}, 0},
    {26, {8, 10, 11, 12, 13, 14, 15, 16, 17}, 0},
    {78, {0}, 0},
    {78, {-5}, 0},
    {78, {1234}, 0x1234},
    {78, {123456789}, 0x23456789},  // only the eight lowest digits
    {78, {INT32_MAX}, 0x47483647},
    {79, {0x1234}, 1234},
    {79, {0x12A4}, 0},
    {79, {static_cast<int32_t>(0x80000001u)}, 0},
    {79, {0x19999999}, 19999999},
    {79, {0x09999999}, 9999999},
    {79, {0}, 0},
};

TEST(StdMathInteger, Table) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Case& c : kCases) {
    // Each row passes the same ten operands, enough for 26 with its result, selector and eight
    // inputs. Shorter functions leave the rest unread.
    std::initializer_list<uint16_t> operands = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (size_t i = 0; i < c.args.size(); ++i) t.Set<int32_t>(kTypeDint, static_cast<uint16_t>(2 + i), c.args[i]);
    // No row expects this pattern, so a function that fails to write its result is noticed.
    t.Set<int32_t>(kTypeDint, 1, 0x5A5A5A5A);
    ASSERT_EQ(t.Call(c.number, operands), 1);
    EXPECT_EQ((t.Get<int32_t>(kTypeDint, 1)), c.expected) << "function " << c.number << ", first argument "
                                                          << c.args[0];
  }
}

TEST(StdMathInteger, SelectAndOddUseTheBoolTable) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<int32_t>(kTypeDint, 3, 30);
  t.Set<int32_t>(kTypeDint, 4, 40);
  // Operands: result DINT 1, g BOOL 2, in0 DINT 3, in1 DINT 4.
  t.Set<uint8_t>(kTypeBool, 2, 0);
  ASSERT_EQ(t.Call(32, {1, 2, 3, 4}), 1);
  EXPECT_EQ((t.Get<int32_t>(kTypeDint, 1)), 30);
  // 0x80 has bit 0 clear, so the selector must be tested for nonzero and not for its lowest bit.
  t.Set<uint8_t>(kTypeBool, 2, 0x80);
  ASSERT_EQ(t.Call(32, {1, 2, 3, 4}), 1);
  EXPECT_EQ((t.Get<int32_t>(kTypeDint, 1)), 40);

  // -3 is included because a & 1 gives 1 for it, whereas the remainder -3 % 2 would be -1.
  for (int32_t a : {-3, 4, 7}) {
    t.Set<int32_t>(kTypeDint, 2, a);
    ASSERT_EQ(t.Call(36, {5, 2}), 1);
    EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 5)), a & 1) << a;
  }
}

TEST(StdMathInteger, RandomStaysInRangeAndRepeatsAfterARestart) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  auto draw = [&](int32_t n) {
    t.Set<int32_t>(kTypeDint, 2, n);
    EXPECT_EQ(t.Call(29, {1, 2}), 1);
    return t.Get<int32_t>(kTypeDint, 1);
  };
  EXPECT_EQ(draw(0), 0);
  std::set<int32_t> seen;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(draw(1), 0);
    // A negative limit counts by its magnitude: -10 draws from 0 to 9, just as 10 would.
    const int32_t r = draw(-10);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 10);
    seen.insert(draw(100000));
  }
  // Repeats among the 200 draws are allowed, so the bound asks for variety and not for distinct
  // numbers.
  EXPECT_GT(seen.size(), 150u);
  EXPECT_LE(*seen.rbegin(), 32767) << "15-bit numbers";

  // The generator functions take no VMDB, so the sequence is restarted by this call and not by
  // building a new TestVmdb.
  ResetRandom15();
  std::vector<uint16_t> first;
  for (int i = 0; i < 5; ++i) first.push_back(NextRandom15());
  ResetRandom15();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NextRandom15(), first[i]);
}

}  // namespace
}  // namespace velmora
