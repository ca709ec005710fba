/*
 * Reads and writes values as little-endian bytes. The decoder moves one position forward through a
 * borrowed view: the primitive readers check the bytes left, and the composite readers are built
 * from them, reading fields in wire order. Malformed input throws DecodeError with
 * kBadDecodingError, while input over a configured limit throws kBadEncodingLimitsExceeded.
 * Variants, data values and diagnostic infos can contain one another, so they share a depth
 * counter. The encoder appends to one string and mirrors the decoder's layouts, so a change to a
 * format has to be made on both sides.
 */
#include "ua_binary.h"

#include <cstring>

namespace velmora::ua {

namespace {
// Minimum encoded size of one element of each built-in type, so that an array
// length is checked against the bytes left before a vector is sized.
size_t MinEncodedSize(BuiltInType t) {
  switch (t) {
    case BuiltInType::Boolean: case BuiltInType::SByte: case BuiltInType::Byte: return 1;
    case BuiltInType::Int16: case BuiltInType::UInt16: return 2;
    case BuiltInType::Int32: case BuiltInType::UInt32: case BuiltInType::Float:
    case BuiltInType::StatusCode: case BuiltInType::String: case BuiltInType::ByteString:
    case BuiltInType::XmlElement: return 4;
    case BuiltInType::Int64: case BuiltInType::UInt64: case BuiltInType::Double:
    case BuiltInType::DateTime: return 8;
    case BuiltInType::Guid: return 16;
    // The shortest node id is the two-byte form: an encoding byte and a one-byte identifier. The
    // sizes below add up the same way: a qualified name is a 2-byte index plus a 4-byte string
    // length, and an extension object is a shortest node id plus its encoding byte.
    case BuiltInType::NodeId: case BuiltInType::ExpandedNodeId: return 2;
    case BuiltInType::QualifiedName: return 6;
    case BuiltInType::ExtensionObject: return 3;
    // Localized texts, data values, variants and diagnostic infos can each consist of a lone mask
    // byte, so 1 is their true minimum. A figure set too high here would make valid arrays fail as
    // longer than the message.
    default: return 1;
  }
}

// Guards the recursion of nested variants and diagnostic infos.
struct DepthGuard {
  // Holds a reference to the decoder's own counter, so nested calls add up. A depth equal to the
  // limit is still accepted; the next level throws.
  DepthGuard(uint32_t& depth, uint32_t limit) : depth_(depth) {
    if (++depth_ > limit) throw DecodeError(kBadDecodingError, "nesting too deep");
  }
  // Runs on early returns and exceptions too, so sibling elements of an array don't add to each
  // other's depth.
  ~DepthGuard() { --depth_; }
  uint32_t& depth_;
};
}  // namespace

// Compares with the bytes left instead of adding n to the position, so a huge n cannot wrap
// around. Callers run it before they touch bytes_ or pos_, which leaves the position unmoved when
// it throws.
void Decoder::need(size_t n) {
  if (n > remaining()) throw DecodeError(kBadDecodingError, "message truncated");
}

std::string Decoder::raw(size_t n) {
  need(n);
  // Copies out of the view, so the result does not depend on the lifetime of the message buffer.
  std::string s(bytes_.substr(pos_, n));
  pos_ += n;
  return s;
}

bool Decoder::boolean() { return byte() != 0; }

uint8_t Decoder::byte() {
  need(1);
  return static_cast<uint8_t>(bytes_[pos_++]);
}

uint16_t Decoder::uint16() {
  need(2);
  // The casts to unsigned matter where char is signed: a byte such as 0x80 would otherwise extend
  // its sign over the upper bits. Bytes 34 12 give 0x1234.
  uint16_t v = static_cast<uint8_t>(bytes_[pos_]) | static_cast<uint8_t>(bytes_[pos_ + 1]) << 8;
  pos_ += 2;
  return v;
}

uint32_t Decoder::uint32() {
  need(4);
  uint32_t v = 0;
  // Starts at the highest byte and shifts it up as the lower ones follow, so 78 56 34 12 gives
  // 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes_[pos_ + i]);
  pos_ += 4;
  return v;
}

uint64_t Decoder::uint64() {
  // Two separate statements fix the order of the reads, low half first. Within a single expression
  // the compiler could call the two reads in either order.
  const uint64_t low = uint32();
  const uint64_t high = uint32();
  return high << 32 | low;
}

float Decoder::float32() {
  const uint32_t bits = uint32();
  float f;
  // Copies the bit pattern; a cast would convert the number, and reading through a float pointer
  // would break the aliasing rules.
  std::memcpy(&f, &bits, 4);
  return f;
}

double Decoder::float64() {
  const uint64_t bits = uint64();
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Lengths -1 and 0 both come back as an empty string, so callers cannot tell null from empty. The
// limit is tested before raw() allocates, and raw() then checks that the bytes are really there.
std::string Decoder::lengthPrefixed(uint32_t limit) {
  const int32_t length = int32();
  if (length < -1) throw DecodeError(kBadDecodingError, "negative length");
  if (length <= 0) return {};
  if (static_cast<uint32_t>(length) > limit) throw DecodeError(kBadEncodingLimitsExceeded, "string too long");
  return raw(static_cast<size_t>(length));
}

std::string Decoder::string() { return lengthPrefixed(limits_.maxStringLength); }
std::string Decoder::byteString() { return lengthPrefixed(limits_.maxByteStringLength); }

uint32_t Decoder::arrayLength(size_t min_item_size) {
  const int32_t length = int32();
  if (length < -1) throw DecodeError(kBadDecodingError, "negative array length");
  if (length <= 0) return 0;
  const auto n = static_cast<uint32_t>(length);
  if (n > limits_.maxArrayLength) throw DecodeError(kBadEncodingLimitsExceeded, "array too long");
  // Dividing avoids the overflow that multiplying n by the item size could cause. With 100 bytes
  // left and 8-byte items, 12 elements pass and 13 throw.
  if (n > remaining() / (min_item_size ? min_item_size : 1))
    throw DecodeError(kBadDecodingError, "array longer than the message");
  return n;
}

std::vector<std::string> Decoder::stringArray() {
  // Even a null or empty string takes its 4-byte length, so 4 is the least each element can
  // occupy.
  std::vector<std::string> v(arrayLength(4));
  for (auto& s : v) s = string();
  return v;
}

std::vector<uint32_t> Decoder::uint32Array() {
  std::vector<uint32_t> v(arrayLength(4));
  for (auto& x : v) x = uint32();
  return v;
}

UaNodeId Decoder::nodeId() {
  const uint8_t encoding = byte();
  // Only the low six bits select the form. The top two are flags that expandedNodeId() reads for
  // itself, so they must not disturb the choice here.
  switch (encoding & 0x3F) {
    case 0: return UaNodeId(byte(), 0);
    case 1: {
      // The namespace is read into a local first because it precedes the identifier on the wire,
      // and C++ does not fix the order in which arguments are evaluated. The same holds for the
      // cases below. This form has a one-byte namespace, the later ones two bytes.
      const uint8_t ns = byte();
      return UaNodeId(uint16(), ns);
    }
    case 2: {
      const uint16_t ns = uint16();
      return UaNodeId(uint32(), ns);
    }
    case 3: {
      const uint16_t ns = uint16();
      return UaNodeId(string(), ns);
    }
    case 4: {
      const uint16_t ns = uint16();
      return UaNodeId::Guid(guid(), ns);
    }
    case 5: {
      const uint16_t ns = uint16();
      return UaNodeId::Opaque(byteString(), ns);
    }
    default: throw DecodeError(kBadDecodingError, "unknown node id encoding");
  }
}

UaExpandedNodeId Decoder::expandedNodeId() {
  // Peeks at the encoding byte without consuming it, since nodeId() must read the same byte again.
  // The explicit check is needed because bytes_ is indexed directly here.
  need(1);
  const uint8_t flags = static_cast<uint8_t>(bytes_[pos_]);
  UaExpandedNodeId id;
  id.nodeId = nodeId();
  if (flags & 0x80) id.namespaceUri = string();
  if (flags & 0x40) id.serverIndex = uint32();
  return id;
}

UaQualifiedName Decoder::qualifiedName() {
  UaQualifiedName q;
  q.namespaceIndex = uint16();
  q.name = string();
  return q;
}

UaLocalizedText Decoder::localizedText() {
  const uint8_t mask = byte();
  UaLocalizedText t;
  if (mask & 0x01) t.locale = string();
  if (mask & 0x02) t.text = string();
  return t;
}

UaExtensionObject Decoder::extensionObject() {
  UaExtensionObject e;
  e.typeId = nodeId();
  e.encoding = byte();
  if (e.encoding > 2) throw DecodeError(kBadDecodingError, "unknown extension object encoding");
  // Encoding 0 means no body follows at all, not even a length. Encodings 1 and 2 both carry a
  // length-prefixed body, which is kept as undecoded bytes under the byte string limit.
  if (e.encoding != 0) e.body = byteString();
  return e;
}

// Every field present must still be consumed, or whatever follows in the message would be read
// from the wrong position.
void Decoder::diagnosticInfo() {
  DepthGuard guard(depth_, limits_.maxDepth);
  const uint8_t mask = byte();
  if (mask & 0x01) int32();
  if (mask & 0x02) int32();
  // The wire order differs from the bit order here: the field of bit 0x08 comes before that of
  // 0x04.
  if (mask & 0x08) int32();
  if (mask & 0x04) int32();
  if (mask & 0x10) string();
  if (mask & 0x20) uint32();
  if (mask & 0x40) diagnosticInfo();
}

UaDataValue Decoder::dataValue() {
  const uint8_t mask = byte();
  UaDataValue v;
  v.hasValue = mask & 0x01;
  if (mask & 0x01) v.value = variant();
  if (mask & 0x02) v.status = uint32();
  if (mask & 0x04) v.sourceTimestamp = dateTime();
  // Each picoseconds field directly follows its own timestamp, so bit 0x10 is handled before 0x08.
  // Sorting these lines by bit value would misread the stream.
  if (mask & 0x10) v.sourcePicoseconds = uint16();
  if (mask & 0x08) v.serverTimestamp = dateTime();
  if (mask & 0x20) v.serverPicoseconds = uint16();
  return v;
}

UaVariant::Item Decoder::variantItem(BuiltInType type) {
  using Item = UaVariant::Item;
  Item item;
  switch (type) {
    // Any non-zero byte becomes 1, so a re-encoded Boolean is 0 or 1.
    case BuiltInType::Boolean: return Item::Unsigned(byte() != 0);
    case BuiltInType::SByte: return Item::Signed(sbyte());
    case BuiltInType::Byte: return Item::Unsigned(byte());
    case BuiltInType::Int16: return Item::Signed(int16());
    case BuiltInType::UInt16: return Item::Unsigned(uint16());
    case BuiltInType::Int32: return Item::Signed(int32());
    case BuiltInType::UInt32: return Item::Unsigned(uint32());
    case BuiltInType::Int64: return Item::Signed(int64());
    case BuiltInType::UInt64: return Item::Unsigned(uint64());
    case BuiltInType::Float: return Item::Real(float32());
    case BuiltInType::Double: return Item::Real(float64());
    case BuiltInType::String: case BuiltInType::XmlElement: return Item::Text(string());
    case BuiltInType::ByteString: return Item::Text(byteString());
    // Kept as the raw signed 64-bit ticks, which the encoder writes back from the same field.
    case BuiltInType::DateTime: return Item::Signed(int64());
    case BuiltInType::Guid: return Item::Text(guid());
    case BuiltInType::StatusCode: return Item::Unsigned(uint32());
    case BuiltInType::NodeId:
      item.kind = Item::Kind::NodeId;
      item.object = std::make_shared<UaNodeId>(nodeId());
      return item;
    case BuiltInType::ExpandedNodeId:
      item.kind = Item::Kind::ExpandedNodeId;
      item.object = std::make_shared<UaExpandedNodeId>(expandedNodeId());
      return item;
    case BuiltInType::QualifiedName:
      item.kind = Item::Kind::QualifiedName;
      item.object = std::make_shared<UaQualifiedName>(qualifiedName());
      return item;
    case BuiltInType::LocalizedText:
      item.kind = Item::Kind::LocalizedText;
      item.object = std::make_shared<UaLocalizedText>(localizedText());
      return item;
    case BuiltInType::ExtensionObject:
      item.kind = Item::Kind::ExtensionObject;
      item.object = std::make_shared<UaExtensionObject>(extensionObject());
      return item;
    case BuiltInType::DataValue: {
      // This guard comes on top of the one in variant(), so a variant within a variant costs two
      // levels. With a limit of 16, nested variants sit at depths 1, 3, 5 and so on up to 15:
      // eight fit, and a ninth would reach 17 and throw.
      DepthGuard guard(depth_, limits_.maxDepth);
      item.kind = Item::Kind::DataValue;
      item.object = std::make_shared<UaDataValue>(dataValue());
      return item;
    }
    case BuiltInType::Variant: {
      DepthGuard guard(depth_, limits_.maxDepth);
      item.kind = Item::Kind::Variant;
      item.object = std::make_shared<UaVariant>(variant());
      return item;
    }
    case BuiltInType::DiagnosticInfo:
      // Consumes the bytes and returns a default item, which variant() discards.
      diagnosticInfo();
      return item;
    default: throw DecodeError(kBadDecodingError, "unknown variant type");
  }
}

UaVariant Decoder::variant() {
  DepthGuard guard(depth_, limits_.maxDepth);
  const uint8_t mask = byte();
  // The low six bits are the type, 0x80 marks an array and 0x40 says that dimensions follow. A
  // mask of 0xC6 is thus an array of type 6 with dimensions.
  const uint8_t type_id = mask & 0x3F;
  if (type_id > static_cast<uint8_t>(BuiltInType::DiagnosticInfo))
    throw DecodeError(kBadDecodingError, "unknown variant type");
  const auto type = static_cast<BuiltInType>(type_id);
  UaVariant v;
  if (type == BuiltInType::Null) {
    if (mask & 0xC0) throw DecodeError(kBadDecodingError, "array of null");
    return v;
  }
  std::vector<UaVariant::Item> items;
  const bool array = mask & 0x80;
  if (array) {
    // The count has been checked against the limit and the bytes left by the time reserve() uses
    // it.
    const uint32_t n = arrayLength(MinEncodedSize(type));
    items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) items.push_back(variantItem(type));
  } else {
    items.push_back(variantItem(type));
  }
  // Diagnostic infos were read only to advance the position, so such a variant is stored as an
  // empty Null one.
  v.setItems(type == BuiltInType::DiagnosticInfo ? BuiltInType::Null : type, array && type != BuiltInType::DiagnosticInfo,
             type == BuiltInType::DiagnosticInfo ? std::vector<UaVariant::Item>{} : std::move(items));
  // Dimensions come after the elements on the wire, so they can only be read once all items are
  // decoded.
  if (mask & 0x40) {
    if (!array) throw DecodeError(kBadDecodingError, "dimensions of a scalar");
    const uint32_t n = arrayLength(4);
    std::vector<int32_t> dims(n);
    uint64_t product = 1;
    for (auto& d : dims) {
      d = int32();
      if (d < 0) throw DecodeError(kBadDecodingError, "negative dimension");
      product *= static_cast<uint64_t>(d);
      // Tested after every factor, not once at the end: the product stays at or below a 32-bit
      // limit before each multiplication by a 31-bit value, so 64 bits cannot overflow. With a
      // limit of 65536, 256 by 256 passes and a further factor of 2 throws.
      if (product > limits_.maxArrayLength) throw DecodeError(kBadEncodingLimitsExceeded, "dimensions too large");
    }
    v.setArrayDimensions(std::move(dims));
  }
  return v;
}

void Encoder::uint16(uint16_t v) {
  byte(v & 0xFF);
  byte(v >> 8);
}

void Encoder::uint32(uint32_t v) {
  for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
}

void Encoder::uint64(uint64_t v) {
  uint32(static_cast<uint32_t>(v));
  uint32(static_cast<uint32_t>(v >> 32));
}

void Encoder::float32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  uint32(bits);
}

