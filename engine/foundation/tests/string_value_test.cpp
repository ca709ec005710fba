/*
 * Checks the string operations of a VMDB, where strings are named by index and each has a maximum
 * length of its own. The fixture makes nine strings with chosen maxima; a test fills sources,
 * calls one operation and reads the target back with its length, so cuts and embedded NUL
 * characters show. Covered are assignment, joining, comparison, substrings, searching, hexadecimal
 * text, checksums and copies to and from integer tables. Missing indexes, damaged lengths,
 * out-of-range positions and targets that are also sources are included, since such calls must
 * neither fail hard nor spoil neighbouring bytes.
 */
#include "foundation/string_value.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/string_bytes.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "vmdb_fixture.h"

namespace velmora {
namespace {

// STRING indexes of the fixture, by maximum length.
enum : uint16_t { kS80 = 1, kT80, kS5, kS0, kS6, kS3, kS7, kS8, kS255 };

class StringValueTest : public ::testing::Test {
 protected:
  // The entries match the names of the enum above in order, beginning with index 1 because index 0
  // has no StringValue; change both lists together.
  TestVmdb db_{{.string_max = {80, 80, 5, 0, 6, 3, 7, 8, 255}}};
  Vmdb* v() { return db_.get(); }
};

TEST_F(StringValueTest, AssignmentCutsToTheMaximumAndKeepsWhatLiesBehindTheNul) {
  const std::string long_text(300, 'x');
  StringAssignText(v(), kS80, long_text.c_str());
  EXPECT_EQ(db_.Text(kS80), std::string(80, 'x'));
  StringAssignText(v(), kS80, nullptr);
  EXPECT_EQ(db_.Text(kS80), "");

  db_.SetText(kS8, "ABCDEFGH");
  StringAssignText(v(), kS8, "ab");
  EXPECT_EQ(db_.Str(kS8)->len, 2);
  // "ab" and its NUL replace three bytes; 'D' and 'E' stay behind them because the rest of the
  // buffer is not cleared.
  EXPECT_EQ(std::string(db_.Str(kS8)->chars(), 5), std::string("ab\0DE", 5));

  // The first byte is the length, 7, and no NUL ends the text; the target keeps the first 5
  // characters.
  const uint8_t counted[] = {7, 'c', 'o', 'u', 'n', 't', 'e', 'd'};
  StringAssignCounted(v(), kS5, counted);
  EXPECT_EQ(db_.Text(kS5), "count");

  // Characters are the low bytes of the literal's words; bytes 0 are kept by length.
  const uint8_t literal[] = {4, 0, 'L', 0x7F, 'i', 0, 0, 0, 't', 0};
  StringAssignLiteral(v(), kS80, literal);
  EXPECT_EQ(db_.Text(kS80), std::string("Li\0t", 4));
  StringAssignLiteral(v(), kS3, literal);
  EXPECT_EQ(db_.Text(kS3), std::string("Li\0", 3));

  db_.SetText(kT80, "source");
  StringCopyVar(v(), kS3, kT80);
  EXPECT_EQ(db_.Text(kS3), "sou");
  // Source and target are the same string, so the copy must not empty the target before reading
  // the source.
  StringCopyVar(v(), kT80, kT80);
  EXPECT_EQ(db_.Text(kT80), "source");
  StringClearVar(v(), kT80);
  EXPECT_EQ(db_.Text(kT80), "");
  EXPECT_EQ(db_.Str(kT80)->chars()[0], '\0');

  // The low byte of 0x141 is 0x41, 'A'.
  StringFromChar(v(), kS5, 0x141);
  EXPECT_EQ(db_.Text(kS5), "A");
  // With a maximum of 0 there is room for the closing NUL alone.
  StringFromChar(v(), kS0, 'A');
  EXPECT_EQ(db_.Str(kS0)->len, 0);
  EXPECT_EQ(db_.Str(kS0)->chars()[0], '\0');
}

TEST_F(StringValueTest, ConcatenationAndComparison) {
  db_.SetText(kS80, "ABC");
  db_.SetText(kT80, "DEFG");
  StringConcatVars(v(), kS5, kS80, kT80);
  EXPECT_EQ(db_.Text(kS5), "ABCDE");
  StringConcatVars(v(), kS0, kS80, kT80);
  EXPECT_EQ(db_.Text(kS0), "");
  // The target may be the second source.
  StringConcatVars(v(), kT80, kS80, kT80);
  // Writing "ABC" into the target straight away would destroy "DEFG" before it is read.
  EXPECT_EQ(db_.Text(kT80), "ABCDEFG");

  // If one text begins with the other, the result is 1 or -1 by length alone. Otherwise it is the
  // difference of the first unequal bytes, taken as unsigned: 'a' - 'A' is 97 - 65 = 32, and 0x01
  // - 0xFF is -254.
  struct {
    const char* a;
    const char* b;
    int16_t expected;
  } cases[] = {
      {"AB", "ABC", -1}, {"ABC", "AB", 1},  {"ABD", "ABC", 1},   {"a", "A", 32},
      {"", "", 0},       {"ABC", "ABC", 0}, {"\xFF", "", 1},     {"", "\xFF", -1},
      {"\x01", "\xFF", -254},
  };
  for (const auto& c : cases) {
    db_.SetText(kS80, c.a);
    db_.SetText(kT80, c.b);
    EXPECT_EQ(StringCompareVars(v(), kS80, kT80), c.expected) << c.a << " vs " << c.b;
  }
}

TEST_F(StringValueTest, SubstringsClampPositionsAndCounts) {
  enum Op { Left, Right, Mid, Delete };
  // Positions count from 0. A negative position becomes 0 and leaves the count as it is, so Mid at
  // -4 with 2 gives "HE"; a negative count gives nothing, and a count past the end stops there.
  // INT32_MAX shows that a huge count does not overflow.
  struct {
    Op op;
    const char* source;
    int32_t position;
    int32_t count;
    uint16_t target;
    const char* expected;
  } cases[] = {
      {Left, "HELLO", 0, -3, kT80, ""},       {Left, "HELLO", 0, 2, kT80, "HE"},
      {Left, "HELLO", 0, 9, kS3, "HEL"},      {Right, "HELLO", 0, 9, kT80, "HELLO"},
      {Right, "HELLO", 0, 2, kT80, "LO"},     {Right, "HELLO", 0, -1, kT80, ""},
      {Mid, "HELLO", 1, 3, kT80, "ELL"},      {Mid, "HELLO", 7, 3, kT80, ""},
      {Mid, "HELLO", -4, 2, kT80, "HE"},      {Mid, "HELLO", 3, 99, kT80, "LO"},
      {Delete, "HELLO", 1, 10, kT80, "H"},    {Delete, "HELLO", 1, 0, kT80, "HELLO"},
      {Delete, "HELLO", 1, 2, kT80, "HLO"},   {Delete, "HELLO", -2, 1, kT80, "ELLO"},
      {Delete, "HELLO", 9, 1, kT80, "HELLO"}, {Left, "HELLO", 0, INT32_MAX, kT80, "HELLO"},
  };
  for (const auto& c : cases) {
    db_.SetText(kS80, c.source);
    // Old text in the target makes sure that an empty result was really written.
    db_.SetText(c.target, "stale");
    switch (c.op) {
      case Left: StringLeft(v(), c.target, kS80, c.count); break;
      case Right: StringRight(v(), c.target, kS80, c.count); break;
      case Mid: StringMid(v(), c.target, kS80, c.position, c.count); break;
      case Delete: StringDelete(v(), c.target, kS80, c.position, c.count); break;
    }
    EXPECT_EQ(db_.Text(c.target), c.expected) << c.op << " " << c.position << " " << c.count;
  }
  // In place: the target is the source.
  db_.SetText(kS80, "HELLO");
  StringMid(v(), kS80, kS80, 2, 2);
  EXPECT_EQ(db_.Text(kS80), "LL");
}

TEST_F(StringValueTest, InsertTakesOnlyTheSourcesOwnRoom) {
  db_.SetText(kS6, "HELLO");
  db_.SetText(kS80, "XY");
  // kS6 holds 6 characters and "HELLO" uses 5, so one character of "XY" goes in, although the
  // target could take 80.
  StringInsert(v(), kT80, kS6, kS80, 2);
  EXPECT_EQ(db_.Text(kT80), "HEXLLO");

  // REPLACE as the standard function builds it: delete, then insert in place.
  db_.SetText(kT80, "HELLO");
  db_.SetText(kS80, "ABC");
  // Deleting three characters from position 1 leaves "HO"; inserting "ABC" at 1 gives "HABCO".
  StringDelete(v(), kT80, kT80, 1, 3);
  StringInsert(v(), kT80, kT80, kS80, 1);
  EXPECT_EQ(db_.Text(kT80), "HABCO");

  db_.SetText(kS7, "HELLO");
  StringInsert(v(), kS3, kS7, kS80, 99);  // position clamped to the end, result cut to the target
  EXPECT_EQ(db_.Text(kS3), "HEL");
  // -5 becomes position 0. The source's maximum of 7 leaves room for two of the three characters,
  // hence "AB" before "HELLO".
  StringInsert(v(), kT80, kS7, kS80, -5);
  EXPECT_EQ(db_.Text(kT80), "ABHELLO");
}

TEST_F(StringValueTest, FindAndCharacterAccess) {
  // A found position counts from 1, because 0 means not found; StringCharAt below counts from 0.
  // In "ABABC" the partial match at the start must not hide the real one at 3.
  struct {
    const char* text;
    const char* pattern;
    int32_t expected;
  } finds[] = {{"HELLO", "LL", 3}, {"HELLO", "", 0}, {"HELLO", "HELLO!", 0},
               {"HELLO", "HELLO", 1}, {"HELLO", "O", 5}, {"ABABC", "ABC", 3}};
  for (const auto& c : finds) {
    db_.SetText(kS80, c.text);
    db_.SetText(kT80, c.pattern);
    EXPECT_EQ(StringFind(v(), kS80, kT80), c.expected) << c.text << " / " << c.pattern;
  }

  db_.SetText(kS80, "HELLO");
  for (auto [position, expected] : {std::pair{0, 72}, {4, 79}, {5, 0}, {-1, 0}}) {
    EXPECT_EQ(StringCharAt(v(), kS80, position), expected) << position;
  }
  db_.SetText(kS80, "\xE9");
  // A character above 127 must come back as 233 and not as a negative number.
  EXPECT_EQ(StringCharAt(v(), kS80, 0), 0xE9);
  EXPECT_EQ(StringLength(v(), kS80), 1);
  EXPECT_EQ(StringMaxLength(v(), kS255), 255);
  EXPECT_STREQ(StringChars(v(), kS80), "\xE9");
}

TEST_F(StringValueTest, AMissingStringReadsEmptyAndIgnoresWrites) {
  // The fixture has the indexes 1 to 9, so 10 is the first one past the end.
  const uint16_t missing[] = {0, 10, 0xFFFF};  // no StringValue, and beyond the table
  db_.SetText(kS80, "HELLO");
  for (uint16_t m : missing) {
    EXPECT_EQ(StringLength(v(), m), 0);
    EXPECT_EQ(StringChars(v(), m), nullptr);
    EXPECT_EQ(StringCompareVars(v(), kS80, m), 1);
    StringAssignText(v(), m, "x");
    StringCopyVar(v(), kT80, m);
    EXPECT_EQ(db_.Text(kT80), "");
    StringConcatVars(v(), kT80, kS80, m);
    EXPECT_EQ(db_.Text(kT80), "HELLO");
    EXPECT_EQ(StringCrc16(v(), m), 0xFFFF);
  }
}

TEST_F(StringValueTest, ALengthAboveTheMaximumIsNeverReadPast) {
  db_.SetText(kS3, "abc");
  db_.Str(kS3)->len = 200;  // damaged
  StringCopyVar(v(), kT80, kS3);
  EXPECT_EQ(db_.Text(kT80), "abc");
  // The stored 200 is limited to the maximum of 3 on reading; trusting it would take in bytes of
  // the memory behind the string.
  EXPECT_EQ(StringLength(v(), kS3), 3);
}

TEST_F(StringValueTest, HexadecimalTextBothWays) {
  // Reading stops at the first character that is no hexadecimal digit, so "12G4" gives 0x12 and
  // "-1" gives 0. With nine digits the first is shifted out of the 32 bits.
  struct {
    const char* text;
    uint32_t expected;
  } parses[] = {{"1aF", 0x1AF}, {"12G4", 0x12}, {"123456789", 0x23456789}, {"-1", 0}, {"", 0}, {"ffffffff", 0xFFFFFFFF}};
  for (const auto& c : parses) {
    db_.SetText(kS80, c.text);
    EXPECT_EQ(HexTextToInt(v(), kS80), c.expected) << c.text;
  }
  // Digits come in pairs, one pair per byte and at least one: 0x123 takes two bytes and becomes
  // "0123".
  struct {
    uint32_t value;
    const char* expected;
  } texts[] = {{0xFFFFFFFF, "FFFFFFFF"}, {0, "00"}, {5, "05"}, {0x123, "0123"}, {0x1234567, "01234567"}, {0xAB0000, "AB0000"}};
  for (const auto& c : texts) {
    db_.SetText(kS8, "stale");
    IntToHexText(v(), kS8, c.value);
    EXPECT_EQ(db_.Text(kS8), c.expected) << c.value;
  }
  db_.SetText(kS7, "stale");
  // Although 5 needs two digits, a target that could not hold eight is emptied.
  IntToHexText(v(), kS7, 5);
  EXPECT_EQ(db_.Text(kS7), "");
}

TEST_F(StringValueTest, Crc16) {
  db_.SetText(kS80, "123456789");
  // "123456789" is the customary check text for CRC algorithms, and 0x4B37 is its value under the
  // Modbus variant.
  EXPECT_EQ(StringCrc16(v(), kS80), 0x4B37);
  EXPECT_EQ(BytesCrc16("123456789", 9), 0x4B37);
  db_.SetText(kS80, "");
  EXPECT_EQ(StringCrc16(v(), kS80), 0xFFFF);
  // A Modbus request (read holding registers) and the CRC its frame carries.
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  // Modbus sends the low byte first, so on the wire this reads C5 CD.
  EXPECT_EQ(BytesCrc16(frame, sizeof frame), 0xCDC5);
}

TEST_F(StringValueTest, StringsAndIntegerArrays) {
  db_.SetText(kS80, "ABC");
  // Three characters fill one whole word and 'C' is left out; 'A' goes to the low byte, giving
  // 0x4241.
  EXPECT_EQ(StringToWords(v(), kS80, 4, 10), 1);
  EXPECT_EQ(db_.Get<uint16_t>(kTable16Bit, 4), 0x4241);
  EXPECT_EQ(StringToBytes(v(), kS80, 4, 2), 2);
  EXPECT_EQ(db_.Get<uint8_t>(kTable8Bit, 5), 'B');
  db_.SetText(kS80, "ABCDEFGHI");
  // Nine characters make two groups of four; the ninth is left out.
  EXPECT_EQ(StringToDwords(v(), kS80, 1, 10), 2);
  EXPECT_EQ(db_.Get<uint32_t>(kTable32Bit, 1), 0x44434241u);
  EXPECT_EQ(db_.Get<uint32_t>(kTable32Bit, 2), 0x48474645u);

  db_.Set<uint16_t>(kTable16Bit, 0, 0x4241);
  db_.Set<uint16_t>(kTable16Bit, 1, 0x0043);
  EXPECT_EQ(WordsToString(v(), 0, 2, kS3, 5), 1);  // 3 / 2 = 1 word
  EXPECT_EQ(db_.Text(kS3), "AB");
  EXPECT_EQ(WordsToString(v(), 0, 2, kS80, 0xFFFFFFFF), 2);  // a negative n counts as very large
  EXPECT_EQ(db_.Text(kS80), std::string("ABC\0", 4));
  // 7 / 4 = 1, so one doubleword fits although two are offered.
  EXPECT_EQ(DwordsToString(v(), 1, 2, kS7, 9), 1);
  EXPECT_EQ(db_.Text(kS7), "ABCD");
  db_.Set<uint8_t>(kTable8Bit, 0, 'z');
  EXPECT_EQ(BytesToString(v(), 0, 16, kS5, 1), 1);
  EXPECT_EQ(db_.Text(kS5), "z");

  EXPECT_EQ(StringToBytes(v(), kS80, 16, 4), 0) << "index at the table's capacity";
}

TEST(StringArrays, AnArrayThatWouldLeaveTheBlockIsNotTouched) {
  TestVmdb db({.string_max = {20}, .raw_area = 16});  // the raw area ends the block
  db.SetText(1, "0123456789");
  db.Set<int32_t>(kTable32Bit, 1, 15);
  EXPECT_EQ(StringToBytes(db.get(), 1, 1, 10), 0);
  // Byte 15 lies inside the block and could have taken the first character; that it stays 0 shows
  // that the refusal comes before any copying.
  EXPECT_EQ(db.Raw()[15], 0);
  EXPECT_EQ(BytesToString(db.get(), 1, 10, 1, 10), 0);
  EXPECT_EQ(db.Text(1), "0123456789");
  // Ten bytes from offset 6 end at byte 15, the last of the block, so this array is accepted
  // whole; from offset 15 they would run nine bytes past the end.
  db.Set<int32_t>(kTable32Bit, 1, 6);
  EXPECT_EQ(StringToBytes(db.get(), 1, 1, 10), 10);
  EXPECT_EQ(db.Raw()[15], '9');
}

}  // namespace
}  // namespace velmora
