// The module parameter text as the system groups of the libraries read it.
#include <gtest/gtest.h>

#include <string>

#include "parameter_text.h"

namespace velmora::modules {
namespace {

// In "0,On Call,200,3,1000" the 0 is the data format, 200 the time-out, 3 the retry count and 1000
// the fail interval, which 'I' places behind the retries.
constexpr SystemVariant kBrask08 = {Series::kBrask, "F", 'I', TypeCodeSource::kReadBack, FormatLayout::kBit5,
                                    SettingSource::kNone};
// No item follows the retries here, so the fail interval is the second number after Periodic, and
// On Call leaves it at 0.
constexpr SystemVariant kTolm01 = {Series::kTolm, "F", '\0', TypeCodeSource::kZero, FormatLayout::kBit5,
                                   SettingSource::kNone};
// Three items stand before the scan mode: data format, type code and format bits. The setting byte
// has no item of its own and is derived from the type item.
constexpr SystemVariant kTolm08 = {Series::kTolm, "FTX", '\0', TypeCodeSource::kText, FormatLayout::kBits2To5,
                                   SettingSource::kTypeDecimalModulo30};
constexpr SystemVariant kTolm04Z = {Series::kTolm, "FS", '\0', TypeCodeSource::kZero, FormatLayout::kBit5,
                                    SettingSource::kItemS};
constexpr SystemVariant kTolm02D = {Series::kTolm, "FTL", '\0', TypeCodeSource::kText, FormatLayout::kBit5,
                                    SettingSource::kNone};
// 'E' expects a cold-junction item behind the retries; a text that ends with the retry count is
// refused.
constexpr SystemVariant kTolm05 = {Series::kTolm, "FT", 'E', TypeCodeSource::kText, FormatLayout::kBit5,
                                   SettingSource::kNone};
// With no leading items the scan mode comes first, so an empty text is refused for the missing
// mode and not for an earlier item.
constexpr SystemVariant kBraskDI = {Series::kBrask, "", 'I', TypeCodeSource::kNone, FormatLayout::kBit5,
                                    SettingSource::kNone};
constexpr SystemVariant kTolmDO = {Series::kTolm, "", '\0', TypeCodeSource::kNone, FormatLayout::kBit5,
                                   SettingSource::kNone};

// "class period fail timeout retries" of a text that reads.
std::string Timing(const SystemVariant& variant, const std::string& text) {
  ModuleParameters p;
  const char* error = nullptr;
  // The size counts the terminating NUL. A refusal has to set error, because appending a null
  // pointer to the string would be undefined.
  if (!ReadModuleParameters(text.c_str(), text.size() + 1, variant, &p, &error)) return std::string("refused: ") + error;
  return std::to_string(p.scan_class) + " " + std::to_string(p.period_ms) + " " + std::to_string(p.fail_interval_ms) +
         " " + std::to_string(p.timeout_ms) + " " + std::to_string(p.retries);
}

// Class 0 is On Call, 1 Continuous and 2 Periodic. The mode word ignores case, but a blank in
// front of "On Call" makes it read as class 1.
TEST(ParameterText, ScanModesAndTimes) {
  struct Case {
    const SystemVariant* variant;
    const char* text;
    const char* expected;
  } cases[] = {
      {&kBrask08, "2,Periodic,500,0,200,3,1000", "2 500 1000 200 3"},
      {&kBrask08, "0,Periodic,500,2000,200,3,1000", "2 500 1000 200 3"},  // the fail interval replaces 2000
      {&kBrask08, "0,On Call,100,2,5000", "0 0 5000 100 2"},
      {&kBrask08, "0,,On Call,200,3,1000", "0 0 1000 200 3"},             // a run of commas is one separator
      {&kBrask08, ",0,On Call,200,3,1000", "0 0 1000 200 3"},             // and so is a leading one
      {&kBrask08, "0, On Call,200,3,1000", "1 0 1000 200 3"},             // a blank makes it another word
      {&kBrask08, "0,on call,200,3,1000", "0 0 1000 200 3"},
      {&kBrask08, "0,Continuous,200,3,1000,99,extra", "1 0 1000 200 3"},
      {&kTolm01, "0,PERIODIC,500,2000,200,3", "2 500 2000 200 3"},
      {&kTolm01, "0,On Call,200,3", "0 0 0 200 3"},
      {&kTolm01, "0,Periodic,-1,2000,200,3", "2 -1 2000 200 3"},           // a negative period waits very long
      {&kBraskDI, "On Call,200,3,2000", "0 0 2000 200 3"},
      {&kTolmDO, "Periodic,100,1000,50,1", "2 100 1000 50 1"},
      {&kTolm05, "0,30,Periodic,1000,5000,300,2,E", "2 1000 5000 300 2"},
      // Refused at Init: a missing item, a negative time-out or retry count.
      {&kBrask08, "0,On Call,200,3", "refused: the fail interval is missing"},
      {&kBrask08, "0,Periodic,500", "refused: the second number after Periodic is missing"},
      {&kBrask08, "", "refused: an item before the scan mode is missing"},
      {&kBraskDI, "", "refused: the scan mode is missing"},
      {&kTolm01, "0,On Call,200", "refused: the retry count is missing"},
      {&kTolm05, "0,30,Periodic,1000,5000,300,2", "refused: the cold-junction item is missing"},
      {&kTolm01, "0,On Call,-200,3", "refused: the time-out and the retry count must not be negative"},
      {&kTolm01, "0,On Call,200,-1", "refused: the time-out and the retry count must not be negative"},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed text tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Timing(*c.variant, c.text), c.expected) << c.text;
}

TEST(ParameterText, HexAndCharacterItems) {
  ModuleParameters p;
  const char* error = nullptr;
  // Blanks around a number do no harm, unlike one before the scan mode. The same item 30 gives
  // type code 0x30 in hex and 30 % 30 = 0 as the setting byte.
  ASSERT_TRUE(ReadModuleParameters("0x12, 30 ,a,Periodic,1,2,3,4", 128, kTolm08, &p, &error));
  EXPECT_EQ(p.data_format, 0x12);
  EXPECT_EQ(p.type_code, 0x30);
  EXPECT_EQ(p.format_bits, 0xA);
  EXPECT_EQ(p.setting_byte, 0);  // 30 read as decimal, modulo 30
  // 32 % 30 leaves 2.
  ASSERT_TRUE(ReadModuleParameters("2,32,A,On Call,1,2", 128, kTolm08, &p, &error));
  EXPECT_EQ(p.setting_byte, 2);
  ASSERT_TRUE(ReadModuleParameters("-1,zz,Periodic,1,2,3,4,Enable", 128, kTolm05, &p, &error));
  EXPECT_EQ(p.data_format, 0xFF);  // the low 8 bits of -1
  EXPECT_EQ(p.type_code, 0);       // no digits
  EXPECT_EQ(p.cjc, 'E');
  // Only the first character of the item is kept, as with "Enable" above and "Hold" below.
  ASSERT_TRUE(ReadModuleParameters("0,Sx,On Call,1,2", 128, kTolm04Z, &p, &error));
  EXPECT_EQ(p.setting_byte, 'S');
  ASSERT_TRUE(ReadModuleParameters("0,1F,Hold,On Call,1,2", 128, kTolm02D, &p, &error));
  EXPECT_EQ(p.display_mode, 'H');
  EXPECT_EQ(p.type_code, 0x1F);
  // Both numbers exceed INT32_MAX. The time-out is clamped, and the retry count 2147483648 must
  // not wrap, since a negative count would be refused.
  ASSERT_TRUE(ReadModuleParameters("0,On Call,99999999999,2147483648,1", 128, kBrask08, &p, &error));
  EXPECT_EQ(p.timeout_ms, INT32_MAX);
}

TEST(ParameterText, LengthAndArea) {
  ModuleParameters p;
  const char* error = nullptr;
  std::string text = "0,On Call,200,3,1000";
  // The text has 20 characters, so 107 commas fill it to the 127 allowed without adding an item.
  // One more makes 128, which is refused although the area of 200 would hold it.
  text += std::string(127 - text.size(), ',');
  EXPECT_TRUE(ReadModuleParameters(text.c_str(), 200, kBrask08, &p, &error));
  text += ",";
  EXPECT_FALSE(ReadModuleParameters(text.c_str(), 200, kBrask08, &p, &error));
  EXPECT_STREQ(error, "the parameter text is longer than 127 characters");
  // A text without NUL in its record reads up to the record's end.
  const char unterminated[] = {'0', ',', 'O', 'n', ' ', 'C', 'a', 'l', 'l', ',', '2', ',', '1', ',', '9'};
  // sizeof counts 15 characters and no NUL, so the last item, the 9, ends with the area.
  ASSERT_TRUE(ReadModuleParameters(unterminated, sizeof unterminated, kBrask08, &p, &error));
  EXPECT_EQ(p.fail_interval_ms, 9);
  EXPECT_FALSE(ReadModuleParameters(nullptr, 0, kBrask08, &p, &error));
}

}  // namespace
}  // namespace velmora::modules