void Encoder::float64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint64(bits);
}

// An empty string is written with length 0; a null one needs nullString(). The decoder returns
// both as empty.
void Encoder::string(std::string_view v) {
  int32(static_cast<int32_t>(v.size()));
  out_.append(v);
}

// Requires that at + 4 does not exceed the bytes written so far, because the index is not checked
// and the string does not grow. The byte order matches uint32().
void Encoder::patchUInt32(size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(v >> (8 * i));
}

void Encoder::nodeId(const UaNodeId& v) {
  const uint16_t ns = v.namespaceIndex();
  switch (v.kind()) {
    case UaNodeId::Kind::Numeric:
      // Picks the shortest form that holds both numbers. Namespace 0 with id 85 becomes 00 55;
      // namespace 2 with id 1000 becomes 01 02 E8 03; a namespace of 300 needs the seven-byte form
      // whatever the id.
      if (ns == 0 && v.identifierNumeric() <= 0xFF) {
        byte(0);
        byte(static_cast<uint8_t>(v.identifierNumeric()));
      } else if (ns <= 0xFF && v.identifierNumeric() <= 0xFFFF) {
        byte(1);
        byte(static_cast<uint8_t>(ns));
        uint16(static_cast<uint16_t>(v.identifierNumeric()));
      } else {
        byte(2);
        uint16(ns);
        uint32(v.identifierNumeric());
      }
      return;
    case UaNodeId::Kind::String:
      byte(3);
      uint16(ns);
      string(v.identifierText());
      return;
    case UaNodeId::Kind::Guid:
      byte(4);
      uint16(ns);
      // A GUID has no length on the wire, so exactly 16 bytes must go out: longer text is cut and
      // shorter text is padded with zeros.
      raw(v.identifierText().substr(0, 16));
      for (size_t i = v.identifierText().size(); i < 16; ++i) byte(0);
      return;
    case UaNodeId::Kind::Opaque:
      byte(5);
      uint16(ns);
      byteString(v.identifierText());
      return;
  }
}

