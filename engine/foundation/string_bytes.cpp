/*
 * Reads and writes STRING variables as raw bytes: hexadecimal text, a CRC-16, and packed copies to
 * and from arrays of 1, 2 or 4-byte elements. The six array routines differ only in element width
 * and address look-up, and run through StringToArray or ArrayToString. Those two first settle how
 * many whole elements to copy, then have ArrayInBlock check that many bytes, and copy last, so a
 * refused array leaves both sides unchanged. Variables are resolved from their index in each call;
 * nothing is kept between calls.
 */
#include "foundation/string_bytes.h"

#include <cstring>

#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"
#include "text/hex_digit.h"

namespace velmora {
namespace {

using ArrayLookup = uint8_t* (*)(Vmdb*, uint16_t);

// The caller's element count comes from the code; an array is used only when
// every element it names lies inside the block.
uint8_t* ArrayInBlock(Vmdb* vmdb, ArrayLookup lookup, uint16_t array, uint32_t bytes) {
  uint8_t* first = lookup(vmdb, array);
  if (first == nullptr || bytes == 0) return first;
  return FromEngine(vmdb, ToEngine(vmdb, first), bytes) != nullptr ? first : nullptr;
}

uint16_t StringToArray(Vmdb* vmdb, uint16_t string, ArrayLookup lookup, uint16_t array, uint16_t count,
                       uint32_t width) {
  const StringValue* value = StringValueAt(vmdb, string);
  // Only whole elements count: 7 characters at width 2 give 3 elements, and the seventh character
  // is not copied. A null value has length 0, so the return below comes before value->chars() is
  // touched.
  const uint32_t whole = StringValueLength(value) / width;
  const uint32_t elements = count < whole ? count : whole;
  uint8_t* target = ArrayInBlock(vmdb, lookup, array, elements * width);
  if (target == nullptr || elements == 0) return 0;
  std::memcpy(target, value->chars(), elements * width);  // little-endian: earliest character lowest
  return static_cast<uint16_t>(elements);
}

uint16_t ArrayToString(Vmdb* vmdb, ArrayLookup lookup, uint16_t array, uint16_t count, uint16_t string,
                       uint32_t n, uint32_t width) {
  StringValue* value = StringValueAt(vmdb, string);
  if (value == nullptr) return 0;
  // The target's maximum sets the first limit: a STRING[10] takes two 4-byte elements, 8
  // characters. With a limit of 0 and an array that resolves, the target becomes empty.
  uint32_t elements = value->max / width;
  if (count < elements) elements = count;
  if (n < elements) elements = n;
  const uint8_t* source = ArrayInBlock(vmdb, lookup, array, elements * width);
  if (source == nullptr) return 0;
  StringAssignBytes(value, source, elements * width);
  return static_cast<uint16_t>(elements);
}

}  // namespace

uint32_t HexTextToInt(Vmdb* vmdb, uint16_t index) {
  const StringValue* text = StringValueAt(vmdb, index);
  const uint32_t len = StringValueLength(text);
  uint32_t value = 0;
  for (uint32_t k = 0; k < len; ++k) {
    // No prefix is skipped: "1Fz" gives 0x1F, while "0x10" stops at the 'x' and gives 0.
    const int digit = HexDigitValue(text->chars()[k]);
    if (digit < 0) break;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

uint16_t IntToHexText(Vmdb* vmdb, uint16_t index, uint32_t value) {
  StringValue* target = StringValueAt(vmdb, index);
  if (target == nullptr) return 0;
  if (target->max < 8) return StringAssignBytes(target, "", 0);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[8];
  for (int k = 7; k >= 0; --k, value >>= 4) text[k] = kDigits[value & 0xF];
  // Leading zeros go in pairs, which keeps the digit count even: 0x123 is "00000123", loses two
  // pairs and leaves "0123". The bound of 6 keeps the last pair, so 0 gives "00".
  uint32_t skip = 0;
  while (skip < 6 && text[skip] == '0' && text[skip + 1] == '0') skip += 2;
  return StringAssignBytes(target, text + skip, 8 - skip);
}

uint16_t BytesCrc16(const void* bytes, uint16_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint16_t crc = 0xFFFF;
  for (uint32_t k = 0; k < count; ++k) {
    crc ^= p[k];
    // Low bit first: a first byte of 0x00 leaves 0xFFFF, whose odd value turns into 0x7FFF ^
    // 0xA001 = 0xDFFE after one step.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

uint16_t StringCrc16(Vmdb* vmdb, uint16_t index) {
  const StringValue* value = StringValueAt(vmdb, index);
  return BytesCrc16(value != nullptr ? value->chars() : "", static_cast<uint16_t>(StringValueLength(value)));
}

uint16_t StringToBytes(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count) {
  return StringToArray(vmdb, string, ByteArrayAddress, array, count, 1);
}
uint16_t BytesToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n) {
  return ArrayToString(vmdb, ByteArrayAddress, array, count, string, n, 1);
}
uint16_t StringToWords(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count) {
  return StringToArray(vmdb, string, WordArrayAddress, array, count, 2);
}
uint16_t WordsToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n) {
  return ArrayToString(vmdb, WordArrayAddress, array, count, string, n, 2);
}
uint16_t StringToDwords(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count) {
  return StringToArray(vmdb, string, DwordArrayAddress, array, count, 4);
}
uint16_t DwordsToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n) {
  return ArrayToString(vmdb, DwordArrayAddress, array, count, string, n, 4);
}

}  // namespace velmora
