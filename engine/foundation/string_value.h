#pragma once
// STRING values: the storage of a STRING variable and the routines that set,
// copy, compare, search and cut it. The layout is shared by the main program
// and every library that carries this library.
//
// Every result is cut to the target's maximum length without a report; a
// setter writes the length, the characters and a NUL behind the last
// character and leaves the bytes behind that NUL as they were.
//
// A STRING named by an index that resolves to no StringValue (see
// StringValueAt) reads as the empty value and ignores writes.
#include <cstdint>

namespace velmora {

struct Vmdb;

struct StringValue {
  uint8_t max;  // maximum length, fixed when the storage is laid out
  uint8_t len;  // current length, 0 to max
  // The characters follow, then a NUL: the storage is max + 3 bytes in all.
  char* chars() { return reinterpret_cast<char*>(this) + 2; }
  const char* chars() const { return reinterpret_cast<const char*>(this) + 2; }
};
static_assert(sizeof(StringValue) == 2);

// The current length, never beyond the maximum even in a damaged block; 0 for null.
inline uint32_t StringValueLength(const StringValue* value) {
  if (value == nullptr) return 0;
  return value->len <= value->max ? value->len : value->max;
}

// Counted text: a length byte followed by that many characters.
// Code literal: a u16 character count, then one u16 word per character with the
// character in its low byte (little-endian, as stored in the code image).

// Assignment and copy; each returns 0.
uint16_t StringAssignBytes(StringValue* target, const void* bytes, uint32_t count);
uint16_t StringAssignText(Vmdb* vmdb, uint16_t index, const char* text);  // null: the empty text
uint16_t StringAssignCounted(Vmdb* vmdb, uint16_t index, const uint8_t* counted);
uint16_t StringAssignLiteral(Vmdb* vmdb, uint16_t index, const uint8_t* literal);
uint16_t CopyLiteralToString(StringValue* target, const uint8_t* literal);
uint16_t StringCopyVar(Vmdb* vmdb, uint16_t target, uint16_t source);
uint16_t StringCopyBuffer(StringValue* target, const StringValue* source);
uint16_t StringClearVar(Vmdb* vmdb, uint16_t index);
// Only the low 8 bits of `character` count; a STRING[0] stays as it is.
uint16_t StringFromChar(Vmdb* vmdb, uint16_t index, uint32_t character);

uint16_t StringConcatVars(Vmdb* vmdb, uint16_t target, uint16_t first, uint16_t second);
// The first byte difference (-255 to 255), else 1 or -1 when one value is a
// prefix of the other, else 0.
int16_t StringCompareVars(Vmdb* vmdb, uint16_t first, uint16_t second);
// 1-based position of the first occurrence; 0 when absent or the pattern is empty.
int32_t StringFind(Vmdb* vmdb, uint16_t text, uint16_t pattern);

uint8_t StringLength(Vmdb* vmdb, uint16_t index);
uint8_t StringMaxLength(Vmdb* vmdb, uint16_t index);
// The character at a 0-based position as 0 to 255; 0 outside 0 .. len - 1.
int32_t StringCharAt(Vmdb* vmdb, uint16_t index, int32_t position);
// The zero-terminated text of the value; null when the index names no STRING.
char* StringChars(Vmdb* vmdb, uint16_t index);

// Substrings. Positions are 0-based; a position is clamped to 0 .. len and a
// count to 0 .. what is left. The target may be one of the sources.
uint16_t StringLeft(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t count);
uint16_t StringRight(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t count);
uint16_t StringMid(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t position, int32_t count);
uint16_t StringDelete(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t position, int32_t count);
// Only as much of the insert as fits into the source's own free room is taken.
uint16_t StringInsert(Vmdb* vmdb, uint16_t target, uint16_t source, uint16_t insert, int32_t position);

}  // namespace velmora