void Encoder::expandedNodeId(const UaExpandedNodeId& v) {
  // Remembers where the encoding byte will land, so the flags can be added once nodeId() has
  // chosen the form. The forms it writes are 0 to 5, which leaves the top two bits free.
  const size_t at = out_.size();
  nodeId(v.nodeId);
  if (!v.namespaceUri.empty()) out_[at] = static_cast<char>(out_[at] | 0x80);
  if (v.serverIndex) out_[at] = static_cast<char>(out_[at] | 0x40);
  if (!v.namespaceUri.empty()) string(v.namespaceUri);
  if (v.serverIndex) uint32(v.serverIndex);
}

void Encoder::qualifiedName(const UaQualifiedName& v) {
  uint16(v.namespaceIndex);
  string(v.name);
}

void Encoder::localizedText(const UaLocalizedText& v) {
  // Empty parts are left out entirely, so a text with neither locale nor text is the single byte
  // 0.
  byte((v.locale.empty() ? 0 : 1) | (v.text.empty() ? 0 : 2));
  if (!v.locale.empty()) string(v.locale);
  if (!v.text.empty()) string(v.text);
}

void Encoder::extensionObject(const UaExtensionObject& v) {
  nodeId(v.typeId);
  byte(v.encoding);
  if (v.encoding != 0) byteString(v.body);
}

