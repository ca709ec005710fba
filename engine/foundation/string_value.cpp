/*
 * Sets, copies, compares, searches and cuts STRING variables held in the VMDB. The routines that
 * take an index resolve it with StringValueAt and read a missing source through CharsOf and LenOf
 * as empty text. Results put together from pieces of a source are gathered in a Run on the stack
 * and stored by AssignRun. Nearly every write ends in StringAssignBytes, which does the cutting
 * and keeps length and closing NUL in step; CopyLiteralToString does the same for itself because
 * its characters are spaced two bytes apart.
 */
#include "foundation/string_value.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

uint32_t LenOf(const StringValue* value) { return StringValueLength(value); }

// Results are built here first, so a target may be one of its own sources.
struct Run {
  // Only the first len characters are meaningful; the array itself starts uninitialised.
  uint32_t len = 0;
  char chars[256];

  void Append(const char* from, uint32_t count) {
    // Both maximum and length are single bytes, so one value brings at most 255 characters. Two
    // full ones would make 510: the second Append is cut to the 1 byte left.
    if (count > sizeof chars - len) count = sizeof chars - len;
    std::memcpy(chars + len, from, count);
    len += count;
  }
};

const char* CharsOf(const StringValue* value) { return value != nullptr ? value->chars() : ""; }

// Negative becomes 0 before the cast, which would otherwise turn -3 into a huge count; with limit
// 10, 300 gives 10.
uint32_t Clamp(int32_t value, uint32_t limit) {
  if (value < 0) return 0;
  return static_cast<uint32_t>(value) < limit ? static_cast<uint32_t>(value) : limit;
}

uint16_t AssignRun(Vmdb* vmdb, uint16_t index, const Run& run) {
  return StringAssignBytes(StringValueAt(vmdb, index), run.chars, run.len);
}

}  // namespace

uint16_t StringAssignBytes(StringValue* target, const void* bytes, uint32_t count) {
  if (target == nullptr) return 0;
  const uint32_t len = count < target->max ? count : target->max;
  // memmove, because source and target may be the same variable, as in a copy onto itself.
  if (len != 0) std::memmove(target->chars(), bytes, len);
  target->len = static_cast<uint8_t>(len);
  // len is at most max, so this NUL lands at the latest in the last of the max + 3 storage bytes.
  target->chars()[len] = '\0';
  return 0;
}

uint16_t StringAssignText(Vmdb* vmdb, uint16_t index, const char* text) {
  StringValue* target = StringValueAt(vmdb, index);
  if (target == nullptr) return 0;
  if (text == nullptr) text = "";
  // Never look further than the target can take: the text may be long.
  return StringAssignBytes(target, text, static_cast<uint32_t>(strnlen(text, target->max)));
}

uint16_t StringAssignCounted(Vmdb* vmdb, uint16_t index, const uint8_t* counted) {
  // A null source leaves the target as it was, whereas StringAssignText turns null into the empty
  // text.
  if (counted == nullptr) return 0;
  return StringAssignBytes(StringValueAt(vmdb, index), counted + 1, counted[0]);
}

uint16_t StringAssignLiteral(Vmdb* vmdb, uint16_t index, const uint8_t* literal) {
  return CopyLiteralToString(StringValueAt(vmdb, index), literal);
}

uint16_t CopyLiteralToString(StringValue* target, const uint8_t* literal) {
  if (target == nullptr || literal == nullptr) return 0;
  const uint32_t count = LoadU16(literal);
  const uint32_t len = count < target->max ? count : target->max;
  // Takes the low byte of each word: the bytes 02 00 41 00 42 00 give "AB".
  for (uint32_t k = 0; k < len; ++k) target->chars()[k] = static_cast<char>(literal[2 + 2 * k]);
  target->len = static_cast<uint8_t>(len);
  target->chars()[len] = '\0';
  return 0;
}

uint16_t StringCopyVar(Vmdb* vmdb, uint16_t target, uint16_t source) {
  return StringCopyBuffer(StringValueAt(vmdb, target), StringValueAt(vmdb, source));
}

uint16_t StringCopyBuffer(StringValue* target, const StringValue* source) {
  // A source that does not resolve empties the target.
  return StringAssignBytes(target, CharsOf(source), LenOf(source));
}

uint16_t StringClearVar(Vmdb* vmdb, uint16_t index) {
  return StringAssignBytes(StringValueAt(vmdb, index), "", 0);
}

uint16_t StringFromChar(Vmdb* vmdb, uint16_t index, uint32_t character) {
  StringValue* target = StringValueAt(vmdb, index);
  // Without the check on max, a STRING[0] would have its length and NUL rewritten.
  if (target == nullptr || target->max == 0) return 0;
  const char c = static_cast<char>(character & 0xFF);
  return StringAssignBytes(target, &c, 1);
}

uint16_t StringConcatVars(Vmdb* vmdb, uint16_t target, uint16_t first, uint16_t second) {
  const StringValue* a = StringValueAt(vmdb, first);
  const StringValue* b = StringValueAt(vmdb, second);
  Run run;
  run.Append(CharsOf(a), LenOf(a));
  run.Append(CharsOf(b), LenOf(b));
  return AssignRun(vmdb, target, run);
}

