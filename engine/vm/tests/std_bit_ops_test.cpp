/*
 * Calls the bit functions by number on a TestVmdb and compares the stored results with expected
 * values: logic, rotations and shifts per width, splitting and joining, and work on single bits
 * and bytes by type. Operands name variables, so a test first writes its inputs, then makes the
 * call and reads the result variable back. Values travel as uint64_t, through unsigned types of
 * the right width or as raw bytes at a variable's address. The rows of a test share one TestVmdb,
 * so inputs are set again for each row and most results get a marker first.
 */
#include <gtest/gtest.h>

#include "std_test_vmdb.h"
#include "vm/std_bit_ops.h"

namespace velmora {
namespace {

using testing::TestVmdb;

// The casts keep the low bits of the value. Widths other than 8, 16 and 32 fall through to the
// 64-bit table.
void SetRaw(TestVmdb& t, int bits, uint16_t index, uint64_t value) {
  switch (bits) {
    case 8: t.Set<uint8_t>(kTypeUsint, index, static_cast<uint8_t>(value)); break;
    case 16: t.Set<uint16_t>(kTypeUint, index, static_cast<uint16_t>(value)); break;
    case 32: t.Set<uint32_t>(kTypeUdint, index, static_cast<uint32_t>(value)); break;
    default: t.Set<uint64_t>(kTypeUlint, index, value); break;
  }
}

// Reading through unsigned types widens with zeros, so a 32-bit 0xF8000000 compares equal to the
// same number in a uint64_t.
uint64_t GetRaw(TestVmdb& t, int bits, uint16_t index) {
  switch (bits) {
    case 8: return t.Get<uint8_t>(kTypeUsint, index);
    case 16: return t.Get<uint16_t>(kTypeUint, index);
    case 32: return t.Get<uint32_t>(kTypeUdint, index);
    default: return t.Get<uint64_t>(kTypeUlint, index);
  }
}

// Operands: result 1, a 2, b or the count 3, all in the table of the width.
struct Case {
  uint16_t number;
  int bits;
  // For shifts and rotations b is the count. For the functions that invert a single value it is 0
  // and has no influence on the expected result.
  uint64_t a, b;
  // Chooses what a right shift puts in at the top: zeros when true, copies of the sign bit when
  // false.
  bool logical_shift;
  uint64_t expected;
};

constexpr uint64_t kTop64 = uint64_t{1} << 63;

// Counts wrap at the width: an 8-bit rotation by 9 is one by 1, and a 16-bit shift by 16 leaves
// the value alone. A right shift of 0x80000000 by 4 gives 0xF8000000, or 0x08000000 with zero
// fill, while 0x40000000 has a clear top bit and gives 0x04000000 without the option too.
const Case kCases[] = {
    {33, 32, 1, 31, false, 0x80000000},
    {33, 32, 1, 32, false, 1},  // count 32 is count 0
    {33, 32, 1, 33, false, 2},
    {34, 32, 0x80000000, 4, false, 0xF8000000},
    {34, 32, 0x80000000, 4, true, 0x08000000},
    {34, 32, 0x40000000, 4, false, 0x04000000},
    {30, 32, 0x80000001, 4, false, 0x18},
    {31, 32, 1, 33, false, 0x80000000},
    {85, 8, 0x81, 1, false, 0x03},
    {85, 8, 0x81, 9, false, 0x03},
    {86, 8, 0x81, 1, false, 0xC0},
    {87, 8, 0x81, 1, false, 0x02},
    {88, 8, 0x80, 1, false, 0xC0},
    {88, 8, 0x80, 1, true, 0x40},
    {81, 16, 0x8001, 1, false, 0x0003},
    {82, 16, 0x0001, 1, false, 0x8000},
    {83, 16, 0x00FF, 12, false, 0xF000},
    {84, 16, 0x8000, 15, false, 0xFFFF},
    {84, 16, 0x8000, 16, false, 0x8000},
    {206, 64, kTop64 | 1, 1, false, 3},
    {207, 64, 1, 1, false, kTop64},
    {208, 64, 1, 63, false, kTop64},
    {208, 64, 1, 64, false, 1},
    {209, 64, kTop64, 63, false, ~uint64_t{0}},
    {209, 64, kTop64, 63, true, 1},
    {20, 32, 0xF0F0F0F0, 0xFF00FF00, false, 0xF000F000},
    {28, 32, 0xF0F0F0F0, 0x0F000000, false, 0xFFF0F0F0},
    {35, 32, 0xFFFF0000, 0xF0F0F0F0, false, 0x0F0FF0F0},
    {27, 32, 0x0000FFFF, 0, false, 0xFFFF0000},
    {100, 8, 0xF3, 0x3C, false, 0x30},
    {101, 8, 0xF0, 0x0C, false, 0xFC},
    {102, 8, 0xFF, 0x0F, false, 0xF0},
    {103, 8, 0x0F, 0, false, 0xF0},
    {96, 16, 0xFF00, 0x0FF0, false, 0x0F00},
    {97, 16, 0xFF00, 0x0FF0, false, 0xFFF0},
    {98, 16, 0xFF00, 0x0FF0, false, 0xF0F0},
    {99, 16, 0x00FF, 0, false, 0xFF00},
    {210, 64, ~uint64_t{0}, 0x0123456789ABCDEF, false, 0x0123456789ABCDEF},
    {211, 64, kTop64, 1, false, kTop64 | 1},
    {212, 64, ~uint64_t{0}, kTop64, false, ~kTop64},
    {213, 64, 0, 0, false, ~uint64_t{0}},
};

TEST(StdBitOps, LogicRotationsAndShiftsPerWidth) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Case& c : kCases) {
    // The option stays in the status between calls, so it must be cleared as well as set.
    // Otherwise the rows after the first zero-filling one would lose their sign bits.
    if (c.logical_shift) {
      t.status()->options |= kOptionShiftZeroFill;
    } else {
      t.status()->options &= ~kOptionShiftZeroFill;
    }
    SetRaw(t, c.bits, 2, c.a);
    SetRaw(t, c.bits, 3, c.b);
    // No row expects 0x5A, so a call that writes nothing cannot pass on the result of the row
    // before.
    SetRaw(t, c.bits, 1, 0x5A);
    ASSERT_EQ(t.Call(c.number, {1, 2, 3}), 1);
    EXPECT_EQ(GetRaw(t, c.bits, 1), c.expected) << "function " << c.number << std::hex << " a 0x" << c.a << " b 0x"
                                                 << c.b;
  }
}