void Encoder::dataValue(const UaDataValue& v) {
  uint8_t mask = 0;
  // A value marked present but empty is sent as absent. A good status and null timestamps are
  // omitted too, so the reader sees its defaults for them.
  if (v.hasValue && !v.value.isEmpty()) mask |= 0x01;
  if (v.status != kGood) mask |= 0x02;
  if (!v.sourceTimestamp.isNull()) mask |= 0x04;
  if (!v.serverTimestamp.isNull()) mask |= 0x08;
  // Picoseconds are sent only when non-zero and only alongside their timestamp.
  if (v.sourcePicoseconds && !v.sourceTimestamp.isNull()) mask |= 0x10;
  if (v.serverPicoseconds && !v.serverTimestamp.isNull()) mask |= 0x20;
  byte(mask);
  if (mask & 0x01) variant(v.value);
  if (mask & 0x02) statusCode(v.status);
  if (mask & 0x04) dateTime(v.sourceTimestamp);
  if (mask & 0x10) uint16(v.sourcePicoseconds);
  if (mask & 0x08) dateTime(v.serverTimestamp);
  if (mask & 0x20) uint16(v.serverPicoseconds);
}

// The type decides which field of the item is read, so it must be the type the item was built for.
// Integers are narrowed to their wire width by the casts.
void Encoder::variantItem(BuiltInType type, const UaVariant::Item& item) {
  switch (type) {
    case BuiltInType::Boolean: byte(item.u ? 1 : 0); return;
    case BuiltInType::SByte: sbyte(static_cast<int8_t>(item.s)); return;
    case BuiltInType::Byte: byte(static_cast<uint8_t>(item.u)); return;
    case BuiltInType::Int16: int16(static_cast<int16_t>(item.s)); return;
    case BuiltInType::UInt16: uint16(static_cast<uint16_t>(item.u)); return;
    case BuiltInType::Int32: int32(static_cast<int32_t>(item.s)); return;
    case BuiltInType::UInt32: case BuiltInType::StatusCode: uint32(static_cast<uint32_t>(item.u)); return;
    case BuiltInType::Int64: case BuiltInType::DateTime: int64(item.s); return;
    case BuiltInType::UInt64: uint64(item.u); return;
    case BuiltInType::Float: float32(static_cast<float>(item.d)); return;
    case BuiltInType::Double: float64(item.d); return;
    case BuiltInType::String: case BuiltInType::ByteString: case BuiltInType::XmlElement: string(item.text); return;
    case BuiltInType::Guid:
      raw(item.text.substr(0, 16));
      for (size_t i = item.text.size(); i < 16; ++i) byte(0);
      return;
    // From here on the object pointer is cast according to the type alone and dereferenced
    // unchecked, so it must be non-null and point to exactly that structure.
    case BuiltInType::NodeId: nodeId(*static_cast<const UaNodeId*>(item.object.get())); return;
    case BuiltInType::ExpandedNodeId: expandedNodeId(*static_cast<const UaExpandedNodeId*>(item.object.get())); return;
    case BuiltInType::QualifiedName: qualifiedName(*static_cast<const UaQualifiedName*>(item.object.get())); return;
    case BuiltInType::LocalizedText: localizedText(*static_cast<const UaLocalizedText*>(item.object.get())); return;
    case BuiltInType::ExtensionObject:
      extensionObject(*static_cast<const UaExtensionObject*>(item.object.get()));
      return;
    case BuiltInType::DataValue: dataValue(*static_cast<const UaDataValue*>(item.object.get())); return;
    case BuiltInType::Variant: variant(*static_cast<const UaVariant*>(item.object.get())); return;
    default: return;
  }
}

void Encoder::variant(const UaVariant& v) {
  if (v.isEmpty()) {
    byte(0);
    return;
  }
  uint8_t mask = static_cast<uint8_t>(v.type());
  if (v.isArray()) mask |= 0x80;
  // Dimensions are announced only for arrays, matching the decoder, which rejects them on a
  // scalar.
  if (v.isArray() && !v.arrayDimensions().empty()) mask |= 0x40;
  byte(mask);
  if (v.isArray()) int32(static_cast<int32_t>(v.items().size()));
  // A scalar gets no count in front, so its item list has to hold exactly one entry for the reader
  // to stay in step.
  for (const auto& item : v.items()) variantItem(v.type(), item);
  if (mask & 0x40) {
    int32(static_cast<int32_t>(v.arrayDimensions().size()));
    for (int32_t d : v.arrayDimensions()) int32(d);
  }
}

void Encoder::stringArray(const std::vector<std::string>& v) {
  int32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) string(s);
}

void Encoder::uint32Array(const std::vector<uint32_t>& v) {
  int32(static_cast<int32_t>(v.size()));
  for (uint32_t x : v) uint32(x);
}

}  // namespace velmora::ua
