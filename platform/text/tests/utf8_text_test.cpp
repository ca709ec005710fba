/*
 * Checks the encoder by exact bytes at one to four bytes per character, and the two wide-text
 * readers built on it.
 */
#include "text/utf8_text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8Text, EncodesEveryLengthAndReplacesWhatIsNoCharacter) {
  struct Case {
    uint32_t code;
    std::string utf8;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},    // lone surrogate
      {0x110000, "\xEF\xBF\xBD"},  // above the last character
  };
  for (const Case& c : cases) {
    std::string out;
    AppendUtf8(out, c.code);
    EXPECT_EQ(out, c.utf8) << std::hex << c.code;
  }
}

TEST(Utf8Text, SixteenBitUnitsJoinSurrogatePairsOnly) {
  // 0xD83D gives 0x3D << 10 = 0xF400, 0xDE00 gives 0x200; with 0x10000 added that is U+1F600.
  const char16_t pair[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
  EXPECT_EQ(Utf8FromUtf16(pair), "a\xF0\x9F\x98\x80" "b");
  // A low half with none before it, then a high half followed by a letter.
  const char16_t lone[] = {0xDC00, 0xD800, u'c', 0};
  EXPECT_EQ(Utf8FromUtf16(lone), "\xEF\xBF\xBD\xEF\xBF\xBD" "c");
  EXPECT_EQ(Utf8FromWide(L"\\System_Disk\\Velmora"), "\\System_Disk\\Velmora");
}

}  // namespace
}  // namespace velmora
