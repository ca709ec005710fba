/*
 * Checks HexDigitValue against a table of digits, the characters bordering the three digit ranges,
 * and 0xC1, which is 'A' (0x41) with the top bit set.
 */
#include "text/hex_digit.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(HexDigit, BothCasesAndNothingAroundThem) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
      // the neighbours of each range
      {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},
      {' ', -1}, {'\0', -1}, {static_cast<char>(0xC1), -1},
  };
  // Printed as a number because '\0' would not show.
  for (const Case& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
}

}  // namespace
}  // namespace velmora