// Operands: result 1 in the result's table, arguments 2 and 3 in theirs.
TEST(StdBitOps, SplitAndJoin) {
  struct Row {
    uint16_t number;
    int arg_bits, result_bits;
    uint64_t a, b, expected;
  };
  // 162 and 164 take the low half, 163 and 165 the high half. When joining, the first argument
  // becomes the high half: 0x12 and 0x34 give 0x1234.
  const Row rows[] = {
      {162, 16, 8, 0xABCD, 0, 0xCD},          {163, 16, 8, 0xABCD, 0, 0xAB},
      {164, 32, 16, 0x12345678, 0, 0x5678},   {165, 32, 16, 0x12345678, 0, 0x1234},
      {166, 8, 16, 0x12, 0x34, 0x1234},       {167, 16, 32, 0x1234, 0xABCD, 0x1234ABCD},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    SetRaw(t, r.arg_bits, 2, r.a);
    SetRaw(t, r.arg_bits, 3, r.b);
    ASSERT_EQ(t.Call(r.number, {1, 2, 3}), 1);
    EXPECT_EQ(GetRaw(t, r.result_bits, 1), r.expected) << "function " << r.number;
  }
}

TEST(StdBitOps, EightBoolsMakeAByte) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  // The first and last inputs are TRUE and supply the two outer bits, 0x80 | 0x01 = 0x81. The 0x40
  // must count as a single TRUE; its own bit pattern must not reach the result.
  const uint8_t bools[] = {1, 0, 0, 0, 0, 0, 0, 0x40};  // any non-zero byte is TRUE
  for (uint16_t i = 0; i < 8; ++i) t.Set<uint8_t>(kTypeBool, static_cast<uint16_t>(2 + i), bools[i]);
  ASSERT_EQ(t.Call(168, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 1);
  EXPECT_EQ((t.Get<uint8_t>(kTypeUsint, 1)), 0x81);
}

