#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "std_test_vmdb.h"
#include "vm/bit_ops.h"

namespace velmora {
namespace {

using testing::TestVmdb;

std::vector<uint8_t> Bytes(const void* address, size_t n) {
  const auto* p = static_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + n);
}

TEST(ShiftBitString, KnownCases) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  uint8_t* usint = ByteArrayAddress(t.vmdb, 2);
  auto reset_bytes = [&] {
    usint[0] = 0x01;
    usint[1] = 0x80;
  };

  reset_bytes();
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeUsint, 2, 2, 0, 2, 1, true, false, 0), 1);
  EXPECT_EQ(Bytes(usint, 2), (std::vector<uint8_t>{0x00, 0xC0}));

  reset_bytes();
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeSint, 2, 2, 0, 2, 1, false, true, 0), 1);
  EXPECT_EQ(Bytes(usint, 2), (std::vector<uint8_t>{0x03, 0x00}));

  reset_bytes();
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeUsint, 2, 2, 0, 2, 3, true, false, 5), 1) << "any non-zero fill is 1";
  EXPECT_EQ(Bytes(usint, 2), (std::vector<uint8_t>{0xE0, 0x30}));

  // A DINT holding 1 is the bytes 01 00 00 00; one bit right gives 00 80 00 00.
  t.Set<int32_t>(kTypeDint, 2, 1);
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeDint, 2, 1, 0, 4, 1, true, false, 0), 1);
  EXPECT_EQ((t.Get<int32_t>(kTypeDint, 2)), 32768);

  // Start element 1 of a two-element DINT array: bytes 4 to 7 only.
  t.Set<uint32_t>(kTypeUdint, 2, 0x11111111);
  t.Set<uint32_t>(kTypeUdint, 3, 0x00000001);
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeUdint, 2, 2, 1, 4, 1, true, false, 0), 1);
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 2)), 0x11111111u);
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 3)), 0x00008000u);
}

TEST(ShiftBitString, RefusedRangesChangeNothing) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  t.Set<uint32_t>(kTypeUdint, 2, 0xA5A5A5A5);
  t.Set<uint32_t>(kTypeUdint, 3, 0x5A5A5A5A);
  struct Row {
    uint16_t type_code;
    uint32_t count, start, n, shifts;
    uint8_t expected;
  };
  const Row rows[] = {
      {kTypeUdint, 2, 1, 5, 1, 0},           // start byte 4 + 5 > 8
      {kTypeUdint, 2, 0, 0, 1, 0},           // no bytes
      {kTypeUdint, 2, 0, 8, 256, 0},         // too many shifts
      {kTypeUdint, 2, 0, 8, 0, 1},           // zero shifts: done, nothing moves
      {kTypeUdint, 2, 0xFFFFFFFF, 4, 1, 0},  // a negative start does not wrap around
      {kTypeUdint, 2, 0x40000000, 4, 1, 0},  // start byte 2^32
      {kTypeUdint, 0x40000001, 0x40000000, 4, 1, 0},  // the count wraps 32 bits only in 32-bit arithmetic
      {kTypeDint, 60000, 59000, 4, 1, 0},     // beyond the block, whatever the count says
      {kTypeBool, 8, 0, 1, 1, 0},
      {kTypeReal, 2, 0, 4, 1, 0},
      {kTypeLreal, 1, 0, 8, 1, 0},
      {kTypeString, 1, 0, 1, 1, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ShiftBitString(t.vmdb, r.type_code, 2, r.count, r.start, r.n, r.shifts, true, false, 1), r.expected)
        << "type " << r.type_code << " start " << r.start << " n " << r.n << " shifts " << r.shifts;
  }
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 2)), 0xA5A5A5A5u);
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 3)), 0x5A5A5A5Au);
}

// The byte size of a long array is not cut to 16 bits: the last element of
// a 20000-element DINT array (bytes 79996 .. 79999) can be shifted.
TEST(ShiftBitString, LongArraysReachTheirLastByte) {
  tools::CodeImageBuilder b = testing::ValueImage();
  b.SetSizing(tools::ValueTable::k32Bit, 20010, 20010, 0);
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());
  t.Set<uint32_t>(kTypeUdint, 20000, 0x00000001);
  EXPECT_EQ(ShiftBitString(t.vmdb, kTypeUdint, 1, 20000, 19999, 4, 1, true, false, 0), 1);
  EXPECT_EQ((t.Get<uint32_t>(kTypeUdint, 20000)), 0x00008000u);
}

// One bit at a time, as the shift is defined: the reference for the routine,
// which moves all bits in one pass.
void ShiftStepByStep(std::vector<uint8_t>& b, uint32_t shifts, bool right, bool rotate, bool fill) {
  const size_t n = b.size();
  for (uint32_t s = 0; s < shifts; ++s) {
    if (right) {
      const unsigned in = rotate ? b[n - 1] & 1 : fill;
      for (size_t i = n - 1; i > 0; --i) b[i] = static_cast<uint8_t>(b[i] >> 1 | (b[i - 1] & 1) << 7);
      b[0] = static_cast<uint8_t>(b[0] >> 1 | in << 7);
    } else {
      const unsigned in = rotate ? b[0] >> 7 : fill;
      for (size_t i = 0; i + 1 < n; ++i) b[i] = static_cast<uint8_t>(b[i] << 1 | b[i + 1] >> 7);
      b[n - 1] = static_cast<uint8_t>(b[n - 1] << 1 | in);
    }
  }
}

TEST(ShiftBitString, ManyShiftsMatchSingleSteps) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  uint8_t* array = ByteArrayAddress(t.vmdb, 1);
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    const uint32_t n = 1 + random() % 5;
    const uint32_t start = random() % (16 - n);
    const uint32_t shifts = random() % 256;
    const bool right = random() & 1, rotate = random() & 1, fill = random() & 1;
    for (int i = 0; i < 15; ++i) array[i] = static_cast<uint8_t>(random());
    std::vector<uint8_t> expected = Bytes(array, 15);
    std::vector<uint8_t> range(expected.begin() + start, expected.begin() + start + n);
    ShiftStepByStep(range, shifts, right, rotate, fill);
    std::copy(range.begin(), range.end(), expected.begin() + start);
    ASSERT_EQ(ShiftBitString(t.vmdb, kTypeUsint, 1, 15, start, n, shifts, right, rotate, fill), 1);
    ASSERT_EQ(Bytes(array, 15), expected) << "n " << n << " start " << start << " shifts " << shifts
                                          << (right ? " right" : " left") << (rotate ? " rotate" : " shift")
                                          << " fill " << fill;
  }
}

}  // namespace
}  // namespace velmora
