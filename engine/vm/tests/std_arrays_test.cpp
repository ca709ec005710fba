// Arrays and byte images: element copies, variables and STRINGs written into
// and read out of USINT arrays at byte offsets, bit shifts over array bytes,
// and the ranges that must fail without touching anything.
#include <gtest/gtest.h>

#include <vector>

#include "std_resource_fixture.h"

namespace velmora::testing {
namespace {

// The numbers index one table per type, so DINT 1 and BOOL 1 are different variables and the two
// lists may use the same values.
constexpr uint16_t kR = 1, kA = 2, kB = 3, kC = 4;  // DINTs
constexpr uint16_t kFlag = 1, kSwap = 2, kZero = 3, kCounted = 4, kRight = 5, kRotate = 6, kFill = 7;  // BOOLs
constexpr uint16_t kBytes = 100;  // USINT array, up to 64 elements
constexpr uint16_t kDints = 40;   // DINT array of 4
constexpr uint16_t kS = 1;        // STRING[20]

class StdArrays : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.ok()); }

  // Writes just the elements given. Elements beyond bytes.size() keep what an earlier case left
  // there, so a loop must pass as many bytes as it later compares.
  void SetBytes(std::vector<uint8_t> bytes, uint16_t at = kBytes) {
    for (size_t i = 0; i < bytes.size(); ++i) t.Set<uint8_t>(kTypeUsint, static_cast<uint16_t>(at + i), bytes[i]);
  }
  std::vector<uint8_t> Bytes(size_t count, uint16_t at = kBytes) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(t.Get<uint8_t>(kTypeUsint, static_cast<uint16_t>(at + i)));
    return bytes;
  }
  void Flags(bool a, bool b) {
    t.Set<uint8_t>(kTypeBool, kZero, a);
    t.Set<uint8_t>(kTypeBool, kCounted, b);
  }

  // gtest builds a new fixture for each TEST_F, so the tests do not see each other's variables.
  // Within one test the values persist from case to case, which is why the loops set their inputs
  // again.
  TestVmdb t{ResourceImage()};
};

TEST_F(StdArrays, CopyBetweenArraysOfOneType) {
  struct Case {
    uint16_t type;
    int32_t from, to, n;
    bool done;
    std::vector<int32_t> after;
  };
  // In the first row elements 0 to 2 (10, 11, 12) land on 1 to 3. A plain forward loop would read
  // elements it had just overwritten and give 10, 10, 10, 10. The UDINT row moves values that were
  // stored as DINT, so both types reach the same storage. A count of 0, a negative offset or
  // count, a range past element 3 (2 + 3 = 5) and a STRING type give FALSE and leave the array
  // alone.
  const Case cases[] = {
      {kTypeDint, 0, 1, 3, true, {10, 10, 11, 12}},  // overlap: no smearing
      {kTypeDint, 1, 0, 3, true, {11, 12, 13, 13}},
      {kTypeUdint, 2, 0, 2, true, {12, 13, 12, 13}},
      {kTypeDint, 0, 1, 0, false, {10, 11, 12, 13}},
      {kTypeDint, 2, 0, 3, false, {10, 11, 12, 13}},
      {kTypeDint, -1, 0, 1, false, {10, 11, 12, 13}},
      {kTypeDint, 0, 0, -1, false, {10, 11, 12, 13}},
      {kTypeString, 0, 1, 1, false, {10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    // The copies change the array in place, so each case needs the start values 10 to 13 again.
    for (int i = 0; i < 4; ++i) t.Set<int32_t>(kTypeDint, kDints + i, 10 + i);
    t.Set<int32_t>(kTypeDint, kA, c.from);
    t.Set<int32_t>(kTypeDint, kB, c.to);
    t.Set<int32_t>(kTypeDint, kC, c.n);
    // Operands: result BOOL, type, source array and its length, destination array and its length,
    // then the DINTs holding both offsets and the count. Type, array starts and lengths are passed
    // directly, the offsets and the count through variables.
    ASSERT_EQ(t.Call(95, {kFlag, c.type, kDints, 4, kDints, 4, kA, kB, kC}), 1);
    EXPECT_EQ(t.Get<uint8_t>(kTypeBool, kFlag), c.done ? 1 : 0) << c.from << " to " << c.to << " n " << c.n;
    std::vector<int32_t> after;
    for (int i = 0; i < 4; ++i) after.push_back(t.Get<int32_t>(kTypeDint, kDints + i));
    EXPECT_EQ(after, c.after) << c.from << " to " << c.to << " n " << c.n;
  }

  SetBytes({1, 2, 3, 4});
  t.Set<int32_t>(kTypeDint, kA, 0);
  t.Set<int32_t>(kTypeDint, kB, 0);
  t.Set<int32_t>(kTypeDint, kC, 4);
  ASSERT_EQ(t.Call(95, {kFlag, kTypeUsint, kBytes, 4, 200, 4, kA, kB, kC}), 1);
  EXPECT_EQ(Bytes(4, 200), (std::vector<uint8_t>{1, 2, 3, 4})) << "between two arrays";
  // The count is still 4. What differs from the call above is the destination, which starts at 390
  // and is declared with 20 elements, so it would end at index 409.
  ASSERT_EQ(t.Call(95, {kFlag, kTypeUsint, kBytes, 4, 390, 20, kA, kB, kC}), 1);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, kFlag), 0) << "a count that would leave the table";
}

