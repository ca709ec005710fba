/*
 * Moves raw bytes between the application's typed arrays, variables, STRINGs and byte arrays. The
 * functions that take table indexes turn them into pointers and test ranges and pointers before
 * the first byte is written. Storing, loading and the two string functions return the offset
 * behind what they handled, so a caller can feed one result into the next call and walk through a
 * telegram field by field. As 0 means failure, each result has to be tested before it is used as
 * the next offset.
 */
#include "vm/value_bytes.h"

#include <algorithm>
#include <cstring>

#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

// Longest text, in characters, that is handed to a STRING here.
constexpr uint32_t kStringLimit = 255;

// First element of an array of the type's fixed group.
uint8_t* TypedArray(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  // The width alone could not choose the group: TIME has 4 bytes like DINT but is reached through
  // an accessor of its own.
  switch (type_code) {
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint: return ByteArrayAddress(vmdb, index);
    case kTypeInt:
    case kTypeUint: return WordArrayAddress(vmdb, index);
    case kTypeDint:
    case kTypeReal:
    case kTypeUdint: return DwordArrayAddress(vmdb, index);
    case kTypeTime: return TimeArrayAddress(vmdb, index);
    case kTypeLint:
    case kTypeLreal:
    case kTypeUlint: return LwordArrayAddress(vmdb, index);
    default: return nullptr;
  }
}

// [offset, offset + length) inside count bytes.
bool Fits(uint64_t offset, uint64_t length, uint64_t count) { return offset + length <= count; }

}  // namespace

uint32_t ValueWidth(uint16_t type_code) { return ElementaryWidth(type_code); }

uint8_t CopyTypedArray(Vmdb* vmdb, uint16_t type_code, uint16_t source, uint16_t source_count, uint16_t target,
                       uint16_t target_count, int32_t source_start, int32_t target_start, int32_t n) {
  const uint32_t width = ValueWidth(type_code);
  // Negative starts must be refused before the casts below: uint64_t(-1) + 1 wraps to 0 and would
  // pass Fits.
  if (width == 0 || n <= 0 || source_start < 0 || target_start < 0) return 0;
  if (!Fits(uint64_t(source_start), uint64_t(n), source_count) || !Fits(uint64_t(target_start), uint64_t(n), target_count)) {
    return 0;
  }
  const uint8_t* from = ArrayInTable(vmdb, TypedArray(vmdb, type_code, source), source_count, width);
  uint8_t* to = ArrayInTable(vmdb, TypedArray(vmdb, type_code, target), target_count, width);
  if (from == nullptr || to == nullptr) return 0;
  // memmove gives what an element-wise copy from the last element down gives
  // when the target begins inside the source range, and a forward copy
  // otherwise.
  std::memmove(to + size_t(target_start) * width, from + size_t(source_start) * width, size_t(n) * width);
  return 1;
}

void CopyBytesSwapped(void* target, const void* source, uint16_t count, bool swap) {
  auto* to = static_cast<uint8_t*>(target);
  const auto* from = static_cast<const uint8_t*>(source);
  if (!swap) {
    std::memmove(to, from, count);
    return;
  }
  // Reverses the bytes: 11 22 33 44 becomes 44 33 22 11. Unlike the memmove above, this needs
  // source and target not to overlap, since early writes would replace bytes still to be read.
  for (uint16_t i = 0; i < count; ++i) to[i] = from[count - 1 - i];
}

uint32_t StoreValueBytes(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint16_t count, uint16_t variable,
                         uint32_t offset, bool swap) {
  const uint32_t width = ValueWidth(type_code);
  if (width == 0 || !Fits(offset, width, count)) return 0;
  uint8_t* bytes = ByteArrayInTable(vmdb, array, count);
  const void* value = VarAddress(vmdb, type_code, variable);
  if (bytes == nullptr || value == nullptr) return 0;
  CopyBytesSwapped(bytes + offset, value, static_cast<uint16_t>(width), swap && width > 1);
  // Never 0 on success, as width is at least 1 here, and at most count, so the sum cannot wrap.
  return offset + width;
}

