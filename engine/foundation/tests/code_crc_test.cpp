#include "foundation/code_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora {
namespace {

TEST(CodeCrc, CheckValues) {
  EXPECT_EQ(CodeCrc("abc", 3), 0x1709BF76u);
  EXPECT_EQ(CodeCrc("123456789", 9), 0x4844DAEDu);
  EXPECT_EQ(CodeCrc("", 0), kCodeCrcStart);  // no final XOR: nothing fed leaves the start value
}

// The sliced table walk against the builder's bit-by-bit CRC, at every length
// and alignment around the eight-byte step, and fed in pieces.
TEST(CodeCrc, MatchesBitwiseReferenceAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; start + length <= data.size(); length += (length < 40 ? 1 : 37)) {
      const uint8_t* p = data.data() + start;
      const uint32_t expected = tools::BuilderCrc(p, length);
      ASSERT_EQ(CodeCrc(p, length), expected) << "start " << start << " length " << length;
      const size_t split = length / 3;
      EXPECT_EQ(CodeCrcUpdate(CodeCrcUpdate(kCodeCrcStart, p, split), p + split, length - split), expected);
    }
  }
}

}  // namespace
}  // namespace velmora