TEST_F(StdArrays, ValuesIntoBytesAndBack) {
  struct Case {
    uint16_t count;
    int32_t offset;
    bool swap;
    // The offset just behind the last byte written, or 0 on failure. Success cannot give 0, since
    // at least one byte is written from offset 0 on.
    uint32_t result;
    std::vector<uint8_t> bytes;  // the array afterwards
  };
  // A DINT needs four bytes: at offset 2 it ends at 6 and just fills an array of 6, at offset 3 it
  // would end at 7 and nothing is written, not even the bytes that would fit. Without the swap the
  // least significant byte, 0x44, comes first.
  const Case cases[] = {
      {8, 0, false, 4, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}},
      {8, 0, true, 4, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}},
      {6, 2, false, 6, {0, 0, 0x44, 0x33, 0x22, 0x11}},
      {6, 3, false, 0, {0, 0, 0, 0, 0, 0}},
      {8, 7, false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {8, -1, false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // All 8 bytes are cleared even for arrays of 6, so no byte of an earlier case can pass for a
    // result.
    SetBytes(std::vector<uint8_t>(8, 0));
    t.Set<int32_t>(kTypeDint, kA, 0x11223344);
    t.Set<int32_t>(kTypeDint, kB, c.offset);
    t.Set<uint8_t>(kTypeBool, kSwap, c.swap);
    ASSERT_EQ(t.Call(104, {kR, kTypeDint, kBytes, c.count, kA, kB, kSwap}), 1);
    EXPECT_EQ(t.Get<uint32_t>(kTypeDint, kR), c.result) << "offset " << c.offset;
    EXPECT_EQ(Bytes(c.count), c.bytes) << "offset " << c.offset;
  }

  // A telegram taken apart as it was built: big-endian INT, LREAL, BOOL.
  t.Set<int16_t>(kTypeInt, 5, -2);
  t.Set<double>(kTypeLreal, 3, -1.5);
  t.Set<uint8_t>(kTypeBool, 9, 1);
  t.Set<uint8_t>(kTypeBool, kSwap, 1);
  t.Set<int32_t>(kTypeDint, kB, 0);
  // kB is both the offset operand and the result, so each call starts where the one before ended:
  // INT 0 to 2, LREAL 2 to 10, BOOL 10 to 11. The declared length of 11 is used up exactly.
  for (auto [type, var] : {std::pair{kTypeInt, 5}, std::pair{kTypeLreal, 3}, std::pair{kTypeBool, 9}}) {
    ASSERT_EQ(t.Call(104, {kB, type, kBytes, 11, static_cast<uint16_t>(var), kB, kSwap}), 1);
  }
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kB), 11) << "the results chain";
  // -2 is 0xFFFE, stored as FF FE with the swap on. BF is the top byte of -1.5, whose bit pattern
  // is 0xBFF8000000000000.
  EXPECT_EQ(Bytes(3), (std::vector<uint8_t>{0xFF, 0xFE, 0xBF}));
  // The flags are indexed by variable number and the bit names the width, so this locks INT 6, the
  // first target of the loads below.
  VmdbTableData(t.vmdb, kTableLockFlags)[6] = kLock16Bit;
  t.Set<int32_t>(kTypeDint, kB, 0);
  // The targets differ from the variables stored above (6, 4, 10 instead of 5, 3, 9), so the
  // values can come only from the bytes.
  for (auto [type, var] : {std::pair{kTypeInt, 6}, std::pair{kTypeLreal, 4}, std::pair{kTypeBool, 10}}) {
    ASSERT_EQ(t.Call(105, {kB, type, kBytes, 11, static_cast<uint16_t>(var), kB, kSwap}), 1);
  }
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kB), 11);
  EXPECT_EQ(t.Get<int16_t>(kTypeInt, 6), -2) << "loading writes a locked variable too";
  EXPECT_EQ(t.Get<double>(kTypeLreal, 4), -1.5);
  EXPECT_EQ(t.Get<uint8_t>(kTypeBool, 10), 1);

  // The offset still stands at 11, the end of the array. Without the reset the next two calls
  // would fail for that and not for the size or the type.
  t.Set<int32_t>(kTypeDint, kB, 0);
  ASSERT_EQ(t.Call(105, {kR, kTypeInt, kBytes, 1, 6, kB, kSwap}), 1);
  EXPECT_EQ(t.Get<uint32_t>(kTypeDint, kR), 0u) << "an INT does not fit one byte";
  ASSERT_EQ(t.Call(105, {kR, kTypeString, kBytes, 11, kS, kB, kSwap}), 1);
  EXPECT_EQ(t.Get<uint32_t>(kTypeDint, kR), 0u);
}

