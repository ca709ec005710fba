/*
 * Turns a value tree back into JSON text on an output stream. JsonWriteValue picks the form by the
 * kind tag, and the array and object writers call it again for their elements, so the recursion
 * goes as deep as the tree. Elements and member values are dereferenced unchecked and must not be
 * null.
 */
#include <cstdio>

#include "common/json_value.h"

namespace velmora::vada {

void JsonWriteValue(std::ostream& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNumber:
      // The stream's precision applies: at the default six digits, 3.14159265358979 is written as
      // 3.14159.
      out << value.Number();
      break;
    case JsonKind::kString:
      JsonWriteString(out, *value.Text());
      break;
    case JsonKind::kBool:
      out << (value.Bool() ? "true" : "false");
      break;
    case JsonKind::kNull:
      out << "null";
      break;
    case JsonKind::kArray:
      JsonWriteArray(out, *value.Array());
      break;
    case JsonKind::kObject:
      JsonWriteObject(out, *value.Object());
      break;
    case JsonKind::kInvalid:
      break;
  }
}

void JsonWriteString(std::ostream& out, std::string_view text) {
  out << '"';
  for (const char c : text) {
    switch (c) {
      case '"':
      case '/':
      case '\\':
        out << '\\' << c;
        break;
      case 8:
        out << "\\b";
        break;
      case 12:
        out << "\\f";
        break;
      case 10:
        out << "\\n";
        break;
      case 13:
        out << "\\r";
        break;
      case 9:
        out << "\\t";
        break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass as a control
        // byte without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out << escape;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

void JsonWriteArray(std::ostream& out, const JsonArray& array) {
  out << '[';
  for (size_t i = 0; i < array.Count(); ++i) {
    if (i != 0) out << ", ";
    JsonWriteValue(out, *array.At(i));
  }
  out << ']';
}

void JsonWriteObject(std::ostream& out, const JsonObject& object) {
  out << '{';
  bool first = true;
  for (const auto& [name, value] : object.members()) {
    if (!first) out << ", ";
    first = false;
    JsonWriteString(out, name);
    out << ": ";
    JsonWriteValue(out, *value);
  }
  out << '}';
}

}  // namespace velmora::vada