// Operands of 170: result BOOL 12, type#, var# 2, bit DINT 10.
TEST(StdBitOps, TestBitByType) {
  struct Row {
    uint16_t type_code;
    uint64_t value;
    int32_t bit;
    uint8_t expected;
  };
  // A bit number outside the type reads as 0, even when all bits of the value are set: 8 for a
  // SINT, 16 for a UINT, -1 for a UDINT. REAL and TIME give 0 for bit 0 of all ones, so they are
  // not tested as integers. Bit 40 of a LINT needs a real 64-bit test.
  const Row rows[] = {
      {kTypeLint, uint64_t{1} << 40, 40, 1}, {kTypeLint, uint64_t{1} << 40, 39, 0},
      {kTypeSint, 0xFF, 8, 0},              {kTypeUsint, 0x80, 7, 1},
      {kTypeUint, 0xFFFF, 16, 0},           {kTypeInt, 0x8000, 15, 1},
      {kTypeDint, 0x80000000, 31, 1},       {kTypeUdint, 0xFFFFFFFF, -1, 0},
      {kTypeBool, 1, 0, 1},                 {kTypeReal, 0xFFFFFFFF, 0, 0},
      {kTypeTime, 0xFFFFFFFF, 0, 0},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    const uint64_t value = r.value;
    uint16_t size = 0;
    void* address = VarAddress(t.vmdb, r.type_code, 2, nullptr, &size);
    // Copies the first size bytes of the uint64_t, which are its low bytes on a little-endian
    // machine.
    std::memcpy(address, &value, size);
    t.Set<int32_t>(kTypeDint, 10, r.bit);
    // A marker that is neither 0 nor 1, so the rows expecting 0 also prove that the result is
    // written.
    t.Set<uint8_t>(kTypeBool, 12, 0x5A);
    ASSERT_EQ(t.Call(170, {12, r.type_code, 2, 10}), 1);
    EXPECT_EQ((t.Get<uint8_t>(kTypeBool, 12)), r.expected) << "type " << r.type_code << " bit " << r.bit;
  }
}

// Operands of 169: result 1, type#, source 2, bit DINT 10, value BOOL 11.
TEST(StdBitOps, SetBitByType) {
  struct Row {
    uint16_t type_code;
    uint64_t source;
    int32_t bit;
    uint8_t value;
    uint64_t expected;
  };
  // A BOOL is handled as a whole byte, so setting its bit 3 gives 8. The value operand counts as
  // TRUE when it is not zero: 0x20 sets bit 15 of the INT. Where no bit can be set, the result is
  // still written, as a copy of the source.
  const Row rows[] = {
      {kTypeBool, 0, 3, 1, 8},
      {kTypeLint, 0, 40, 1, uint64_t{1} << 40},
      {kTypeLint, 0x1234, 64, 1, 0x1234},  // out of range: copied
      {kTypeUdint, 0xFFFFFFFF, 31, 0, 0x7FFFFFFF},
      {kTypeInt, 0, 15, 0x20, 0x8000},
      {kTypeSint, 0x0F, -1, 1, 0x0F},
      {kTypeReal, 0x40490FDB, 3, 1, 0x40490FDB},  // copied as it is
      {kTypeLreal, 0x400921FB54442D18, 0, 0, 0x400921FB54442D18},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    uint16_t size = 0;
    void* source = VarAddress(t.vmdb, r.type_code, 2, nullptr, &size);
    void* result = VarAddress(t.vmdb, r.type_code, 1);
    std::memcpy(source, &r.source, size);
    // With 0xEE in the result first, the rows that expect a plain copy fail if the function
    // returns without writing.
    std::memset(result, 0xEE, size);
    t.Set<int32_t>(kTypeDint, 10, r.bit);
    t.Set<uint8_t>(kTypeBool, 11, r.value);
    ASSERT_EQ(t.Call(169, {1, r.type_code, 2, 10, 11}), 1);
    // Only size bytes are copied in, so the upper ones must start at zero for the comparison.
    uint64_t got = 0;
    std::memcpy(&got, result, size);
    EXPECT_EQ(got, r.expected) << "type " << r.type_code << " bit " << r.bit;
  }
}