uint32_t LoadValueBytes(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint16_t count, uint16_t variable,
                        uint32_t offset, bool swap) {
  const uint32_t width = ValueWidth(type_code);
  if (width == 0 || !Fits(offset, width, count)) return 0;
  const uint8_t* bytes = ByteArrayInTable(vmdb, array, count);
  void* value = VarAddress(vmdb, type_code, variable);
  if (bytes == nullptr || value == nullptr) return 0;
  CopyBytesSwapped(value, bytes + offset, static_cast<uint16_t>(width), swap && width > 1);
  return offset + width;
}

uint32_t ReadStringFromBytes(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t offset,
                             uint32_t n, bool zero_ended, bool counted) {
  StringValue* text = StringValueAt(vmdb, string);
  const uint8_t* bytes = ByteArrayInTable(vmdb, array, count);
  if (text == nullptr || bytes == nullptr) return 0;
  if (n != 0) {
    if (!Fits(offset, n, count)) return 0;
    // A field may be longer than a STRING can hold. With n = 300 only the first 255 bytes are
    // searched and taken, yet the result still skips all 300.
    const uint32_t scan = std::min(n, kStringLimit);
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes + offset, 0, scan));
    StringAssignBytes(text, bytes + offset, end != nullptr ? uint32_t(end - (bytes + offset)) : scan);
    return offset + n;
  }
  if (zero_ended) {
    if (offset >= count) return 0;
    // The text is cut to what a STRING holds, but the result always points
    // behind the terminator (or the array's end), so that the next field of a
    // telegram is read from its own place.
    const uint32_t rest = count - offset;
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes + offset, 0, rest));
    const uint32_t run = end != nullptr ? uint32_t(end - (bytes + offset)) : rest;
    StringAssignBytes(text, bytes + offset, std::min(run, kStringLimit));
    // The 1 stands for the terminator: "AB" and a zero byte at offset 2 give run 2 and result 5.
    return offset + run + 1;
  }
  if (counted) {
    if (offset >= count) return 0;
    const uint32_t length = bytes[offset];
    // The length byte comes from the telegram, so it is tested against the array before use. With
    // count 10 and offset 6, a length of 3 just fits (7 + 3) and gives 10; a length of 4 is
    // refused.
    if (!Fits(uint64_t{offset} + 1, length, count)) return 0;
    StringAssignBytes(text, bytes + offset + 1, length);
    return offset + length + 1;
  }
  return 0;
}

uint32_t WriteStringToBytes(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t offset,
                            uint32_t n, bool zero_ended, bool counted) {
  const StringValue* text = StringValueAt(vmdb, string);
  uint8_t* bytes = ByteArrayInTable(vmdb, array, count);
  if (text == nullptr || bytes == nullptr) return 0;
  const uint32_t length = StringValueLength(text);
  if (n != 0) {
    if (!Fits(offset, n, count)) return 0;
    // Clearing the whole field first removes old bytes behind a shorter text: "ABC" in a field of
    // 8 is followed by five zeros. A text of n or more characters fills the field and leaves no
    // terminator.
    std::memset(bytes + offset, 0, n);
    std::memcpy(bytes + offset, text->chars(), std::min(n, length));
    return offset + n;
  }
  if (!zero_ended && !counted) return 0;
  // Both remaining modes need one byte besides the text, either the terminator or the count, so
  // one test serves both.
  if (!Fits(offset, uint64_t{length} + 1, count)) return 0;
  if (zero_ended) {
    std::memcpy(bytes + offset, text->chars(), length);
    bytes[offset + length] = 0;
  } else {
    bytes[offset] = static_cast<uint8_t>(length);
    std::memcpy(bytes + offset + 1, text->chars(), length);
  }
  return offset + length + 1;
}

}  // namespace velmora
