/*
 * Checks the REAL and LREAL standard functions, mainly through a parameterized table in which each
 * row names a function, its arguments, the angle unit and the expected value. The fixture run
 * stores the arguments in the 32-bit or 64-bit table, calls by number and compares exactly or
 * within a tolerance. Separate tests cover NaN, the degree switch, scaling and integer powers. The
 * power shortcut is compared with a plain loop kept here as its reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "concat.h"
#include "std_test_vmdb.h"
#include "vm/std_math_real.h"

namespace velmora {
namespace {

using testing::TestVmdb;

constexpr double kPi = 3.14159265358979323846;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Operands: result 1, x 2, y 3 (REAL in the 32-bit table, LREAL in the 64-bit one).
struct Case {
  uint16_t number;
  bool lreal;
  // Sets kStatusDegrees before the call, so angles are taken or returned in degrees.
  bool degrees;
  // Both are stored for every row; a function of one argument leaves y unread.
  double x, y;
  // Written as a double, then narrowed to float for REAL rows before the comparison.
  double expected;
  double tolerance;  // 0: exactly
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row with it instead of
// raw bytes, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "function " << c.number << " (" << c.x << ", " << c.y << ")" << (c.degrees ? " in degrees" : "");
}

// Arguments outside a function's domain give a fixed substitute instead of NaN: the root of -4 is
// 0, a logarithm of 0 is -1.0E37 as REAL or -1.0E307 as LREAL, and the arc sine of 1.5 is 0. The
// remainder keeps the dividend's sign (-7.5 by 2 is -1.5) and gives -1 when the divisor is zero or
// negative.
const Case kCases[] = {
    {1, false, false, -3.5, 0, 3.5, 0},
    {116, true, false, -3.5, 0, 3.5, 0},
    {9, false, false, -4.0, 0, 0, 0},
    {9, false, false, 0.0, 0, 0, 0},
    {9, false, false, 16.0, 0, 4.0, 0},
    {115, true, false, -1.0, 0, 0, 0},
    {7, false, false, 100.0, 0, 2.0, 1e-6},
    {7, false, false, 0.0, 0, -1.0E37, 0},
    {204, true, false, -2.0, 0, -1.0E307, 0},
    {200, false, false, 0.0, 0, -1.0E37, 0},
    {200, false, false, -1.0, 0, -1.0E37, 0},
    {202, true, false, 0.0, 0, -1.0E307, 0},
    {202, true, false, std::exp(2.0), 0, 2.0, 1e-12},
    {201, false, false, 0.0, 0, 1.0, 0},
    {201, false, false, 100.0, 0, kInf, 0},  // beyond REAL: narrowed to infinity
    {203, true, false, 1.0, 0, std::exp(1.0), 0},
    {11, false, false, -2.7, 0, -2.0, 0},
    {11, false, false, 2.7, 0, 2.0, 0},
    {117, true, false, -2.7, 0, -2.0, 0},
    {12, false, false, 0.0, 0.0, 0.0, 0},  // not 1
    {12, false, false, 2.0, 10.0, 1024.0, 0},
    {114, true, false, 0.0, 0.0, 0.0, 0},
    {114, true, false, 9.0, 0.5, 3.0, 0},
    {132, false, false, 7.5, 2.0, 1.5, 0},
    {132, false, false, -7.5, 2.0, -1.5, 0},
    {132, false, false, 7.5, 0.0, -1.0, 0},
    {132, false, false, 7.5, -2.0, -1.0, 0},
    {133, true, false, -7.5, 2.0, -1.5, 0},
    {133, true, false, 7.5, 0.0, -1.0, 0},
    {3, false, false, 1.5, 0, 0, 0},
    {110, true, false, -1.5, 0, 0, 0},
    {2, false, false, -1.0, 0, kPi, 1e-6},
    {2, false, true, -1.0, 0, 180.0, 1e-4},
    {109, true, true, 0.0, 0, 90.0, 1e-9},
    {92, false, false, 0.0, 0.0, 0, 0},
    {92, false, false, 1.0, 0.0, kPi / 2, 1e-6},  // y first
    {92, false, false, 0.0, -1.0, kPi, 1e-6},
    {112, true, true, 1.0, 1.0, 45.0, 1e-9},
    {5, false, true, 60.0, 0, 0.5, 1e-6},
    {8, false, true, 30.0, 0, 0.5, 1e-6},
    {4, false, true, 1.0, 0, 45.0, 1e-5},
    {111, true, false, 1.0, 0, kPi / 4, 1e-12},
    {106, true, true, 180.0, 0, -1.0, 1e-12},
    {107, true, false, kPi / 2, 0, 1.0, 1e-12},
    {10, false, true, 45.0, 0, 1.0, 1e-6},
    {10, false, false, 0.0, 0, 0.0, 0},
    // The cosine of the double nearest pi/2 (about 6.1E-17) is far above the
    // substitute threshold: the platform's large tangent comes back.
    {108, true, false, kPi / 2, 0, std::tan(kPi / 2), 0},
};

class StdMathReal : public ::testing::TestWithParam<Case> {};

TEST_P(StdMathReal, GivesTheExpectedResult) {
  const Case& c = GetParam();
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  if (c.degrees) t.status()->flags |= kStatusDegrees;
  double result;
  if (c.lreal) {
    t.Set<double>(kTypeLreal, 2, c.x);
    t.Set<double>(kTypeLreal, 3, c.y);
    ASSERT_EQ(t.Call(c.number, {1, 2, 3}), 1);
    result = t.Get<double>(kTypeLreal, 1);
  } else {
    t.Set<float>(kTypeReal, 2, static_cast<float>(c.x));
    t.Set<float>(kTypeReal, 3, static_cast<float>(c.y));
    ASSERT_EQ(t.Call(c.number, {1, 2, 3}), 1);
    result = t.Get<float>(kTypeReal, 1);
  }
  // Narrowing the expectation the same way as the stored result allows exact comparison: -1.0E37
  // has no exact float form, so the double would not equal the REAL that comes back.
  const double expected = c.lreal ? c.expected : static_cast<float>(c.expected);
  // Exact rows also cover infinity, which has no usable difference: infinity minus infinity is
  // NaN.
  if (c.tolerance == 0) {
    EXPECT_EQ(result, expected);
  } else {
    EXPECT_NEAR(result, expected, c.tolerance);
  }
}

// Several rows share a function number, so the row index is added to keep test names unique; the
// first row becomes n1_0.
INSTANTIATE_TEST_SUITE_P(Table, StdMathReal, ::testing::ValuesIn(kCases), [](const auto& info) {
  return testing_support::Concat("n", std::to_string(info.param.number), "_", std::to_string(info.index));
});

TEST(StdMathRealEdges, AbsoluteValueFlipsTheSignOfNan) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<float>(kTypeReal, 2, std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(t.Call(1, {1, 2}), 1);
  const float result = t.Get<float>(kTypeReal, 1);
  // NaN compares unequal even to itself, so the result is examined through isnan and signbit.
  EXPECT_TRUE(std::isnan(result));
  EXPECT_TRUE(std::signbit(result));
}

TEST(StdMathRealEdges, DegreeModeReturnsThePreviousState) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<uint8_t>(kTypeBool, 2, 1);
  ASSERT_EQ(t.Call(91, {1, 2}), 1);
  EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 1)), 0);
  // The same call with the same operand now gives 1, because the answer is the state before the
  // call and the first call switched degrees on.
  ASSERT_EQ(t.Call(91, {1, 2}), 1);
  EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 1)), 1);
  EXPECT_NE(t.status()->flags & kStatusDegrees, 0);
  t.Set<uint8_t>(kTypeBool, 2, 0);
  ASSERT_EQ(t.Call(91, {1, 2}), 1);
  EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 1)), 1);
  EXPECT_EQ(t.status()->flags & kStatusDegrees, 0);
}

// Operands: result 1, x 2, x1 3, x2 4, y1 5, y2 6.
TEST(StdMathRealEdges, ScaleHoldsAtTheEndsAndPassesXForAnEmptyRange) {
  struct Row {
    float x, x1, x2, y1, y2, expected;
  };
  // Traced: 5 in 0..10 mapped to 0..100 gives 50, while -1 and 11 are held at 0 and 100. A range
  // with x1 equal to or above x2 counts as empty and returns x, here 5. The target range may fall:
  // 2 in 0..4 mapped to 10..-10 is 10 - 20 * 2 / 4 = 0.
  const Row rows[] = {
      {5, 0, 10, 0, 100, 50}, {-1, 0, 10, 0, 100, 0}, {11, 0, 10, 0, 100, 100},
      {5, 3, 3, 0, 100, 5},   {5, 10, 0, 0, 100, 5},  {2, 0, 4, 10, -10, 0},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    const float values[] = {r.x, r.x1, r.x2, r.y1, r.y2};
    for (uint16_t i = 0; i < 5; ++i) t.Set<float>(kTypeReal, static_cast<uint16_t>(2 + i), values[i]);
    ASSERT_EQ(t.Call(157, {1, 2, 3, 4, 5, 6}), 1);
    EXPECT_FLOAT_EQ((t.Get<float>(kTypeReal, 1)), r.expected) << r.x << " in [" << r.x1 << ", " << r.x2 << "]";
  }
}

// Operands: result 1, x 2 (REAL), n 3 (DINT).
TEST(StdMathRealEdges, IntegerPowerTable) {
  struct Row {
    float x;
    int32_t n;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Powers are limited to magnitudes near 1.0E307 and 1.0E-307 as doubles, which a REAL cannot
  // hold: 10^400 arrives as infinity and 2^-2000 as 0. The rows with INT32_MAX and INT32_MIN would
  // need some two thousand million steps in a plain loop, and INT32_MIN has no positive
  // counterpart in 32 bits.
  const Row rows[] = {
      {0.0f, 0, 1.0f},      {0.0f, -1, inf},        {2.0f, 10, 1024.0f}, {10.0f, -3, 0.001f},
      {10.0f, 400, inf},    {2.0f, -2000, 0.0f},    {1.0f, INT32_MAX, 1.0f},
      {-1.0f, INT32_MAX, -1.0f}, {-1.0f, INT32_MAX - 1, 1.0f}, {-1.0f, INT32_MIN, 1.0f},
      {0.5f, INT32_MAX, 0.0f}, {0.5f, INT32_MIN, inf}, {0.0f, INT32_MAX, 0.0f},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    t.Set<float>(kTypeReal, 2, r.x);
    t.Set<int32_t>(kTypeDint, 3, r.n);
    ASSERT_EQ(t.Call(6, {1, 2, 3}), 1);
    EXPECT_EQ((t.Get<float>(kTypeReal, 1)), r.expected) << r.x << " ^ " << r.n;
  }
}

// The loop as written, step by step: the reference for the shortcut that
// ends it early once the magnitude has settled.
double PowerStepByStep(double x, int32_t n) {
  double u = 1.0;
  if (n > 0) {
    for (int32_t i = 0; i < n; ++i) {
      // Written as a negated range test so that NaN, for which both comparisons are false, also
      // ends the loop.
      if (!(u > -1.0E307 && u < 1.0E307)) break;
      u *= x;
    }
    if (u > 1.0E307) u = 1.0E307;
    if (u < -1.0E307) u = -1.0E307;
  } else if (n < 0) {
    if (x == 0.0) return 1.0E307;
    // The count is negated in 64 bits, since -INT32_MIN overflows an int32_t.
    for (int64_t i = 0; i < -int64_t{n}; ++i) {
      if (u >= -1.0E-307 && u <= 1.0E-307) break;
      u /= x;
    }
    // Only nonzero values are lifted to the limit. 1 divided by infinity is exactly 0 and stays 0.
    if (u > 0.0 && u < 1.0E-307) u = 1.0E-307;
    if (u < 0.0 && u > -1.0E-307) u = -1.0E-307;
  }
  return u;
}

TEST(StdMathRealEdges, IntegerPowerShortcutMatchesTheFullLoopBitForBit) {
  const double xs[] = {1.0, -1.0, 0.0, -0.0, 0.5, -0.5, 0.9, -0.9, 0.99999, 2.0, -2.0, 1.1, 4.9e-324, -4.9e-324, kInf};
  // Neighbouring odd and even exponents expose a shortcut that loses the sign: (-0.5)^1075
  // underflows to -0.0, and one more factor turns it into +0.0.
  const int32_t ns[] = {1, 2, 3, 7, 1000, 1075, 1076, 7001, 7002, 20000, 20001};
  for (double x : xs) {
    for (int32_t n : ns) {
      for (int32_t signed_n : {n, -n}) {
        const double expected = PowerStepByStep(x, signed_n);
        const double got = PowerByRepetition(x, signed_n);
        // The bytes are compared because == treats -0.0 and +0.0 as equal.
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << x << " ^ " << signed_n << ": " << got
                                                                 << " instead of " << expected;
      }
    }
  }
  // NaN is kept out of the byte comparison, as only its being NaN matters and not its bit pattern.
  EXPECT_TRUE(std::isnan(PowerByRepetition(std::nan(""), -5)));
  EXPECT_TRUE(std::isnan(PowerByRepetition(std::nan(""), 5)));
}

}  // namespace
}  // namespace velmora