TEST(StdBitOps, SetBitWritesTheSourceItselfAndCopiesStrings) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<uint16_t>(kTypeUint, 2, 0x0001);
  t.Set<int32_t>(kTypeDint, 10, 4);
  t.Set<uint8_t>(kTypeBool, 11, 1);
  // Result and source are the same variable here: 0x0001 with bit 4 set becomes 0x0011 in place.
  ASSERT_EQ(t.Call(169, {2, kTypeUint, 2, 10, 11}), 1);
  EXPECT_EQ((t.Get<uint16_t>(kTypeUint, 2)), 0x0011);

  t.SetText(2, "source");
  t.SetText(1, "old");
  // Bit number 4 and value TRUE are still set from above; for a STRING they have no effect on the
  // text.
  ASSERT_EQ(t.Call(169, {1, kTypeString, 2, 10, 11}), 1);
  EXPECT_EQ(t.Text(1), "source");

  // An unknown type writes nothing.
  t.Set<uint32_t>(kTypeUdint, 1, 77);
  // The call returns 1 all the same, so an unknown type is not reported as a failed call.
  ASSERT_EQ(t.Call(169, {1, 99, 2, 10, 11}), 1);
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 1)), 77u);
}

// Operands of 219: result 1, type#, source 2.
TEST(StdBitOps, SwapBytesReversesOnly16And32BitIntegers) {
  struct Row {
    uint16_t type_code;
    uint64_t source, expected;
  };
  // The LINT and REAL rows come back unswapped although they are wider than one byte: the type
  // decides, not the size. The REAL has the same bits as the DINT row, 0x11223344, and only the
  // DINT is reversed.
  const Row rows[] = {
      {kTypeInt, 0x1234, 0x3412},
      {kTypeUint, 0xABCD, 0xCDAB},
      {kTypeDint, 0x11223344, 0x44332211},
      {kTypeUdint, 0xA1B2C3D4, 0xD4C3B2A1},
      {kTypeLint, 0x0102030405060708, 0x0102030405060708},
      {kTypeReal, 0x11223344, 0x11223344},
      {kTypeUsint, 0x12, 0x12},
  };
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (const Row& r : rows) {
    uint16_t size = 0;
    void* source = VarAddress(t.vmdb, r.type_code, 2, nullptr, &size);
    void* result = VarAddress(t.vmdb, r.type_code, 1);
    std::memcpy(source, &r.source, size);
    std::memset(result, 0, size);
    ASSERT_EQ(t.Call(219, {1, r.type_code, 2}), 1);
    uint64_t got = 0;
    std::memcpy(&got, result, size);
    EXPECT_EQ(got, r.expected) << "type " << r.type_code;
  }
  t.SetText(2, "abc");
  ASSERT_EQ(t.Call(219, {1, kTypeString, 2}), 1);
  EXPECT_EQ(t.Text(1), "abc");
}

}  // namespace
}  // namespace velmora
