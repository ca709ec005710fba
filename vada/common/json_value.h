#pragma once
// The JSON reader of the drivers' parameter texts: {"module_id": n} of a slot
// card, {"rt": ..., "vf": ...} of an analog channel, the OPC UA driver's user
// list and certificate settings. Values live on the heap behind a kind tag;
// destroying a value, array or object frees the whole tree below it.
//
// The reader parses from an input stream by trying alternatives and putting
// characters back, and it is lenient where the configuration tools have always
// relied on it: an array may end in a comma, a member whose value does not
// parse is dropped, a number may carry a leading plus sign, "\u" escapes are
// kept as written and a later duplicate member wins. Strings are byte strings.
// Nesting deeper than kJsonMaxDepth fails the parse instead of the stack.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vada {

class JsonArray;
class JsonObject;

enum class JsonKind : uint8_t {
  kNumber = 0,
  kString = 1,
  kBool = 2,
  kNull = 3,
  kArray = 4,
  kObject = 5,
  kInvalid = 6,  // not parsed, or its parse failed
};

// Containers nested deeper than this (the outermost counts as 1) fail.
constexpr int kJsonMaxDepth = 64;

class JsonValue {
 public:
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  // Releases the string, array or object held; the value becomes invalid.
  void Reset();

  JsonKind kind() const { return kind_; }
  bool IsNumber() const { return kind_ == JsonKind::kNumber; }
  bool IsString() const { return kind_ == JsonKind::kString; }
  bool IsBool() const { return kind_ == JsonKind::kBool; }
  bool IsNull() const { return kind_ == JsonKind::kNull; }
  bool IsArray() const { return kind_ == JsonKind::kArray; }
  bool IsObject() const { return kind_ == JsonKind::kObject; }

  // The string's characters (NUL-terminated), the array or the object; null
  // for the other kinds.
  const void* Payload() const;
  // Typed views; 0, false or null when the value is of another kind.
  double Number() const { return IsNumber() ? number_ : 0.0; }
  bool Bool() const { return IsBool() && boolean_; }
  const char* String() const { return IsString() ? text_.c_str() : nullptr; }
  const std::string* Text() const { return IsString() ? &text_ : nullptr; }
  const JsonArray* Array() const { return IsArray() ? array_.get() : nullptr; }
  const JsonObject* Object() const { return IsObject() ? object_.get() : nullptr; }

  void SetNumber(double number);
  void SetString(std::string text);
  void SetBool(bool value);
  void SetNull();
  void SetArray(std::unique_ptr<JsonArray> array);
  void SetObject(std::unique_ptr<JsonObject> object);

 private:
  JsonKind kind_ = JsonKind::kInvalid;
  bool boolean_ = false;
  double number_ = 0.0;
  std::string text_;
  std::unique_ptr<JsonArray> array_;
  std::unique_ptr<JsonObject> object_;
};

// Values in text order.
class JsonArray {
 public:
  size_t Count() const { return values_.size(); }
  // Null past the end.
  const JsonValue* At(size_t i) const { return i < values_.size() ? values_[i].get() : nullptr; }
  void Append(std::unique_ptr<JsonValue> value) { values_.push_back(std::move(value)); }
  void Clear() { values_.clear(); }

 private:
  std::vector<std::unique_ptr<JsonValue>> values_;
};

// Members ordered by the bytes of their names (not by their order in the text).
class JsonObject {
 public:
  using Members = std::map<std::string, std::unique_ptr<JsonValue>, std::less<>>;

  size_t Count() const { return members_.size(); }
  const Members& members() const { return members_; }
  // The member's value, or null when the object has no such member.
  const JsonValue* Find(std::string_view name) const;
  // The member value's Payload(); null for a missing member.
  const void* Get(std::string_view name) const;
  // The member's number; 0 for a missing member or one that is not a number.
  double GetNumber(std::string_view name) const;
  // The member's string; null for a missing member or one that is not a string.
  const char* GetString(std::string_view name) const;

  // Stores the value under the name, replacing an earlier one.
  void Set(std::string name, std::unique_ptr<JsonValue> value);
  void Clear() { members_.clear(); }

 private:
  Members members_;
};

// Parsers: each skips white space first and answers whether it parsed.
// Text after the parsed value is not looked at.
bool JsonMatch(const char* literal, std::istream& in);
bool JsonParseString(std::istream& in, std::string& out);
bool JsonParseNumber(std::istream& in, double& out);
bool JsonParseBool(std::istream& in, uint8_t& out);
bool JsonParseNull(std::istream& in);
bool JsonParseValue(std::istream& in, JsonValue& value);
// The container is emptied first; on failure it keeps what was stored before
// the failure until it is destroyed or parsed into again.
bool JsonParseArray(std::istream& in, JsonArray& array);
bool JsonParseObject(std::istream& in, JsonObject& object);

// The drivers' way in: an object or an array from a copy of the text.
bool JsonParseObjectText(std::string_view text, JsonObject& object);
bool JsonParseArrayText(std::string_view text, JsonArray& array);

// The writer: the inverse form of a value (numbers in the stream's default
// formatting, "\u00XX" for control bytes without a short escape). An invalid
// value writes nothing.
void JsonWriteValue(std::ostream& out, const JsonValue& value);
void JsonWriteString(std::ostream& out, std::string_view text);
void JsonWriteArray(std::ostream& out, const JsonArray& array);
void JsonWriteObject(std::ostream& out, const JsonObject& object);

}  // namespace velmora::vada
