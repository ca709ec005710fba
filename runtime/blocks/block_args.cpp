/*
 * Turns the parameter words of a block call into variable addresses, values, text copies and
 * arrays. Single variables go through ArgAddress, which checks the parameter index before reading
 * its word. The array functions first require both of their words, then find the first element and
 * leave it to Fit to accept or refuse the whole extent. Failures come back as null, 0, empty text
 * or an ArrayArg without an address, so callers test the result.
 */
#include "blocks/block_args.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "vm/value_bytes.h"

namespace velmora {
namespace {

// The STRING area holds the STRING arrays of a VMDB without a raw area.
bool InStringArea(Vmdb* vmdb, const uint8_t* first, uint64_t bytes) {
  const uint8_t* area = VmdbTableData(vmdb, kTableStringArea);
  const uint64_t size = area != nullptr ? VmdbTableBytes(vmdb, kTableStringArea) : 0;
  // The offset is subtracted only after first is known to lie inside the area, so the difference
  // cannot wrap. In a 100-byte area, an array at offset 90 may take 10 bytes but not 11.
  return first >= area && first < area + size && bytes <= size - static_cast<uint64_t>(first - area);
}

ArrayArg Fit(Vmdb* vmdb, void* first, uint32_t count, uint32_t stride) {
  if (first == nullptr || stride == 0) return {};
  auto* at = static_cast<uint8_t*>(first);
  if (ArrayInTable(vmdb, at, count, stride) == nullptr && !InStringArea(vmdb, at, uint64_t{count} * stride)) return {};
  return ArrayArg{at, count, stride};
}

bool HasArray(const BlockCall& c, int i) { return i >= 0 && i + 1 < c.params.count(); }

}  // namespace

uint16_t ArgConstant(const BlockCall& c, int i) {
  return i >= 0 && i < c.params.count() ? c.params.Word(i) : 0;
}

void* ArgAddress(const BlockCall& c, int i, uint16_t type_code, uint16_t* size) {
  if (i < 0 || i >= c.params.count()) return nullptr;
  return VarAddress(c.vmdb, type_code, c.params.Word(i), nullptr, size);
}

int16_t ArgInt16(const BlockCall& c, int i) {
  const void* at = ArgAddress(c, i, kTypeInt);
  // A missing variable reads as 0, which the caller cannot tell from a stored 0.
  return at != nullptr ? static_cast<int16_t>(LoadU16(at)) : 0;
}

void SetArgInt16(const BlockCall& c, int i, int16_t value) {
  if (void* at = ArgAddress(c, i, kTypeInt)) StoreU16(at, static_cast<uint16_t>(value));
}

StringValue* ArgString(const BlockCall& c, int i) { return static_cast<StringValue*>(ArgAddress(c, i, kTypeString)); }

uint32_t StringTextLength(const StringValue* value) {
  if (value == nullptr) return 0;
  // The search stops at max, so a text that fills its STRING without a NUL has length max.
  const void* nul = std::memchr(value->chars(), 0, value->max);
  return nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - value->chars()) : value->max;
}

ArgText::ArgText(const BlockCall& c, int i) {
  const StringValue* value = ArgString(c, i);
  const uint32_t length = StringTextLength(value);  // at most 255
  // A null value gives length 0, so this test also keeps the null pointer from being dereferenced.
  if (length != 0) std::memcpy(text, value->chars(), length);
  text[length] = '\0';
}

ArrayArg TypedArrayArg(const BlockCall& c, int i, uint16_t type_code) {
  if (!HasArray(c, i)) return {};
  auto* first = static_cast<uint8_t*>(ArrayAddress(c.vmdb, type_code, c.params.Word(i)));
  // For a STRING this width is replaced below: a maximum length of 80 gives a stride of 83, for
  // two length bytes, 80 characters and the NUL.
  uint32_t stride = ValueWidth(type_code);
  // A STRING element's first byte is its maximum length (the address
  // routines give only addresses whose first byte lies inside the VMDB).
  if (type_code == kTypeString && first != nullptr) stride = first[0] + 3u;
  return Fit(c.vmdb, first, c.params.Word(i + 1), stride);
}

ArrayArg ByteArrayArg(const BlockCall& c, int i) {
  if (!HasArray(c, i)) return {};
  return Fit(c.vmdb, ByteArrayAddress(c.vmdb, c.params.Word(i)), c.params.Word(i + 1), 1);
}

ArrayArg RealArrayArg(const BlockCall& c, int i) {
  if (!HasArray(c, i)) return {};
  return Fit(c.vmdb, DwordArrayAddress(c.vmdb, c.params.Word(i)), c.params.Word(i + 1), 4);
}

}  // namespace velmora
