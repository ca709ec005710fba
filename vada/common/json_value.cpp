/*
 * Stores one JSON value at a time behind a kind tag and finds object members by name. The setters
 * reset the value before they store, so the tag and the filled storage stay in step and the
 * previous tree is freed. Member lookups go through Find and then read the value through its tag.
 */
#include "common/json_value.h"

namespace velmora::vada {

// Defined here because the array and object types are still incomplete inside the class, and
// destroying their unique_ptr needs the full types.
JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;

void JsonValue::Reset() {
  kind_ = JsonKind::kInvalid;
  boolean_ = false;
  number_ = 0.0;
  // Swapping with a temporary gives the buffer back; clear() could keep its capacity.
  std::string().swap(text_);
  array_.reset();
  object_.reset();
}

// The pointer carries no type, so a caller must know the kind before casting it.
const void* JsonValue::Payload() const {
  switch (kind_) {
    case JsonKind::kString:
      return text_.c_str();
    case JsonKind::kArray:
      return array_.get();
    case JsonKind::kObject:
      return object_.get();
    default:
      return nullptr;
  }
}

void JsonValue::SetNumber(double number) {
  Reset();
  kind_ = JsonKind::kNumber;
  number_ = number;
}

void JsonValue::SetString(std::string text) {
  Reset();
  kind_ = JsonKind::kString;
  text_ = std::move(text);
}

void JsonValue::SetBool(bool value) {
  Reset();
  kind_ = JsonKind::kBool;
  boolean_ = value;
}

void JsonValue::SetNull() {
  Reset();
  kind_ = JsonKind::kNull;
}

void JsonValue::SetArray(std::unique_ptr<JsonArray> array) {
  Reset();
  // A null pointer leaves the value invalid, so a value tagged kArray has an array to dereference.
  if (array == nullptr) return;
  kind_ = JsonKind::kArray;
  array_ = std::move(array);
}

void JsonValue::SetObject(std::unique_ptr<JsonObject> object) {
  Reset();
  if (object == nullptr) return;
  kind_ = JsonKind::kObject;
  object_ = std::move(object);
}

const JsonValue* JsonObject::Find(std::string_view name) const {
  const auto it = members_.find(name);
  return it != members_.end() ? it->second.get() : nullptr;
}

const void* JsonObject::Get(std::string_view name) const {
  const JsonValue* value = Find(name);
  return value != nullptr ? value->Payload() : nullptr;
}

double JsonObject::GetNumber(std::string_view name) const {
  const JsonValue* value = Find(name);
  return value != nullptr ? value->Number() : 0.0;
}

const char* JsonObject::GetString(std::string_view name) const {
  const JsonValue* value = Find(name);
  return value != nullptr ? value->String() : nullptr;
}

void JsonObject::Set(std::string name, std::unique_ptr<JsonValue> value) {
  members_.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace velmora::vada