TEST_F(StdArrays, StringsIntoBytes) {
  struct Case {
    const char* text;
    uint16_t count;
    int32_t offset, n;
    bool zero, counted;
    uint32_t result;
    std::vector<uint8_t> bytes;
  };
  // With the zero flag "AB" at 2 takes two characters and a terminator and ends at 5; with the
  // counted flag a length byte 2 goes in front, with the same end. A positive n makes a field of
  // that size, padded with zeros or cut: "abc" in 5 gives two zeros, in 2 gives "ab". With n 0 and
  // neither flag there is no way to tell the length, and the call gives 0.
  const Case cases[] = {
      {"AB", 10, 2, 0, true, false, 5, {9, 9, 'A', 'B', 0, 9}},
      {"AB", 10, 2, 0, false, true, 5, {9, 9, 2, 'A', 'B', 9}},
      {"AB", 10, 2, 4, true, true, 6, {9, 9, 'A', 'B', 0, 0}},  // n comes first
      {"abc", 4, 0, 0, true, false, 4, {'a', 'b', 'c', 0, 9, 9}},
      {"abc", 3, 0, 0, true, false, 0, {9, 9, 9, 9, 9, 9}},
      {"abc", 6, 0, 5, false, false, 5, {'a', 'b', 'c', 0, 0, 9}},
      {"abc", 6, 0, 2, false, false, 2, {'a', 'b', 9, 9, 9, 9}},
      {"abc", 6, 0, 0, false, false, 0, {9, 9, 9, 9, 9, 9}},
      {"abc", 6, -1, 0, true, false, 0, {9, 9, 9, 9, 9, 9}},
      {"abc", 6, 4, -1, false, false, 0, {9, 9, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    // The filler 9 differs from the zeros the function writes, so padding and untouched bytes can
    // be told apart.
    SetBytes(std::vector<uint8_t>(6, 9));
    t.SetText(kS, c.text);
    t.Set<int32_t>(kTypeDint, kA, c.offset);
    t.Set<int32_t>(kTypeDint, kB, c.n);
    Flags(c.zero, c.counted);
    ASSERT_EQ(t.Call(160, {kR, kBytes, c.count, kS, kA, kB, kZero, kCounted}), 1);
    EXPECT_EQ(t.Get<uint32_t>(kTypeDint, kR), c.result) << c.text << " at " << c.offset << " n " << c.n;
    EXPECT_EQ(Bytes(6), c.bytes) << c.text << " at " << c.offset << " n " << c.n;
  }
}

TEST_F(StdArrays, StringsOutOfBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t offset, n;
    bool zero, counted;
    // Counted from the start of the array, not from the offset: the position behind the bytes
    // used, or 0 on failure.
    uint32_t result;
    const char* text;  // "kept" when unchanged
  };
  // A length byte of 3 at offset 0 ends at 1 + 3 = 4, a terminator at index 2 ends at 3. The fixed
  // field of 3 holding "a" still gives 3, as the whole field is used whatever the text's length.
  // Without a terminator the result is 5 for an array of 4, so a caller chaining offsets can get
  // one beyond the end.
  const Case cases[] = {
      {{'H', 'I', 0, 'X'}, 0, 0, true, false, 3, "HI"},
      {{'H', 'I', 'J', 'K'}, 1, 0, true, false, 5, "IJK"},  // no terminator: the array's end + 1
      {{3, 'x', 'y', 'z'}, 0, 0, false, true, 4, "xyz"},
      {{4, 'x', 'y', 'z'}, 0, 0, false, true, 0, "kept"},  // the length reaches past the end
      {{'a', 0, 'b', 'c'}, 0, 3, true, true, 3, "a"},       // a fixed field ends at its first zero
      {{'a', 'b', 'c', 'd'}, 1, 2, false, false, 3, "bc"},
      {{'a', 'b', 'c', 'd'}, 3, 2, false, false, 0, "kept"},
      {{'a', 'b', 'c', 'd'}, 4, 0, true, false, 0, "kept"},
      {{'a', 'b', 'c', 'd'}, -1, 0, false, true, 0, "kept"},
      {{'a', 'b', 'c', 'd'}, 0, 0, false, false, 0, "kept"},
  };
  for (const Case& c : cases) {
    SetBytes(c.bytes);
    // Failing rows must leave the STRING alone, which shows only if it holds a known text before
    // the call.
    t.SetText(kS, "kept");
    t.Set<int32_t>(kTypeDint, kA, c.offset);
    t.Set<int32_t>(kTypeDint, kB, c.n);
    Flags(c.zero, c.counted);
    ASSERT_EQ(t.Call(159, {kR, kBytes, static_cast<uint16_t>(c.bytes.size()), kS, kA, kB, kZero, kCounted}), 1);
    EXPECT_EQ(t.Get<uint32_t>(kTypeDint, kR), c.result) << "offset " << c.offset << " n " << c.n;
    EXPECT_EQ(t.Text(kS), c.text) << "offset " << c.offset << " n " << c.n;
  }

  // A zero-ended text longer than any STRING: the STRING takes what it holds,
  // the result points behind the terminator.
  std::vector<uint8_t> long_text(300, 'q');
  long_text.push_back(0);
  TestVmdb big(ResourceImage());
  for (size_t i = 0; i < long_text.size(); ++i) big.Set<uint8_t>(kTypeUsint, static_cast<uint16_t>(50 + i), long_text[i]);
  big.Set<int32_t>(kTypeDint, kA, 0);
  big.Set<int32_t>(kTypeDint, kB, 0);
  big.Set<uint8_t>(kTypeBool, kZero, 1);
  // The text fills elements 50 to 350 and the declared length of 340 reaches past its terminator.
  // STRING 6 keeps 255 characters, yet the result is 300 + 1 = 301.
  ASSERT_EQ(big.Call(159, {kR, 50, 340, 6, kA, kB, kZero, kCounted}), 1);
  EXPECT_EQ(big.Get<uint32_t>(kTypeDint, kR), 301u);
  EXPECT_EQ(big.Text(6), std::string(255, 'q'));
}

TEST_F(StdArrays, BitShiftsAndCounts) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t type;
    int32_t start, n, shifts;
    bool right, rotate, fill, done;
    std::vector<uint8_t> after;
  };
  // The first byte is the most significant: 01 00 shifted right by one gives 00 80, and 80 01
  // rotated left by one gives 00 03, the top bit coming back at the bottom. The fill flag shifts
  // in ones, so three right shifts of zeros give E0 00. A refused call, such as 256 shifts or a
  // REAL type, leaves both bytes as they were.
  const Case cases[] = {
      {{0x01, 0x00}, kTypeUsint, 0, 2, 1, true, false, false, true, {0x00, 0x80}},
      {{0x80, 0x01}, kTypeUsint, 0, 2, 1, false, true, false, true, {0x00, 0x03}},
      {{0x00, 0x00}, kTypeUsint, 0, 2, 3, true, false, true, true, {0xE0, 0x00}},
      {{0x01, 0x02}, kTypeUsint, 0, 2, 256, true, false, false, false, {0x01, 0x02}},
      {{0x01, 0x02}, kTypeUsint, 0, 0, 1, true, false, false, false, {0x01, 0x02}},
      {{0x01, 0x02}, kTypeUsint, 1, 2, 1, true, false, false, false, {0x01, 0x02}},  // past the array
      {{0x01, 0x02}, kTypeReal, 0, 2, 1, true, false, false, false, {0x01, 0x02}},
  };
  for (const Case& c : cases) {
    SetBytes(c.bytes);
    t.Set<int32_t>(kTypeDint, kA, c.start);
    t.Set<int32_t>(kTypeDint, kB, c.n);
    t.Set<int32_t>(kTypeDint, kC, c.shifts);
    t.Set<uint8_t>(kTypeBool, kRight, c.right);
    t.Set<uint8_t>(kTypeBool, kRotate, c.rotate);
    t.Set<uint8_t>(kTypeBool, kFill, c.fill);
    ASSERT_EQ(t.Call(134, {kFlag, c.type, kBytes, 2, kA, kB, kC, kRight, kRotate, kFill}), 1);
    EXPECT_EQ(t.Get<uint8_t>(kTypeBool, kFlag), c.done ? 1 : 0) << c.shifts << " shifts";
    EXPECT_EQ(Bytes(2), c.after) << c.shifts << " shifts";
  }
  // The result is the length operand itself; the elements are not looked at.
  ASSERT_EQ(t.Call(161, {kR, kTypeUsint, kBytes, 321}), 1);
  EXPECT_EQ(t.Get<int32_t>(kTypeDint, kR), 321);
}

}  // namespace
}  // namespace velmora::testing
