// The STRING functions as adapters: operand order, the 1-based positions,
// and where each result goes.
#include <gtest/gtest.h>

#include "std_resource_fixture.h"

namespace velmora::testing {
namespace {

// STRINGs and DINTs are indexed in separate tables, so kS and kR can both be 1 without touching
// the same value.
constexpr uint16_t kS = 1, kInsert = 2, kOut = 3, kShort = 4, kLong = 6;  // STRINGs
constexpr uint16_t kR = 1, kN = 2, kP = 3;                                 // DINTs

struct TextCase {
  uint16_t number;
  const char* s;
  const char* insert;
  int32_t n, p;
  const char* expected;
};

// Operands as the table gives them; n and p are read only where the function has them.
TEST(StdStrings, SubstringAndEditFunctions) {
  // Positions count from 1: inserting at 3 puts XY before the third character, and replacing 2
  // characters from position 2 swaps EL for AB, giving HABLO. The last row shows that only the low
  // byte of the code counts: 65 + 256 = 321 still gives A.
  const TextCase cases[] = {
      {45, "HELLO", "", 2, 0, "HE"},
      {45, "HELLO", "", 9, 0, "HELLO"},
      {49, "HELLO", "", 3, 0, "LLO"},
      {46, "HELLO", "", 3, 2, "ELL"},
      {46, "HELLO", "", 2, 0, "HE"},  // position 0 is clamped to the first character
      {46, "HELLO", "", 2, INT32_MIN, ""},  // p - 1 wraps to the largest position
      {42, "HELLO", "", 2, 2, "HLO"},
      {42, "HELLO", "", 2, 9, "HELLO"},
      {44, "ABCD", "XY", 0, 3, "ABXYCD"},
      {44, "ABCD", "XY", 0, 1, "XYABCD"},
      {48, "HELLO", "AB", 2, 2, "HABLO"},
      {41, "", "", 65 + 256, 0, "A"},
  };
  for (const TextCase& c : cases) {
    // A new VMDB for each row keeps a result left in kOut by one row from passing as the result of
    // the next.
    TestVmdb t(ResourceImage());
    ASSERT_TRUE(t.ok());
    t.SetText(kS, c.s);
    t.SetText(kInsert, c.insert);
    t.Set<int32_t>(kTypeDint, kN, c.n);
    t.Set<int32_t>(kTypeDint, kP, c.p);
    uint8_t done = 0;
    // The result operand comes first, then the STRINGs, then the count ahead of the position. A
    // row whose number has no case here leaves done at 0 and fails.
    switch (c.number) {
      case 41: done = t.Call(41, {kOut, kN}); break;
      case 45:
      case 49: done = t.Call(c.number, {kOut, kS, kN}); break;
      case 42:
      case 46: done = t.Call(c.number, {kOut, kS, kN, kP}); break;
      case 44: done = t.Call(44, {kOut, kS, kInsert, kP}); break;
      case 48: done = t.Call(48, {kOut, kS, kInsert, kN, kP}); break;
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(t.Text(kOut), c.expected) << "function " << c.number << " on " << c.s;
  }
}

TEST(StdStrings, NumericResults) {
  TestVmdb t(ResourceImage());
  ASSERT_TRUE(t.ok());
  t.SetText(kS, "HELLO");
  t.SetText(kInsert, "LO");
  struct Case {
    int32_t p, expected;
  };
  // The result is the character's code, 72 for H and 79 for O. Positions outside 1 to 5 give 0,
  // and INT32_MIN covers the one value where p - 1 overflows.
  for (const Case& c : {Case{1, 72}, Case{5, 79}, Case{0, 0}, Case{6, 0}, Case{INT32_MIN, 0}}) {
    t.Set<int32_t>(kTypeDint, kP, c.p);
    ASSERT_EQ(t.Call(40, {kR, kS, kP}), 1);
    EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), c.expected) << "character at " << c.p;
  }
  ASSERT_EQ(t.Call(43, {kR, kS, kInsert}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 4);

  t.SetText(kLong, std::string(200, 'x').c_str());
  ASSERT_EQ(t.Call(47, {kR, kLong}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 200);
  // Presetting all bits shows that the whole 16-bit value is written: 200 is 0x00C8, and a write
  // of the low byte alone would leave 0xFFC8.
  t.Set<uint16_t>(kTypeInt, 5, 0xFFFF);
  ASSERT_EQ(t.Call(205, {5, kLong}), 1);
  EXPECT_EQ(t.Get<uint16_t>(kTypeInt, 5), 200) << "as INT in the 16-bit table";

  // Parsing takes digits of either case and stops at the z; the way back gives capitals without a
  // prefix.
  t.SetText(kS, "1a2Fz");
  ASSERT_EQ(t.Call(89, {kR, kS}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 0x1A2F);
  t.Set<int32_t>(kTypeDint, kN, 0x1A2F);
  ASSERT_EQ(t.Call(90, {kOut, kN}), 1);
  EXPECT_EQ(t.Text(kOut), "1A2F");

  t.SetText(kS, "123456789");
  ASSERT_EQ(t.Call(93, {5, kS}), 1);
  EXPECT_EQ(t.Get<uint16_t>(kTypeInt, 5), 0x4B37) << "CRC-16 with 0xFFFF and reflected 0xA001";
}

TEST(StdStrings, CopiesBetweenStringsAndIntegerArrays) {
  TestVmdb t(ResourceImage());
  ASSERT_TRUE(t.ok());
  constexpr uint16_t kBytes = 100, kWords = 10, kDwords = 40;  // first elements
  t.SetText(kS, "ABCDE");
  // An array is passed as the index of its first element followed by its element count, both
  // directly in the operand words.
  ASSERT_EQ(t.Call(137, {kR, kS, kBytes, 3}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 3) << "cut to the array";
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kBytes + 2), 'C');
  t.Set<int32_t>(kTypeDint, kN, 2);
  ASSERT_EQ(t.Call(138, {kR, kBytes, 3, kOut, kN}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 2);
  EXPECT_EQ(t.Text(kOut), "AB");

  // Five characters fill two words and the E is dropped. The first character of each pair goes
  // into the low byte.
  ASSERT_EQ(t.Call(141, {kR, kS, kWords, 5}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 2) << "whole words only";
  EXPECT_EQ(t.Get<uint16_t>(kTypeUint, kWords + 1), 'C' | 'D' << 8);
  // A count of -1 takes the whole array, here two words or four characters. kN keeps this value
  // for the call of 140 below.
  t.Set<int32_t>(kTypeDint, kN, -1);
  ASSERT_EQ(t.Call(142, {kR, kWords, 2, kOut, kN}), 1);
  EXPECT_EQ(t.Text(kOut), "ABCD");

  ASSERT_EQ(t.Call(139, {kR, kS, kDwords, 4}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 1);
  ASSERT_EQ(t.Call(140, {kR, kDwords, 1, kOut, kN}), 1);
  EXPECT_EQ(t.Text(kOut), "ABCD");
}

TEST(StdStrings, FormatValueSucceedsWhateverItsRoutineGives) {
  TestVmdb t(ResourceImage());
  ASSERT_TRUE(t.ok());
  t.Set<float>(kTypeReal, 10, 3.14159f);
  t.Set<int32_t>(kTypeDint, kN, 8);
  t.Set<int32_t>(kTypeDint, kP, 2);
  // The type code and the value's index stand in the operands themselves, while width and decimals
  // are read from DINTs. Width 8 pads the four characters of 3.14 with four blanks.
  ASSERT_EQ(t.Call(196, {kOut, kTypeReal, 10, kN, kP}), 1);
  EXPECT_EQ(t.Text(kOut), "    3.14");
  ASSERT_EQ(t.Call(196, {kShort, kTypeReal, 10, kN, kP}), 1) << "a field that does not fit is no failure";
  EXPECT_EQ(t.Text(kShort), "*****");
}

}  // namespace
}  // namespace velmora::testing
