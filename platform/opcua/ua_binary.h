#pragma once
// The OPC UA binary encoding of the built-in types. The decoder trusts no
// length it reads: every string, array and nesting depth is checked against
// the limits and the bytes left before anything is allocated, and any breach
// throws DecodeError, which the caller answers with an error and a close.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ua_types.h"

namespace velmora::ua {

struct DecodeLimits {
  uint32_t maxStringLength = 16777216;
  uint32_t maxByteStringLength = 16777216;
  uint32_t maxArrayLength = 65536;
  uint32_t maxDepth = 16;  // variants in variants, diagnostic infos in diagnostic infos
};

class DecodeError : public std::runtime_error {
 public:
  DecodeError(StatusCode status, const char* what) : std::runtime_error(what), status_(status) {}
  StatusCode status() const { return status_; }

 private:
  StatusCode status_;
};

class Decoder {
 public:
  Decoder(std::string_view bytes, const DecodeLimits& limits) : bytes_(bytes), limits_(limits) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  std::string_view rest() const { return bytes_.substr(pos_); }

  bool boolean();
  uint8_t byte();
  int8_t sbyte() { return static_cast<int8_t>(byte()); }
  uint16_t uint16();
  int16_t int16() { return static_cast<int16_t>(uint16()); }
  uint32_t uint32();
  int32_t int32() { return static_cast<int32_t>(uint32()); }
  uint64_t uint64();
  int64_t int64() { return static_cast<int64_t>(uint64()); }
  float float32();
  double float64();
  // A null string (length -1) reads as empty.
  std::string string();
  std::string byteString();
  UaDateTime dateTime() { return UaDateTime(int64()); }
  std::string guid() { return raw(16); }
  UaNodeId nodeId();
  UaExpandedNodeId expandedNodeId();
  StatusCode statusCode() { return uint32(); }
  UaQualifiedName qualifiedName();
  UaLocalizedText localizedText();
  UaExtensionObject extensionObject();
  UaVariant variant();
  UaDataValue dataValue();
  // Read and dropped: the server never acts on a client's diagnostics.
  void diagnosticInfo();
  // An array length: -1 (null) reads as 0; a length over the limit, or one
  // that the bytes left cannot hold at min_item_size each, throws.
  uint32_t arrayLength(size_t min_item_size = 1);
  std::vector<std::string> stringArray();
  std::vector<uint32_t> uint32Array();
  std::string raw(size_t n);

 private:
  void need(size_t n);
  std::string lengthPrefixed(uint32_t limit);
  UaVariant::Item variantItem(BuiltInType type);

  std::string_view bytes_;
  size_t pos_ = 0;
  const DecodeLimits& limits_;
  uint32_t depth_ = 0;
};

class Encoder {
 public:
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

  void boolean(bool v) { byte(v ? 1 : 0); }
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void sbyte(int8_t v) { byte(static_cast<uint8_t>(v)); }
  void uint16(uint16_t v);
  void int16(int16_t v) { uint16(static_cast<uint16_t>(v)); }
  void uint32(uint32_t v);
  void int32(int32_t v) { uint32(static_cast<uint32_t>(v)); }
  void uint64(uint64_t v);
  void int64(int64_t v) { uint64(static_cast<uint64_t>(v)); }
  void float32(float v);
  void float64(double v);
  void string(std::string_view v);
  void nullString() { int32(-1); }
  void byteString(std::string_view v) { string(v); }
  void dateTime(UaDateTime v) { int64(v.ticks()); }
  void nodeId(const UaNodeId& v);
  void expandedNodeId(const UaExpandedNodeId& v);
  void expandedNodeId(const UaNodeId& v) { expandedNodeId(UaExpandedNodeId{v, {}, 0}); }
  void statusCode(StatusCode v) { uint32(v); }
  void qualifiedName(const UaQualifiedName& v);
  void localizedText(const UaLocalizedText& v);
  void extensionObject(const UaExtensionObject& v);
  void variant(const UaVariant& v);
  void dataValue(const UaDataValue& v);
  void emptyDiagnosticInfo() { byte(0); }
  void stringArray(const std::vector<std::string>& v);
  void uint32Array(const std::vector<uint32_t>& v);
  void statusArray(const std::vector<StatusCode>& v) { uint32Array(v); }
  void emptyArray() { int32(0); }
  void nullArray() { int32(-1); }
  void raw(std::string_view v) { out_.append(v); }
  // Overwrites four bytes already written (a length known only afterwards).
  void patchUInt32(size_t at, uint32_t v);

 private:
  void variantItem(BuiltInType type, const UaVariant::Item& item);
  std::string out_;
};

}  // namespace velmora::ua
