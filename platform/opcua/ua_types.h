#pragma once
// The built-in types of OPC UA as this server keeps them in memory: node ids,
// names, texts, time stamps, variants and data values. Texts are UTF-8;
// byte strings, XML elements and GUIDs are kept as raw bytes in std::string.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ua_status.h"

namespace velmora::ua {

enum class BuiltInType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

class UaNodeId {
 public:
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };

  UaNodeId() = default;
  UaNodeId(uint32_t id, uint16_t ns = 0) : ns_(ns), numeric_(id) {}
  UaNodeId(std::string text, uint16_t ns) : kind_(Kind::String), ns_(ns), text_(std::move(text)) {}
  static UaNodeId Opaque(std::string bytes, uint16_t ns);
  static UaNodeId Guid(std::string sixteen_bytes, uint16_t ns);

  Kind kind() const { return kind_; }
  uint16_t namespaceIndex() const { return ns_; }
  uint32_t identifierNumeric() const { return numeric_; }
  // The text of a string id, the bytes of an opaque or GUID id.
  const std::string& identifierText() const { return text_; }
  bool isNull() const;
  // "ns=2;i=10000", "ns=1;s=Name": for traces and test messages.
  std::string toString() const;

  bool operator==(const UaNodeId& o) const {
    return kind_ == o.kind_ && ns_ == o.ns_ && numeric_ == o.numeric_ && text_ == o.text_;
  }
  bool operator!=(const UaNodeId& o) const { return !(*this == o); }
  size_t hash() const;

 private:
  Kind kind_ = Kind::Numeric;
  uint16_t ns_ = 0;
  uint32_t numeric_ = 0;
  std::string text_;
};

struct UaNodeIdHash {
  size_t operator()(const UaNodeId& id) const { return id.hash(); }
};

// A node id that may name a node of another server or namespace URI. The
// server resolves none of them: it keeps what a client sent.
struct UaExpandedNodeId {
  UaNodeId nodeId;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
  bool operator==(const UaExpandedNodeId& o) const {
    return nodeId == o.nodeId && namespaceUri == o.namespaceUri && serverIndex == o.serverIndex;
  }
};

struct UaQualifiedName {
  uint16_t namespaceIndex = 0;
  std::string name;
  bool operator==(const UaQualifiedName& o) const {
    return namespaceIndex == o.namespaceIndex && name == o.name;
  }
};

struct UaLocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const UaLocalizedText& o) const { return locale == o.locale && text == o.text; }
};

// 100-nanosecond ticks since 1601-01-01 00:00 UTC; 0 means no time.
class UaDateTime {
 public:
  UaDateTime() = default;
  explicit UaDateTime(int64_t ticks) : ticks_(ticks) {}
  static UaDateTime now();
  static UaDateTime fromUnixSeconds(int64_t seconds, int32_t milliseconds = 0);
  int64_t ticks() const { return ticks_; }
  bool isNull() const { return ticks_ == 0; }
  void addSecs(int64_t seconds) { ticks_ += seconds * 10000000; }
  void addMilliSecs(int64_t ms) { ticks_ += ms * 10000; }
  // "2026-12-17T14:05:00.000Z"
  std::string toString() const;
  bool operator==(const UaDateTime& o) const { return ticks_ == o.ticks_; }

 private:
  int64_t ticks_ = 0;
};

// Parses "YYYY-MM-DDThh:mm:ss[.fff][Z]" (UTC). Good with the time, else
// Bad_InvalidArgument with the time left unchanged.
StatusCode OpcUa_DateTime_GetDateTimeFromString(const char* text, UaDateTime* out);

// A structure that travels in its encoded form: the id of its encoding and
// the body bytes (encoding 1, binary) or none (encoding 0).
struct UaExtensionObject {
  UaNodeId typeId;
  uint8_t encoding = 0;  // 0 no body, 1 binary body, 2 XML body
  std::string body;
  bool operator==(const UaExtensionObject& o) const {
    return typeId == o.typeId && encoding == o.encoding && body == o.body;
  }
};

class UaDataValue;

// One value of a built-in type, or a one-dimensional array of them. Integers
// are kept widened (signed in int64, unsigned in uint64), floats as double;
// the type tag says what goes on the wire.
class UaVariant {
 public:
  UaVariant() = default;

  BuiltInType type() const { return type_; }
  bool isEmpty() const { return type_ == BuiltInType::Null; }
  bool isArray() const { return array_; }
  size_t arraySize() const { return array_ ? items_.size() : 0; }
  void clear();

