/*
 * Checks FormatTraceText against literal texts: integer conversions, conversions it leaves as they
 * stand, and cutting to the buffer size. Calls go through Format, which supplies four values and a
 * buffer, checks the terminator and returns the text; one call is made directly, because Format
 * cannot pass a null buffer.
 */
#include "vm/trace_format.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

std::string Format(const std::string& format, int32_t a = 0, int32_t b = 0, int32_t c = 0, int32_t d = 0,
                   size_t size = 512) {
  const int32_t values[kTraceValueCount] = {a, b, c, d};
  // The buffer starts full of '#', so a missing terminator fails the check below instead of being
  // hidden by a zero byte already there.
  std::string out(size, '#');
  const size_t length = FormatTraceText(format, values, out.data(), size);
  EXPECT_EQ(out[length], '\0');
  return out.substr(0, length);
}

// Length modifiers do not narrow the value: 70000 stays 70000 under %hd. A zero under %c adds no
// character, so "[%c]" gives "[]".
TEST(TraceFormat, IntegerConversionsOverThe32BitValues) {
  const struct {
    const char* format;
    int32_t value;
    const char* text;
  } cases[] = {
      {"T=%ld", 5, "T=5"},        {"%d", -1, "-1"},          {"%i", 42, "42"},         {"%u", -1, "4294967295"},
      {"%lu", -1, "4294967295"},  {"%x", 255, "ff"},         {"%lX", 255, "FF"},       {"%#x", 255, "0xff"},
      {"%#X", 0, "0"},            {"%o", 8, "10"},           {"%#o", 8, "010"},        {"%08X", 0xBEEF, "0000BEEF"},
      {"%-5d|", 42, "42   |"},    {"%5d|", -42, "  -42|"},   {"%+d", 7, "+7"},         {"% d", 7, " 7"},
      {"%05d", -42, "-0042"},     {"%.3d", 7, "007"},        {"%5.3d", -7, " -007"},   {"%.0d", 0, ""},
      {"%hd", 70000, "70000"},    {"%lld", -2, "-2"},        {"%hhu", 300, "300"},     {"%c", 65, "A"},
      {"%3c|", 66, "  B|"},       {"[%c]", 0, "[]"},         {"%d", INT32_MIN, "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.value), c.text) << c.format;
}

TEST(TraceFormat, AnythingElseAppearsAsItStands) {
  const std::pair<const char*, const char*> cases[] = {
      {"%s", "%s"},          {"%n%n", "%n%n"},       {"%f %p %e", "%f %p %e"}, {"100%%", "100%"},
      {"%", "%"},            {"50% gone", "50% gone"}, {"%*d", "%*d"},           {"%ls", "%ls"},
      {"%lll", "%lll"},      {"%5s", "%5s"},
  };
  for (const auto& [format, text] : cases) EXPECT_EQ(Format(format, 1, 2, 3, 4), text) << format;
  EXPECT_EQ(Format("%d %s %d", 1, 2), "1 %s 2") << "a foreign conversion takes no value";
  EXPECT_EQ(Format("%d%d%d%d%d", 1, 2, 3, 4), "1234%d") << "a fifth conversion has no value";
}

TEST(TraceFormat, TheTextIsCutToTheBuffer) {
  // Size 6 leaves room for five characters and the terminator, so "12345678" ends after the 5.
  EXPECT_EQ(Format("%d%d", 1234, 5678, 0, 0, 6), "12345");
  EXPECT_EQ(Format("%512d", 1).size(), 511u);
  EXPECT_EQ(Format("%99999999999d", 1).size(), 511u) << "a huge width neither overflows nor runs on";
  EXPECT_EQ(Format("abc", 0, 0, 0, 0, 1), "");
  const int32_t values[kTraceValueCount] = {};
  // With no buffer there is no place even for a terminator, and the returned length is 0.
  EXPECT_EQ(FormatTraceText("abc", values, nullptr, 0), 0u);
}

}  // namespace
}  // namespace velmora
