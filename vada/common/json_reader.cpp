// The reader tries the alternatives of a value in a fixed order and puts back
// what a failed literal consumed, so it needs nothing but an input stream.
// Every container level carries its depth; the cap keeps hostile nesting from
// exhausting the stack of the thread that opens a driver.
#include <cstring>
#include <locale>
#include <sstream>

#include "common/json_value.h"

namespace velmora::vada {
namespace {

// ParseValueAt, ParseArrayAt and ParseObjectAt call one another, so all three are declared before
// the first body.
bool ParseValueAt(std::istream& in, JsonValue& value, int depth);
bool ParseArrayAt(std::istream& in, JsonArray& array, int depth);
bool ParseObjectAt(std::istream& in, JsonObject& object, int depth);

bool ParseValueAt(std::istream& in, JsonValue& value, int depth) {
  // The value starts as kInvalid and only an alternative that succeeds sets it, so a false return
  // leaves it invalid.
  value.Reset();
  std::string text;
  if (JsonParseString(in, text)) {
    value.SetString(std::move(text));
    return true;
  }
  // The number attempt clears the stream's fail state when it misses, so the literals and
  // containers tried after it can still read.
  double number = 0.0;
  if (JsonParseNumber(in, number)) {
    value.SetNumber(number);
    return true;
  }
  uint8_t boolean = 0;
  if (JsonParseBool(in, boolean)) {
    value.SetBool(boolean != 0);
    return true;
  }
  if (JsonParseNull(in)) {
    value.SetNull();
    return true;
  }
  in >> std::ws;
  if (in.peek() == '[') {
    auto array = std::make_unique<JsonArray>();
    if (ParseArrayAt(in, *array, depth)) {
      value.SetArray(std::move(array));
      return true;
    }
  }
  auto object = std::make_unique<JsonObject>();
  if (ParseObjectAt(in, *object, depth)) {
    value.SetObject(std::move(object));
    return true;
  }
  return false;
}

bool ParseArrayAt(std::istream& in, JsonArray& array, int depth) {
  array.Clear();
  // The depth test runs before the bracket is consumed. With the outermost container at depth 0,
  // depths 0 to 63 pass and the 65th level fails at 64 with its "[" still unread. The enclosing
  // container then finds that bracket instead of its own closing one and fails too.
  if (depth >= kJsonMaxDepth || !JsonMatch("[", in)) return false;
  for (;;) {
    auto value = std::make_unique<JsonValue>();
    // A value that does not parse is discarded before Append, so the array holds parsed values
    // only. In [1,2,] the attempt after the second comma fails on "]", the loop ends and the match
    // below accepts the bracket.
    if (!ParseValueAt(in, *value, depth + 1)) break;
    array.Append(std::move(value));
    if (!JsonMatch(",", in)) break;
  }
  return JsonMatch("]", in);
}

bool ParseObjectAt(std::istream& in, JsonObject& object, int depth) {
  object.Clear();
  if (depth >= kJsonMaxDepth || !JsonMatch("{", in)) return false;
  if (JsonMatch("}", in)) return true;
  for (;;) {
    std::string name;
    // A comma must be followed by another name: {"rt":1,} fails here, while the empty object was
    // already accepted above.
    if (!JsonParseString(in, name) || !JsonMatch(":", in)) return false;
    auto value = std::make_unique<JsonValue>();
    // Leaving the loop drops this member, but the object stands only if "}" comes next: {"rt":}
    // gives {}, {"rt":x} fails.
    if (!ParseValueAt(in, *value, depth + 1)) break;
    object.Set(std::move(name), std::move(value));
    if (!JsonMatch(",", in)) break;
  }
  return JsonMatch("}", in);
}

// The stream owns a copy of the text, and the classic locale lets JsonParseNumber extract without
// switching locales.
std::istringstream ClassicStream(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  return in;
}

}  // namespace

bool JsonMatch(const char* literal, std::istream& in) {
  in >> std::ws;
  const size_t length = std::strlen(literal);
  size_t matched = 0;
  while (in.good() && matched < length) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) break;  // ended first: nothing put back
    if (static_cast<char>(c) != literal[matched]) {
      // The mismatched character goes back first, then the matched ones from last to first, so the
      // stream reads as before. For "true" against "trap", the order is a, r, t. White space
      // skipped at the start stays consumed.
      in.putback(static_cast<char>(c));
      while (matched > 0) in.putback(literal[--matched]);
      return false;
    }
    ++matched;
  }
  return matched == length;
}

bool JsonParseString(std::istream& in, std::string& out) {
  out.clear();
  if (!JsonMatch("\"", in)) return false;
  while (in.good()) {
    // The result stays an int until the end test, because byte 0xFF narrowed to a signed char
    // would equal the end marker.
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return false;
    if (c == '"') return true;
    if (c == '\\') {
      c = in.get();
      if (c == std::char_traits<char>::eof()) return false;
      switch (c) {
        case '"':
        case '/':
        case '\\':
          break;
        case 'b':
          c = 8;
          break;
        case 'f':
          c = 12;
          break;
        case 'n':
          c = 10;
          break;
        case 'r':
          c = 13;
          break;
        case 't':
          c = 9;
          break;
        default:  // "\u" and unknown escapes stay as written
          out += '\\';
          break;
      }
    }
    out += static_cast<char>(c);
  }
  return false;
}

// Extraction goes into a local because a failed one also writes its target; out changes only on
// success.
bool JsonParseNumber(std::istream& in, double& out) {
  double number = 0.0;
  if (in.getloc() == std::locale::classic()) {
    in >> number;
  } else {
    const std::locale saved = in.imbue(std::locale::classic());
    in >> number;
    in.imbue(saved);
  }
  if (in.fail()) {
    // Without the clear, JsonMatch would refuse each later alternative, since it reads only while
    // the stream is good. Characters the extraction took are not put back: in [-] the minus is
    // gone and the array reads as empty.
    in.clear();
    return false;
  }
  out = number;
  return true;
}

bool JsonParseBool(std::istream& in, uint8_t& out) {
  if (JsonMatch("true", in)) {
    out = 1;
    return true;
  }
  if (JsonMatch("false", in)) {
    out = 0;
    return true;
  }
  return false;
}

bool JsonParseNull(std::istream& in) { return JsonMatch("null", in); }

bool JsonParseValue(std::istream& in, JsonValue& value) { return ParseValueAt(in, value, 0); }
bool JsonParseArray(std::istream& in, JsonArray& array) { return ParseArrayAt(in, array, 0); }
bool JsonParseObject(std::istream& in, JsonObject& object) { return ParseObjectAt(in, object, 0); }

bool JsonParseObjectText(std::string_view text, JsonObject& object) {
  std::istringstream in = ClassicStream(text);
  return JsonParseObject(in, object);
}

bool JsonParseArrayText(std::string_view text, JsonArray& array) {
  std::istringstream in = ClassicStream(text);
  return JsonParseArray(in, array);
}

}  // namespace velmora::vada