int16_t StringCompareVars(Vmdb* vmdb, uint16_t first, uint16_t second) {
  const StringValue* a = StringValueAt(vmdb, first);
  const StringValue* b = StringValueAt(vmdb, second);
  const uint32_t len_a = LenOf(a);
  const uint32_t len_b = LenOf(b);
  // Bytes are compared unsigned, so 0xE9 sorts after 'z' (0x7A) with a result of 111 instead of a
  // negative one.
  const auto* ca = reinterpret_cast<const uint8_t*>(CharsOf(a));
  const auto* cb = reinterpret_cast<const uint8_t*>(CharsOf(b));
  for (uint32_t k = 0; k < len_a && k < len_b; ++k) {
    if (ca[k] != cb[k]) return static_cast<int16_t>(ca[k] - cb[k]);
  }
  if (len_a > len_b) return 1;
  if (len_b > len_a) return -1;
  return 0;
}

int32_t StringFind(Vmdb* vmdb, uint16_t text, uint16_t pattern) {
  const StringValue* t = StringValueAt(vmdb, text);
  const StringValue* p = StringValueAt(vmdb, pattern);
  const uint32_t len_t = LenOf(t);
  const uint32_t len_p = LenOf(p);
  if (len_p == 0 || len_p > len_t) return 0;
  // The last offset tried is len_t - len_p, so memcmp stays inside the text. "CA" in "ABCABC"
  // matches at offset 2 and returns 3.
  for (uint32_t offset = 0; offset + len_p <= len_t; ++offset) {
    if (std::memcmp(CharsOf(t) + offset, CharsOf(p), len_p) == 0) return static_cast<int32_t>(offset + 1);
  }
  return 0;
}

uint8_t StringLength(Vmdb* vmdb, uint16_t index) {
  return static_cast<uint8_t>(LenOf(StringValueAt(vmdb, index)));
}

uint8_t StringMaxLength(Vmdb* vmdb, uint16_t index) {
  const StringValue* value = StringValueAt(vmdb, index);
  return value != nullptr ? value->max : 0;
}

int32_t StringCharAt(Vmdb* vmdb, uint16_t index, int32_t position) {
  const StringValue* value = StringValueAt(vmdb, index);
  // The sign is tested before the cast to unsigned. A stored NUL character also gives 0, so 0
  // alone does not prove the position was outside.
  if (position < 0 || static_cast<uint32_t>(position) >= LenOf(value)) return 0;
  return static_cast<uint8_t>(value->chars()[position]);
}

char* StringChars(Vmdb* vmdb, uint16_t index) {
  StringValue* value = StringValueAt(vmdb, index);
  // Points into the variable's own storage; writing through it does not update len.
  return value != nullptr ? value->chars() : nullptr;
}

uint16_t StringLeft(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t count) {
  const StringValue* s = StringValueAt(vmdb, source);
  Run run;
  run.Append(CharsOf(s), Clamp(count, LenOf(s)));
  return AssignRun(vmdb, target, run);
}

uint16_t StringRight(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t count) {
  const StringValue* s = StringValueAt(vmdb, source);
  const uint32_t len = LenOf(s);
  const uint32_t n = Clamp(count, len);
  Run run;
  // "HELLO" with count 2 starts at 5 - 2 = 3 and gives "LO".
  run.Append(CharsOf(s) + (len - n), n);
  return AssignRun(vmdb, target, run);
}

uint16_t StringMid(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t position, int32_t count) {
  const StringValue* s = StringValueAt(vmdb, source);
  const uint32_t len = LenOf(s);
  const uint32_t from = Clamp(position, len);
  Run run;
  run.Append(CharsOf(s) + from, Clamp(count, len - from));
  return AssignRun(vmdb, target, run);
}

uint16_t StringDelete(Vmdb* vmdb, uint16_t target, uint16_t source, int32_t position, int32_t count) {
  const StringValue* s = StringValueAt(vmdb, source);
  const uint32_t len = LenOf(s);
  const uint32_t from = Clamp(position, len);
  // The count is limited by what follows the position, so the tail length below cannot wrap.
  // "HELLO" at 1 with count 2 keeps "H" and "LO".
  const uint32_t n = Clamp(count, len - from);
  Run run;
  run.Append(CharsOf(s), from);
  run.Append(CharsOf(s) + from + n, len - from - n);
  return AssignRun(vmdb, target, run);
}

uint16_t StringInsert(Vmdb* vmdb, uint16_t target, uint16_t source, uint16_t insert, int32_t position) {
  const StringValue* s = StringValueAt(vmdb, source);
  const StringValue* ins = StringValueAt(vmdb, insert);
  const uint32_t len = LenOf(s);
  const uint32_t at = Clamp(position, len);
  // The limit comes from the source's maximum, not the target's: a STRING[10] holding 8 characters
  // accepts 2 of a 5-character insert. The sum stays within 255, so the Run does not cut the tail.
  const uint32_t room = s != nullptr ? s->max - len : 0;
  const uint32_t len_ins = LenOf(ins);
  Run run;
  run.Append(CharsOf(s), at);
  run.Append(CharsOf(ins), len_ins < room ? len_ins : room);
  run.Append(CharsOf(s) + at, len - at);
  return AssignRun(vmdb, target, run);
}

}  // namespace velmora
