/*
 * Checks conversions between the type codes along three routes: the CONVERT instruction on
 * variables of a VMDB, ConvertValue on plain memory, and the functions that turn values into text
 * and back. Most tests walk a table of bit patterns. They copy the input into place as raw bytes,
 * fill the destination with a marker where an untouched result must show, run the conversion and
 * compare the bits. The instruction and ConvertValue have separate expected columns because they
 * disagree for some pairs.
 */
#include "foundation/value_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/type_code.h"
#include "vmdb_fixture.h"

namespace velmora {
namespace {

// The bits of the float, zero-extended, so that values of every type fit the uint64_t columns.
// Copying bits also lets the tables hold NaN and tell -0.0 from 0.0.
uint64_t R(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint64_t L(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
// Sign-extended to 64 bits and cut to the width of the type later: Neg(-129) ends in the byte
// 0x7F, which is why a SINT receives 127.
constexpr uint64_t Neg(int64_t v) { return static_cast<uint64_t>(v); }

// What the destination held before: a result equal to it means "unchanged".
constexpr uint64_t kKeep = 0xA5A5A5A5A5A5A5A5u;

struct Slot {
  int table;
  uint32_t width;
};

// Everything not listed is treated as a 32-bit type, which is right for DINT, UDINT and REAL.
// STRING and unknown codes would get the same answer, so callers must sort those out first.
Slot SlotOf(uint16_t type) {
  switch (type) {
    case kTypeBool: case kTypeSint: case kTypeUsint: return {kTable8Bit, 1};
    case kTypeInt: case kTypeUint: return {kTable16Bit, 2};
    case kTypeLint: case kTypeLreal: case kTypeUlint: return {kTable64Bit, 8};
    case kTypeTime: return {kTableTime, 4};
    default: return {kTable32Bit, 4};
  }
}

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. For width 1 the
// mask is 0xFF, so 300 becomes 44.
uint64_t Mask(uint64_t bits, uint32_t width) { return width == 8 ? bits : bits & ((uint64_t{1} << (8 * width)) - 1); }

// The numeric and BOOL pairs: the CONVERT instruction and the plain-location
// conversion side by side.
struct NumberCase {
  uint16_t dst;
  uint16_t src;
  // Source bits, of which only the source's width is copied. The two expected values are likewise
  // cut to the destination's width before the comparison, so they may be written sign-extended.
  uint64_t in;
  uint64_t instruction;
  uint64_t value;
};

// The last two columns differ in three groups. A negative floating value going to USINT or UINT
// wraps in the instruction but is clamped by ConvertValue: -1.0 gives 255 against 0. A BOOL byte
// of 5 becomes 1 in a DINT through the instruction and 5 through ConvertValue, while from BOOL to
// BOOL it is the other way round. The third group is type codes with bits above the low 8.
const NumberCase kNumberCases[] = {
    // Integers: widen by the source's signedness, keep the low bits.
    {kTypeSint, kTypeDint, 300, 44, 44},
    {kTypeSint, kTypeDint, Neg(-129), 127, 127},
    {kTypeUint, kTypeInt, 0xFFFF, 65535, 65535},
    {kTypeLint, kTypeUdint, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {kTypeUlint, kTypeDint, Neg(-1), ~uint64_t{0}, ~uint64_t{0}},
    {kTypeDint, kTypeLint, (uint64_t{1} << 32) + 5, 5, 5},
    {kTypeLint, kTypeTime, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {kTypeLint, kTypeSint, 0xFF, Neg(-1), Neg(-1)},
    {kTypeTime, kTypeDint, Neg(-1), 0xFFFFFFFF, 0xFFFFFFFF},
    {kTypeDint, kTypeDint, 0x12345678, 0x12345678, 0x12345678},
    // Floating to integer: truncation toward zero through the intermediate.
    {kTypeDint, kTypeReal, R(2.9f), 2, 2},
    {kTypeDint, kTypeReal, R(-2.9f), Neg(-2), Neg(-2)},
    {kTypeUsint, kTypeReal, R(-1.0f), 255, 0},
    {kTypeUint, kTypeLreal, L(-1.0), 65535, 0},
    {kTypeUsint, kTypeReal, R(300.7f), 44, 44},
    {kTypeTime, kTypeReal, R(-5.0f), 0, 0},
    {kTypeUdint, kTypeReal, R(3e9f), 3000000000u, 3000000000u},
    {kTypeSint, kTypeLreal, L(-1.9), 0xFF, 0xFF},
    // Saturation at the intermediate's limits; NaN gives 0.
    {kTypeDint, kTypeReal, R(3e9f), 0x7FFFFFFF, 0x7FFFFFFF},
    {kTypeDint, kTypeLreal, L(-1e12), 0x80000000, 0x80000000},
    {kTypeUdint, kTypeLreal, L(1e12), 0xFFFFFFFF, 0xFFFFFFFF},
    {kTypeLint, kTypeLreal, L(-1e30), 0x8000000000000000u, 0x8000000000000000u},
    {kTypeUlint, kTypeLreal, L(1e30), ~uint64_t{0}, ~uint64_t{0}},
    {kTypeUlint, kTypeLreal, L(9223372036854775808.0), 0x8000000000000000u, 0x8000000000000000u},
    {kTypeUlint, kTypeReal, R(-3.0f), 0, 0},
    {kTypeDint, kTypeReal, R(std::nanf("")), 0, 0},
    {kTypeUint, kTypeReal, R(-std::numeric_limits<float>::infinity()), 0, 0},
    // To BOOL.
    {kTypeBool, kTypeReal, R(0.0f), 0, 0},
    {kTypeBool, kTypeReal, R(-0.0f), 0, 0},
    {kTypeBool, kTypeReal, R(0.001f), 1, 1},
    {kTypeBool, kTypeLreal, L(std::nan("")), 1, 1},
    {kTypeBool, kTypeLint, uint64_t{1} << 32, 1, 1},
    {kTypeBool, kTypeDint, 0, 0, 0},
    {kTypeBool, kTypeUsint, 0x80, 1, 1},
    // BOOL to BOOL and from BOOL: the two conversions differ.
    {kTypeBool, kTypeBool, 5, 5, 1},
    {kTypeBool, kTypeBool, 0, 0, 0},
    {kTypeDint, kTypeBool, 5, 1, 5},
    {kTypeTime, kTypeBool, 5, 1, 5},
    {kTypeReal, kTypeBool, 5, R(1.0f), R(5.0f)},
    {kTypeLreal, kTypeBool, 5, L(1.0), L(5.0)},
    {kTypeInt, kTypeBool, 5, 5, 5},
    {kTypeSint, kTypeBool, 0xFF, 0xFF, 0xFF},
    {kTypeUlint, kTypeBool, 0xFF, 0xFF, 0xFF},
    {kTypeDint, kTypeBool, 0, 0, 0},
    // Integer to floating, rounded to nearest, by the source's signedness.
    {kTypeLreal, kTypeUlint, ~uint64_t{0}, L(18446744073709551615.0), L(18446744073709551615.0)},
    {kTypeLreal, kTypeLint, ~uint64_t{0}, L(-1.0), L(-1.0)},
    {kTypeReal, kTypeDint, Neg(-3), R(-3.0f), R(-3.0f)},
    {kTypeReal, kTypeUdint, 0xFFFFFFFF, R(4294967296.0f), R(4294967296.0f)},
    {kTypeLreal, kTypeTime, 3000000000u, L(3e9), L(3e9)},
    {kTypeLreal, kTypeLint, (uint64_t{1} << 53) + 1, L(9007199254740992.0), L(9007199254740992.0)},
    // Between the floating widths.
    {kTypeLreal, kTypeReal, R(0.1f), L(static_cast<double>(0.1f)), L(static_cast<double>(0.1f))},
    {kTypeReal, kTypeLreal, L(0.1), R(0.1f), R(0.1f)},
    {kTypeReal, kTypeLreal, L(1e300), R(std::numeric_limits<float>::infinity()),
     R(std::numeric_limits<float>::infinity())},
    // Only ConvertValue takes just the low 8 bits of a type code.
    {0x0102, kTypeInt, 7, kKeep, 7},
    {kTypeDint, 0x010B, 7, kKeep, 7},
};

TEST(ValueConvert, NumberMatrix) {
  TestVmdb db;
  for (const NumberCase& c : kNumberCases) {
    // The high byte is dropped only to find the slots. Both conversions receive the code exactly
    // as the table has it.
    const uint16_t dst = c.dst & 0xFF;
    const uint16_t src = c.src & 0xFF;
    const Slot d = SlotOf(dst);
    const Slot s = SlotOf(src);
    SCOPED_TRACE(testing::Message() << "dst " << c.dst << " src " << c.src << " in 0x" << std::hex << c.in);

    // The instruction: source variable 1, destination variable 2.
    std::memcpy(db.At<uint8_t>(s.table, 0) + 1 * s.width, &c.in, s.width);
    std::memcpy(db.At<uint8_t>(d.table, 0) + 2 * d.width, &kKeep, d.width);
    // The destination index comes before the source index. The two differ so that pairs within one
    // table, such as DINT to DINT, do not convert in place.
    ConvertInstruction(db.get(), 2, 1, c.dst, c.src);
    uint64_t got = 0;
    std::memcpy(&got, db.At<uint8_t>(d.table, 0) + 2 * d.width, d.width);
    // The mask applies to kKeep as well, so for a refused code the destination must still show the
    // low bytes of the marker.
    EXPECT_EQ(got, Mask(c.instruction, d.width)) << "ConvertInstruction";

    // The plain locations, deliberately unaligned.
    alignas(8) uint8_t in[16] = {};
    alignas(8) uint8_t out[16];
    std::memcpy(in + 1, &c.in, s.width);
    // All 8 bytes are filled whatever the width, so every destination type starts from the marker.
    std::memcpy(out + 3, &kKeep, 8);
    ConvertValue(out + 3, in + 1, c.dst, c.src);
    got = 0;
    std::memcpy(&got, out + 3, d.width);
    EXPECT_EQ(got, Mask(c.value, d.width)) << "ConvertValue";
  }
}

TEST(ValueConvert, CodesOutsideTheSetChangeNothing) {
  TestVmdb db({.string_max = {10}});
  // The source value 77 and the text "12" both differ from the 5 in the destination, so a
  // conversion that should not happen would be visible.
  db.Set<uint32_t>(kTable32Bit, 1, 77);
  db.Set<uint32_t>(kTable32Bit, 2, 5);
  db.SetText(1, "12");
  for (auto [dst, src] : {std::pair<uint16_t, uint16_t>{0x82, kTypeDint}, {kTypeDint, 0x82}, {kTypeComplex, kTypeDint},
                          {kTypeDint, kTypeComplex}, {0, kTypeDint}, {kTypeDint, 6}, {kTypeDint, 0x0102}}) {
    ConvertInstruction(db.get(), 2, 1, dst, src);
    EXPECT_EQ(db.Get<uint32_t>(kTable32Bit, 2), 5u) << dst << " " << src;
  }
  // A variable that does not resolve leaves the other side alone.
  ConvertInstruction(db.get(), 2, 999, kTypeDint, kTypeDint);
  ConvertInstruction(db.get(), 2, 0, kTypeDint, kTypeString);
  EXPECT_EQ(db.Get<uint32_t>(kTable32Bit, 2), 5u);

  uint64_t out = kKeep;
  const uint32_t in = 42;
  // ConvertValue accepts no STRING on either side, although the instruction does. A code such as
  // 0x0102 is not listed because ConvertValue would cut it to a valid one.
  for (auto [dst, src] : {std::pair<uint16_t, uint16_t>{kTypeString, kTypeDint}, {kTypeDint, kTypeString},
                          {0x82, kTypeDint}, {kTypeDint, kTypeComplex}, {kTypeDint, 18}}) {
    ConvertValue(&out, &in, dst, src);
    EXPECT_EQ(out, kKeep) << dst << " " << src;
  }
}

// The instruction's STRING pairs; the STRING variables are 1 (maximum 80) and 2 (maximum 3).
struct ToStringCase {
  uint16_t src;
  uint64_t in;
  uint16_t dst_string;
  const char* expected;
};

TEST(ValueConvert, InstructionToString) {
  // TIME and ULINT are printed as signed numbers: 3000000000 - 4294967296 = -1294967296. Floating
  // values keep six significant digits, so 1234567.0 becomes 1.23457e+06. A result too long for
  // the destination is cut, as 12345 is for STRING 2.
  const ToStringCase cases[] = {
      {kTypeDint, Neg(-5), 1, "-5"},
      {kTypeDint, 12345, 2, "123"},
      {kTypeUdint, 4294967295u, 1, "4294967295"},
      {kTypeUsint, 200, 1, "200"},
      {kTypeUint, 65535, 1, "65535"},
      {kTypeSint, 0xFB, 1, "-5"},
      {kTypeInt, 0x8000, 1, "-32768"},
      {kTypeBool, 1, 1, "1"},
      {kTypeBool, 7, 1, "1"},
      {kTypeBool, 0, 1, "0"},
      {kTypeReal, R(0.5f), 1, "0.5"},
      {kTypeLreal, L(1234567.0), 1, "1.23457e+06"},
      {kTypeTime, 3000000000u, 1, "-1294967296"},
      {kTypeUlint, ~uint64_t{0}, 1, "-1"},
      {kTypeLint, Neg(-1), 1, "-1"},
      {kTypeLint, 0x8000000000000000u, 1, "-9223372036854775808"},
  };
  TestVmdb db({.string_max = {80, 3, 80}});
  for (const ToStringCase& c : cases) {
    const Slot s = SlotOf(c.src);
    std::memcpy(db.At<uint8_t>(s.table, 0) + 4 * s.width, &c.in, s.width);
    // Shorter results such as "-5" must replace the old text completely and leave no tail of it.
    db.SetText(c.dst_string, "stale");
    ConvertInstruction(db.get(), c.dst_string, 4, kTypeString, c.src);
    EXPECT_EQ(db.Text(c.dst_string), c.expected) << c.src;
  }
  db.SetText(3, "HELLO");
  ConvertInstruction(db.get(), 2, 3, kTypeString, kTypeString);
  EXPECT_EQ(db.Text(2), "HEL");
}

struct FromStringCase {
  uint16_t dst;
  const char* text;
  uint64_t expected;
};

TEST(ValueConvert, InstructionFromString) {
  // Integers are parsed first and then cut to the destination: "300" leaves 44 in a SINT, and
  // 70000 leaves 4464 in a UINT. UDINT differs from the narrower unsigned types in that "-5" gives
  // 0 instead of wrapping. DINT skips leading blanks, whereas " +7" read as LINT gives 0.
  const FromStringCase cases[] = {
      {kTypeBool, "", 0},
      {kTypeBool, " ", 1},
      {kTypeBool, "0", 1},  // any text but the empty one is TRUE
      {kTypeUdint, "  12abc", 12},
      {kTypeDint, "  12abc", 12},
      {kTypeUdint, "-5", 0},
      {kTypeDint, "-5", Neg(-5)},
      {kTypeSint, "300", 44},
      {kTypeUsint, "-1", 0xFF},
      {kTypeTime, "-1", 0xFFFFFFFF},
      {kTypeUint, "\t70000", 70000 & 0xFFFF},
      {kTypeUlint, "-1", ~uint64_t{0}},
      {kTypeLint, " +7", 0},
      {kTypeReal, "1.5e2", R(150.0f)},
      {kTypeLreal, "  2.5x", L(2.5)},
      {kTypeLreal, "x", L(0.0)},
  };
  TestVmdb db({.string_max = {80}});
  for (const FromStringCase& c : cases) {
    const Slot d = SlotOf(c.dst);
    db.SetText(1, c.text);
    // Several rows expect 0, and the marker proves that the 0 was written and not just left there.
    std::memcpy(db.At<uint8_t>(d.table, 0) + 3 * d.width, &kKeep, d.width);
    ConvertInstruction(db.get(), 3, 1, c.dst, kTypeString);
    uint64_t got = 0;
    std::memcpy(&got, db.At<uint8_t>(d.table, 0) + 3 * d.width, d.width);
    EXPECT_EQ(got, Mask(c.expected, d.width)) << c.dst << " '" << c.text << "'";
  }
}

TEST(ValueConvert, ValueToText) {
  struct {
    uint16_t type;
    uint64_t in;
    const char* expected;
  } cases[] = {
      {kTypeTime, 3000000000u, "3000000000"},  // unsigned here, signed through CONVERT
      {kTypeBool, 1, "1"},
      {kTypeBool, 0xFF, "-1"},
      {kTypeSint, 0xFF, "-1"},
      {kTypeUsint, 0xFF, "255"},
      {kTypeInt, 0xFFFE, "-2"},
      {kTypeUint, 0xFFFF, "65535"},
      {kTypeDint, 0x80000000, "-2147483648"},
      {kTypeUdint, 0xFFFFFFFF, "4294967295"},
      {kTypeLint, 0x8000000000000000u, "-9223372036854775808"},
      {kTypeUlint, ~uint64_t{0}, "-1"},
      {kTypeReal, R(0.1f), "0.1"},
      {kTypeLreal, L(1e-5), "1e-05"},
      {kTypeLreal, L(-1.5e300), "-1.5e+300"},
      {kTypeString, 0x414243, ""},
      {99, 1, ""},
      {0x0102, 1, ""},
  };
  // BOOL is read as a signed byte here, so 0xFF gives "-1", where CONVERT prints "1" for a nonzero
  // BOOL such as 7. Codes outside the set, 0x0102 included, give an empty text.
  for (const auto& c : cases) {
    // The longest integer text, "-9223372036854775808", has 20 characters, and the terminator
    // makes 21.
    char buffer[21];
    // The fill contains no terminator, so even an empty result has to be written by the call.
    std::memset(buffer, 'x', sizeof buffer);
    ValueToText(&c.in, c.type, buffer);
    EXPECT_STREQ(buffer, c.expected) << c.type;
  }
}

TEST(ValueConvert, TextToValue) {
  struct {
    uint16_t type;
    const char* text;
    uint64_t expected;
  } cases[] = {
      {kTypeBool, "2", 1},
      {kTypeBool, "0", 0},
      {kTypeBool, "abc", 0},
      {kTypeSint, "300", 44},
      {kTypeUsint, "-1", 0xFF},
      {kTypeUint, "-1", 0xFFFF},
      {kTypeInt, " +12", 12},
      {kTypeDint, "-2147483648", 0x80000000},
      {kTypeUdint, "4294967295", 0xFFFFFFFF},
      {kTypeTime, "  42ms", 42},
      {kTypeLint, "-12", Neg(-12)},
      {kTypeLint, " 5", 0},
      {kTypeUlint, "18446744073709551615", ~uint64_t{0}},
      {kTypeReal, "1.5", R(1.5f)},
      {kTypeLreal, "-2.5e-3", L(-2.5e-3)},
      {kTypeString, "5", kKeep},
      {0, "5", kKeep},
      {kTypeDint, nullptr, 0},
  };
  // BOOL goes by the number in the text: "2" is TRUE and "abc" is FALSE, whereas CONVERT takes any
  // non-empty text as TRUE. A null text counts as 0 for DINT.
  for (const auto& c : cases) {
    uint64_t out = kKeep;
    TextToValue(&out, c.type, c.text);
    // STRING and code 0 write nothing, so all 8 bytes are compared with the marker. SlotOf would
    // answer 4 for them and leave half unchecked.
    const uint32_t width = c.type == kTypeString || c.type == 0 ? 8 : SlotOf(c.type).width;
    EXPECT_EQ(Mask(out, width), Mask(c.expected, width)) << c.type << " '" << (c.text ? c.text : "null") << "'";
    // A SINT, for example, may change only the lowest byte. Width 8 has no bytes left to check,
    // and the shift by 64 would be undefined.
    if (width < 8) {
      EXPECT_EQ(out >> (8 * width), kKeep >> (8 * width)) << "wrote past the value";
    }
  }
}

TEST(ValueConvert, VariablesToTextAndBack) {
  TestVmdb db;
  char buffer[21];
  // 3000000000 is above the signed 32-bit maximum and comes back unchanged, because these
  // functions treat TIME as unsigned in both directions.
  TextToVar(db.get(), kTypeTime, 4, "3000000000");
  EXPECT_EQ(db.Get<uint32_t>(kTableTime, 4), 3000000000u);
  VarToText(db.get(), kTypeTime, 4, buffer);
  EXPECT_STREQ(buffer, "3000000000");
  TextToVar(db.get(), kTypeLreal, 4, "0.25");
  EXPECT_EQ(db.Get<double>(kTable64Bit, 4), 0.25);
  VarToText(db.get(), kTypeLreal, 4, buffer);
  EXPECT_STREQ(buffer, "0.25");

  std::memset(buffer, 'x', sizeof buffer);
  VarToText(db.get(), kTypeDint, 999, buffer);
  // A variable that does not resolve still yields a terminated empty text, so the caller never
  // reads the old buffer contents.
  EXPECT_STREQ(buffer, "");
  TextToVar(db.get(), kTypeDint, 999, "1");  // nothing to write, nothing breaks
}

}  // namespace
}  // namespace velmora
