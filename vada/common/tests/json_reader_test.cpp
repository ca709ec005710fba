/*
 * Checks the JSON reader and writer against tables of short texts and their expected results. The
 * parse helpers turn a result into one comparable string, or "fails" when the parser refuses the
 * text. Further tests cover the nesting cap, reuse of a container, member lookups, the locale of
 * numbers and the written form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/json_value.h"

namespace velmora::vada {
namespace {

// A compact view of a parse for comparisons: numbers with %.17g, strings in
// brackets, members in map order.
std::string Show(const JsonValue& value);

std::string ShowObject(const JsonObject& object) {
  std::string text = "{";
  for (const auto& [name, member] : object.members()) {
    // A size above 1 means a member already follows the opening brace, so a comma is due.
    if (text.size() > 1) text += ",";
    text += name + "=" + Show(*member);
  }
  return text + "}";
}

std::string Show(const JsonValue& value) {
  // The longest %.17g result, such as -1.7976931348623157e+308, has 24 characters and fits.
  // Seventeen significant digits tell any two different doubles apart.
  char number[32];
  switch (value.kind()) {
    case JsonKind::kNumber:
      std::snprintf(number, sizeof number, "%.17g", value.Number());
      return number;
    case JsonKind::kString:
      // The angle brackets keep the string "5" apart from the number 5, and a string "fails" apart
      // from a failed parse.
      return "<" + *value.Text() + ">";
    case JsonKind::kBool:
      return value.Bool() ? "true" : "false";
    case JsonKind::kNull:
      return "null";
    case JsonKind::kArray: {
      std::string text = "[";
      for (size_t i = 0; i < value.Array()->Count(); ++i) {
        if (i != 0) text += ',';
        text += Show(*value.Array()->At(i));
      }
      return text + "]";
    }
    case JsonKind::kObject:
      return ShowObject(*value.Object());
    case JsonKind::kInvalid:
      break;
  }
  return "invalid";
}

std::string ParseObject(const std::string& text) {
  JsonObject object;
  return JsonParseObjectText(text, object) ? ShowObject(object) : "fails";
}

// Reads through a stream because the text entry points accept only an object or an array at the
// top.
std::string ParseValue(const std::string& text) {
  std::istringstream in(text);
  JsonValue value;
  return JsonParseValue(in, value) ? Show(value) : "fails";
}

// The two "rt" cases mark the edge of the leniency: a missing value drops its member, but a comma
// before the brace demands another name and fails. The third case passes because vertical tab and
// form feed count as white space. [1] fails since this entry point needs an opening brace.
TEST(JsonReaderTest, ParameterTextsOfTheConfiguration) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {R"({"module_id":5})", "{module_id=5}"},
      {R"( { "module_id" : 5 } )", "{module_id=5}"},
      {"{\t\"module_id\"\r\n:\v2685403136\f}", "{module_id=2685403136}"},
      {"{}", "{}"},
      {R"({"rt":1,})", "fails"},
      {R"({"rt":})", "{}"},
      {R"({"vf":"ADC","rt":"+/-10V"})", "{rt=<+/-10V>,vf=<ADC>}"},
      {R"({"a":1,"a":2})", "{a=2}"},
      {R"({"a":"open)", "fails"},
      {R"({"a":1)", "fails"},
      {R"({"a" 1})", "fails"},
      {R"({a:1})", "fails"},
      {R"({"module_id":5} trailing text)", "{module_id=5}"},
      {"[1]", "fails"},
      {"", "fails"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseObject(c.text), c.parsed) << c.text;
}

// "nul" ends before the literal is complete. In the "end\" case the backslash escapes the last
// quote, so the string never closes. [1 2] fails because neither a comma nor a bracket follows the
// 1.
TEST(JsonReaderTest, ValuesOfEveryKind) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"nul", "fails"},
      {"-12.5e1", "-125"},
      {"[]", "[]"},
      {"[1,2,]", "[1,2]"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"[1 2]", "fails"},
      {R"(["\u00e9"])", R"([<\u00e9>])"},
      {R"("a\tb\"c\\d\/e\bf\fg\nh\ri")", "<a\tb\"c\\d/e\bf\fg\nh\ri>"},
      {R"("\q")", R"(<\q>)"},
      {R"("end\)", "fails"},
      {"{\"k\":[{\"x\":null}]}", "{k=[{x=null}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseValue(c.text), c.parsed) << c.text;
}

TEST(JsonReaderTest, NestingDeeperThanTheCapFailsInsteadOfTheStack) {
  auto nested = [](int depth, const char* open, const char* inner, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_NE(ParseValue(nested(kJsonMaxDepth, "[", "1", "]")), "fails");
  EXPECT_EQ(ParseValue(nested(kJsonMaxDepth + 1, "[", "1", "]")), "fails");
  // The inner {} is a level of its own, so 63 wrappers make the 64 levels allowed and 64 wrappers
  // make one too many.
  EXPECT_NE(ParseObject(nested(kJsonMaxDepth - 1, "{\"a\":", "{}", "}")), "fails");
  EXPECT_EQ(ParseObject(nested(kJsonMaxDepth, "{\"a\":", "{}", "}")), "fails");
  EXPECT_EQ(ParseValue(nested(100000, "[", "", "")), "fails") << "an unterminated flood";
  // Objects and arrays share one depth count: 32 pairs use up the 64 levels and the next brace is
  // refused.
  EXPECT_EQ(ParseValue(nested(100000, "{\"a\":[", "", "")), "fails");
}

TEST(JsonReaderTest, AContainerIsEmptiedBeforeItIsParsedInto) {
  JsonObject object;
  ASSERT_TRUE(JsonParseObjectText(R"({"a":1,"b":2})", object));
  ASSERT_TRUE(JsonParseObjectText(R"({"c":3})", object));
  EXPECT_EQ(ShowObject(object), "{c=3}");
  JsonArray array;
  ASSERT_TRUE(JsonParseArrayText("[1,2,3]", array));
  // The 4 is appended before the closing bracket is found missing. A count of 1 therefore also
  // shows that the three earlier values are gone.
  EXPECT_FALSE(JsonParseArrayText("[4", array)) << "values before the failure stay";
  EXPECT_EQ(array.Count(), 1u);
}

TEST(JsonReaderTest, MemberLookupsOfMissingOrOtherKinds) {
  JsonObject object;
  ASSERT_TRUE(JsonParseObjectText(R"({"n":5.9,"s":"Q09","b":true,"a":[1],"o":{}})", object));
  EXPECT_EQ(object.GetNumber("n"), 5.9);
  EXPECT_EQ(object.GetNumber("s"), 0.0);
  EXPECT_EQ(object.GetNumber("missing"), 0.0);
  EXPECT_STREQ(static_cast<const char*>(object.Get("s")), "Q09");
  EXPECT_STREQ(object.GetString("s"), "Q09");
  EXPECT_EQ(object.GetString("n"), nullptr);
  EXPECT_EQ(object.Get("missing"), nullptr);
  EXPECT_EQ(object.Get("n"), nullptr) << "a number has no pointer payload";
  // Get hands out the address of the stored container, not a copy, so it must equal the typed
  // view's pointer.
  EXPECT_EQ(object.Get("a"), object.Find("a")->Array());
  EXPECT_EQ(object.Get("o"), object.Find("o")->Object());
  EXPECT_TRUE(object.Find("b")->Bool());
  EXPECT_EQ(object.Find("missing"), nullptr);
}

TEST(JsonReaderTest, NumbersAreReadInTheClassicLocaleWhateverTheStreamSays) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // JsonParseArrayText would set the classic locale itself, so the test passes its own stream to
  // reach the locale switch in JsonParseNumber. With a decimal comma in force, extraction would
  // stop after the 1 and the array would fail at the point.
  std::istringstream in("[1.5]");
  // The locale takes ownership of the facet and deletes it with its last copy.
  in.imbue(std::locale(std::locale::classic(), new Comma));
  JsonValue value;
  ASSERT_TRUE(JsonParseValue(in, value));
  EXPECT_EQ(Show(value), "[1.5]");
}

TEST(JsonWriterTest, WritesTheInverseFormWithEscapes) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {R"({"vf":"ADC","rt":"+/-10V"})", R"({"rt": "+\/-10V", "vf": "ADC"})"},
      {R"([1.5, true, false, null, [], {}])", "[1.5, true, false, null, [], {}]"},
      {"[3.14159265358979]", "[3.14159]"},
      {"[\"a\\\"b\\\\c\\b\\f\\n\\r\\t\x01\x1f\"]", R"(["a\"b\\c\b\f\n\r\t\u0001\u001f"])"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    JsonValue value;
    ASSERT_TRUE(JsonParseValue(in, value)) << c.text;
    std::ostringstream out;
    JsonWriteValue(out, value);
    EXPECT_EQ(out.str(), c.written) << c.text;
  }
  std::ostringstream out;
  // A default-constructed value is still kInvalid, the one kind the parse cases above cannot
  // deliver.
  JsonWriteValue(out, JsonValue());
  EXPECT_EQ(out.str(), "") << "an invalid value writes nothing";
}

}  // namespace
}  // namespace velmora::vada