  void setBool(bool v) { setScalar(BuiltInType::Boolean, Item::Unsigned(v ? 1 : 0)); }
  void setSByte(int8_t v) { setScalar(BuiltInType::SByte, Item::Signed(v)); }
  void setByte(uint8_t v) { setScalar(BuiltInType::Byte, Item::Unsigned(v)); }
  void setInt16(int16_t v) { setScalar(BuiltInType::Int16, Item::Signed(v)); }
  void setUInt16(uint16_t v) { setScalar(BuiltInType::UInt16, Item::Unsigned(v)); }
  void setInt32(int32_t v) { setScalar(BuiltInType::Int32, Item::Signed(v)); }
  void setUInt32(uint32_t v) { setScalar(BuiltInType::UInt32, Item::Unsigned(v)); }
  void setInt64(int64_t v) { setScalar(BuiltInType::Int64, Item::Signed(v)); }
  void setUInt64(uint64_t v) { setScalar(BuiltInType::UInt64, Item::Unsigned(v)); }
  void setFloat(float v) { setScalar(BuiltInType::Float, Item::Real(v)); }
  void setDouble(double v) { setScalar(BuiltInType::Double, Item::Real(v)); }
  void setStatusCode(StatusCode v) { setScalar(BuiltInType::StatusCode, Item::Unsigned(v)); }
  void setDateTime(UaDateTime v) { setScalar(BuiltInType::DateTime, Item::Signed(v.ticks())); }
  void setString(std::string utf8) { setScalar(BuiltInType::String, Item::Text(std::move(utf8))); }
  void setByteString(std::string bytes) { setScalar(BuiltInType::ByteString, Item::Text(std::move(bytes))); }
  void setNodeId(const UaNodeId& v);
  void setQualifiedName(const UaQualifiedName& v);
  void setLocalizedText(const UaLocalizedText& v);
  void setExtensionObject(const UaExtensionObject& v);
  void setStringArray(const std::vector<std::string>& v);
  void setUInt32Array(const std::vector<uint32_t>& v);
  void setDoubleArray(const std::vector<double>& v);

  // Conversions by the OPC UA rules for numbers: a value that does not fit
  // the target, or a non-number, gives Bad_TypeMismatch. Scalars only.
  StatusCode toBool(bool* out) const;
  StatusCode toInt32(int32_t* out) const;
  StatusCode toUInt32(uint32_t* out) const;
  StatusCode toInt64(int64_t* out) const;
  StatusCode toUInt64(uint64_t* out) const;
  StatusCode toFloat(float* out) const;
  StatusCode toDouble(double* out) const;
  StatusCode toDateTime(UaDateTime* out) const;
  // The text of a String, XmlElement or ByteString scalar; empty otherwise.
  std::string toString() const;

  bool operator==(const UaVariant& o) const;
  bool operator!=(const UaVariant& o) const { return !(*this == o); }

  // Element access for the codec.
  struct Item {
    enum class Kind : uint8_t { None, Signed, Unsigned, Real, Text, NodeId, ExpandedNodeId,
                                QualifiedName, LocalizedText, ExtensionObject, DataValue, Variant };
    Kind kind = Kind::None;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
    std::string text;
    // Composite elements are shared read-only after decoding.
    std::shared_ptr<const void> object;

    static Item Signed(int64_t v) { Item i; i.kind = Kind::Signed; i.s = v; return i; }
    static Item Unsigned(uint64_t v) { Item i; i.kind = Kind::Unsigned; i.u = v; return i; }
    static Item Real(double v) { Item i; i.kind = Kind::Real; i.d = v; return i; }
    static Item Text(std::string v) { Item i; i.kind = Kind::Text; i.text = std::move(v); return i; }
    bool operator==(const Item& o) const;
  };
  const std::vector<Item>& items() const { return items_; }
  void setItems(BuiltInType type, bool array, std::vector<Item> items);
  const std::vector<int32_t>& arrayDimensions() const { return dimensions_; }
  void setArrayDimensions(std::vector<int32_t> d) { dimensions_ = std::move(d); }

  template <typename T>
  const T* itemObject(size_t i) const {
    return i < items_.size() ? static_cast<const T*>(items_[i].object.get()) : nullptr;
  }

 private:
  void setScalar(BuiltInType t, Item item);

  BuiltInType type_ = BuiltInType::Null;
  bool array_ = false;
  std::vector<Item> items_;
  std::vector<int32_t> dimensions_;
};

class UaDataValue {
 public:
  UaVariant value;
  StatusCode status = kGood;
  UaDateTime sourceTimestamp;
  UaDateTime serverTimestamp;
  uint16_t sourcePicoseconds = 0;
  uint16_t serverPicoseconds = 0;
  bool hasValue = true;  // false: the value field is left out on the wire

  UaDataValue() = default;
  UaDataValue(UaVariant v, StatusCode s) : value(std::move(v)), status(s) {}
  static UaDataValue Bad(StatusCode s) {
    UaDataValue d;
    d.status = s;
    d.hasValue = false;
    return d;
  }
  bool operator==(const UaDataValue& o) const {
    return value == o.value && status == o.status && sourceTimestamp == o.sourceTimestamp &&
           serverTimestamp == o.serverTimestamp && hasValue == o.hasValue;
  }
};

}  // namespace velmora::ua
