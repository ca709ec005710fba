/*
 * Checks conversions between numbers and text in both directions, together with the comparison
 * that ignores case. The Format and TextTo calls work on plain character buffers, while the
 * StringFrom, StringTo and FormatFixedDecimals calls go through a test database whose STRING
 * variables have chosen maximum lengths. Most tests are tables of input and expected result, so a
 * new edge case is one more row. The rows pin down where reading stops, what wraps, what is cut
 * short and what turns into asterisks.
 */
#include "foundation/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/type_code.h"
#include "vmdb_fixture.h"

namespace velmora {
namespace {

// STRING numbers start at 1 and follow the order of string_max below: kS4 is number 2 with room
// for 4 characters, kS0 is number 4 with room for none. Change both lists together.
enum : uint16_t { kS80 = 1, kS4, kS12, kS0 };

class NumberTextTest : public ::testing::Test {
 protected:
  TestVmdb db_{{.string_max = {80, 4, 12, 0}}};
  Vmdb* v() { return db_.get(); }
};

TEST(NumberText, Formats) {
  char buffer[32];
  struct {
    double value;
    const char* expected;
  } general[] = {
      {0.5, "0.5"},     {1234567.0, "1.23457e+06"}, {1e-5, "1e-05"},    {0.0001, "0.0001"},
      {100000, "100000"}, {1e6, "1e+06"},          {-0.0, "-0"},       {3.0, "3"},
      {-1.5e300, "-1.5e+300"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"},
      {-std::numeric_limits<double>::denorm_min(), "-4.94066e-324"},
  };
  // The general form keeps six significant digits and drops trailing zeros. It turns to an
  // exponent from 1e6 upwards and below 0.0001, so 100000 stays plain and 1234567 is rounded to
  // 1.23457e+06.
  for (const auto& c : general) {
    FormatLreal(buffer, c.value);
    EXPECT_STREQ(buffer, c.expected);
  }
  // The smallest value has no positive counterpart in 64 bits, so negating it before taking digits
  // would overflow.
  FormatInt64(buffer, INT64_MIN);
  EXPECT_STREQ(buffer, "-9223372036854775808");
  FormatInt64(buffer, 0);
  EXPECT_STREQ(buffer, "0");
  FormatUnsigned(buffer, UINT32_MAX);
  EXPECT_STREQ(buffer, "4294967295");
  FormatDint(buffer, INT32_MIN);
  EXPECT_STREQ(buffer, "-2147483648");
}

TEST_F(NumberTextTest, FillingAStringFromANumber) {
  // A BOOL is written as 0 or 1: the byte 7 gives "1", not "7".
  StringFromBool(v(), kS80, 7);
  EXPECT_EQ(db_.Text(kS80), "1");
  StringFromDint(v(), kS80, -5);
  EXPECT_EQ(db_.Text(kS80), "-5");
  // The time is written as a signed 32-bit number here: 3000000000 - 4294967296 = -1294967296.
  // FormatFixedDecimals writes the same bits unsigned.
  StringFromTime(v(), kS80, 3000000000u);
  EXPECT_EQ(db_.Text(kS80), "-1294967296");
  StringFromUnsigned(v(), kS80, 4294967295u);
  EXPECT_EQ(db_.Text(kS80), "4294967295");
  StringFromReal(v(), kS80, 0.1f);  // widened first: the float's own digits
  EXPECT_EQ(db_.Text(kS80), "0.1");
  // Text too long for its target is cut at the maximum length, so "-123456" leaves "-123" in four
  // characters. No asterisks mark the loss, unlike in FormatFixedDecimals.
  StringFromInt64(v(), kS4, -123456);
  EXPECT_EQ(db_.Text(kS4), "-123");
  StringFromLreal(v(), kS0, 1.0);
  EXPECT_EQ(db_.Text(kS0), "");
}

TEST_F(NumberTextTest, ReadingIntegersFromAString) {
  // Each text goes through three readers that disagree on purpose. The unsigned one gives 0 for a
  // minus sign, only the DINT one accepts a plus sign, and a number beyond 32 bits keeps its low
  // 32 bits in the unsigned and DINT readings. So 4294967295 is -1 as a DINT, and
  // 18446744073709551617, which is 2^64 + 1, reads as 1 everywhere.
  struct {
    const char* text;
    uint32_t as_unsigned;
    int64_t as_int64;
    int32_t as_dint;
  } cases[] = {
      {"  42abc", 42, 42, 42},
      {"-1", 0, -1, -1},
      {"  -12", 0, -12, -12},
      {"+7", 0, 0, 7},
      {"\t 5", 0, 0, 5},  // only blanks before the fixed-width readings, any white space before the general one
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"- 3", 0, 0, 0},
      {"4294967296", 0, 4294967296, 0},           // wraps in 32 bits
      {"4294967295", 4294967295u, 4294967295, -1},
      {"18446744073709551617", 1, 1, 1},           // wraps in 64 bits too
      {"-9223372036854775808", 0, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    db_.SetText(kS80, c.text);
    EXPECT_EQ(StringToUnsigned(v(), kS80), c.as_unsigned) << c.text;
    EXPECT_EQ(StringToInt64(v(), kS80), c.as_int64) << c.text;
    EXPECT_EQ(StringToDint(v(), kS80), c.as_dint) << c.text;
  }
  EXPECT_EQ(StringIsEmpty(v(), kS80), 0);
  db_.SetText(kS80, "");
  EXPECT_EQ(StringIsEmpty(v(), kS80), 1);

  // The reading stops at the current length even when characters follow.
  db_.SetText(kS80, "12345");
  db_.Str(kS80)->len = 2;
  EXPECT_EQ(StringToDint(v(), kS80), 12);
  EXPECT_EQ(StringToInt64(v(), kS80), 12);
}

TEST(NumberText, TextToInt64) {
  struct {
    const char* text;
    int64_t expected;
  } cases[] = {{"123x", 123}, {" 5", 0}, {"-", 0}, {"", 0}, {"+7", 0}, {"-42", -42}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(TextToInt64(c.text), c.expected) << c.text;
  EXPECT_EQ(TextToInt64(nullptr), 0);
}

TEST_F(NumberTextTest, ReadingFloatingValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* text;
    double expected;
  } cases[] = {
      {"  -1.5e3xyz", -1500.0}, {".5", 0.5}, {"5.", 5.0}, {"+2.5", 2.5}, {"\n7", 7.0}, {"1e", 1.0},
      {"abc", 0.0}, {"", 0.0}, {".", 0.0}, {"inf", 0.0}, {"nan", 0.0}, {"0x10", 0.0},
      {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"0.000001e-400", 0.0}, {"123456789e305", inf},
  };
  for (const auto& c : cases) {
    db_.SetText(kS80, c.text);
    EXPECT_EQ(StringToLreal(v(), kS80), c.expected) << c.text;
    EXPECT_EQ(TextToLreal(c.text), c.expected) << c.text;
  }
  // 3.4e39 fits a double but lies above the largest float, about 3.4e38, so infinity appears only
  // when the value is narrowed.
  db_.SetText(kS80, "3.4e39");
  EXPECT_EQ(StringToReal(v(), kS80), std::numeric_limits<float>::infinity());
  db_.SetText(kS80, "0.1");
  EXPECT_EQ(StringToReal(v(), kS80), 0.1f);
}

TEST_F(NumberTextTest, FixedDecimals) {
  struct Case {
    uint16_t type;
    // The raw bits of the source value; for the narrower types only the low bytes are stored.
    uint64_t bits;
    uint16_t target;
    // A positive width aligns right, a negative one left, and 0 takes as many characters as the
    // number needs.
    int32_t width;
    int32_t decimals;
    const char* expected;
    // 1 when the number was written, 0 when asterisks took its place.
    uint16_t result;
  };
  // Copies the bit pattern; a plain conversion to an integer would turn 3.14159 into 3.
  auto real = [](float f) { uint32_t b; std::memcpy(&b, &f, 4); return uint64_t{b}; };
  auto lreal = [](double d) { uint64_t b; std::memcpy(&b, &d, 8); return b; };
  // Must outlive the table, which keeps only a pointer to its characters.
  const std::string stars80(80, '*');
  // Surplus decimals are cut, not rounded: 2.999 with one decimal gives 2.9 and -2.75 gives -2.7.
  // A number that cannot be shown fills the width with asterisks, or the target's maximum length
  // when the width is 0 or larger than the target. The type decides how bits are read: 0xFB is 251
  // as USINT and 251 - 256 = -5 as SINT, while a ULINT with all bits set comes out as -1.
  const Case cases[] = {
      {kTypeReal, real(3.14159f), kS80, 8, 2, "    3.14", 1},
      {kTypeReal, real(3.14159f), kS80, -8, 2, "3.14    ", 1},
      {kTypeReal, real(3.14159f), kS80, 0, 2, "3.14", 1},
      {kTypeReal, real(2.999f), kS80, 0, 1, "2.9", 1},
      {kTypeReal, real(-0.5f), kS80, 0, 1, "-0.5", 1},
      {kTypeReal, real(-0.0f), kS80, 0, 1, "0.0", 1},
      {kTypeReal, real(-7.25f), kS80, 6, 2, " -7.25", 1},
      {kTypeDint, 123456, kS4, 0, 0, "****", 0},
      {kTypeDint, 7, kS80, 6, 3, " 7.000", 1},
      {kTypeDint, 7, kS80, 2, 5, "**", 0},          // 5 decimals > width 2 + 2
      {kTypeDint, 7, kS80, 4, 3, "****", 0},        // no room for the point
      {kTypeDint, 7, kS80, 5, 3, "7.000", 1},
      {kTypeDint, 7, kS80, 5, -2, "    7", 1},      // negative decimals: none
      {kTypeDint, 7, kS4, 6, 0, "****", 0},         // the width exceeds the target: its maximum in '*'
      {kTypeTime, 3000000000u, kS80, 0, 0, "3000000000", 1},
      {kTypeUdint, 4000000000u, kS80, 0, 1, "4000000000.0", 1},
      {kTypeSint, 0xFB, kS80, 3, 0, " -5", 1},
      {kTypeUsint, 0xFB, kS80, 3, 0, "251", 1},
      {kTypeInt, 0xFFFE, kS80, 0, 0, "-2", 1},
      {kTypeBool, 5, kS80, 0, 1, "1.0", 1},
      {kTypeUlint, ~uint64_t{0}, kS80, 0, 0, "-1", 1},
      {kTypeLint, uint64_t{1} << 40, kS80, 0, 0, "1099511627776", 1},
      {kTypeLreal, lreal(0.125), kS80, 0, 4, "0.1250", 1},
      {kTypeLreal, lreal(-2.75), kS80, -7, 1, "-2.7   ", 1},
      // Whole digits, never an exponent form, however large.
      {kTypeLreal, lreal(1234567.0), kS80, 0, 2, "1234567.00", 1},
      {kTypeLreal, lreal(1e20), kS80, 0, 0, "100000000000000000000", 1},
      {kTypeReal, real(3e9f), kS80, 0, 0, "3000000000", 1},
      {kTypeLreal, lreal(1e300), kS80, 0, 0, stars80.c_str(), 0},
      {kTypeLreal, lreal(std::nan("")), kS4, 0, 0, "****", 0},
      {kTypeReal, real(std::numeric_limits<float>::infinity()), kS4, 0, 0, "****", 0},
      {kTypeString, 1, kS4, 0, 0, "****", 0},
      {99, 0, kS4, 0, 0, "****", 0},
  };
  for (const Case& c : cases) {
    // The source is variable 2 of its table (for STRING: STRING 1).
    switch (c.type) {
      // Types of equal size share one table, so the value is stored as unsigned bits and only the
      // type code passed later gives it a meaning. TIME has a table of its own.
      case kTypeBool: case kTypeSint: case kTypeUsint: db_.Set<uint8_t>(kTable8Bit, 2, static_cast<uint8_t>(c.bits)); break;
      case kTypeInt: db_.Set<uint16_t>(kTable16Bit, 2, static_cast<uint16_t>(c.bits)); break;
      case kTypeDint: case kTypeUdint: case kTypeReal: db_.Set<uint32_t>(kTable32Bit, 2, static_cast<uint32_t>(c.bits)); break;
      case kTypeTime: db_.Set<uint32_t>(kTableTime, 2, static_cast<uint32_t>(c.bits)); break;
      case kTypeLint: case kTypeUlint: case kTypeLreal: db_.Set<uint64_t>(kTable64Bit, 2, c.bits); break;
      // STRING and the unknown code 99 store nothing; the formatter has to refuse them by their
      // type.
      default: break;
    }
    // Old text in the target shows up in the comparison if a call returns without writing.
    db_.SetText(c.target, "stale");
    const uint16_t source_index = c.type == kTypeString ? 1 : 2;
    EXPECT_EQ(FormatFixedDecimals(v(), c.target, c.type, source_index, c.width, c.decimals), c.result)
        << c.type << " " << c.expected;
    EXPECT_EQ(db_.Text(c.target), c.expected) << c.type << " width " << c.width << " decimals " << c.decimals;
  }
  // A missing source or target.
  db_.SetText(kS12, "stale");
  // The target exists, so a missing source still fills the width of 3 with asterisks. With a
  // missing target only the result 0 tells of the failure.
  EXPECT_EQ(FormatFixedDecimals(v(), kS12, kTypeDint, 999, 3, 0), 0);
  EXPECT_EQ(db_.Text(kS12), "***");
  EXPECT_EQ(FormatFixedDecimals(v(), 999, kTypeDint, 2, 3, 0), 0);
}

TEST(NumberText, CaseBlindComparison) {
  EXPECT_EQ(CompareNoCase("Abc", "aBC"), 0);
  EXPECT_NE(CompareNoCase("ab", "abc"), 0);
  EXPECT_NE(CompareNoCase("abc", "ab"), 0);
  EXPECT_EQ(CompareNoCase("", ""), 0);
  EXPECT_EQ(CompareNoCase("b", "a"), 1);
  // The difference is returned in eight bits: "a" minus "b" is -1, which reads as 255. Test for
  // zero or nonzero, not for a negative result.
  EXPECT_EQ(CompareNoCase("a", "b"), 255) << "modulo 256, never 0";
  // These two bytes differ by 0x20, just as "a" and "A" do, and so do the brackets below. Folding
  // by that bit alone, without checking for a letter, would wrongly make them equal.
  EXPECT_NE(CompareNoCase("\xE4", "\xC4"), 0) << "only a..z fold";
  EXPECT_NE(CompareNoCase("[", "{"), 0);
  EXPECT_EQ(CompareNoCaseN("HELLO world", "hello WORLD!", 11), 0);
  // The twelfth character compares the end of the first text with "!", so the end counts as a
  // difference.
  EXPECT_NE(CompareNoCaseN("HELLO world", "hello WORLD!", 12), 0);
  EXPECT_EQ(CompareNoCaseN("abc", "abd", 2), 0);
  EXPECT_EQ(CompareNoCaseN("x", "y", 0), 0);
}

}  // namespace
}  // namespace velmora
