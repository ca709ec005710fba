/*
 * Connects the STRING routines to the call form of standard functions. The first operand usually
 * names the result, which is either a number written here or a STRING that the routine fills
 * itself. Positions pass through ZeroBased on the way in, while lengths and counts go on
 * unchanged. Each function returns 1 whatever the routine found.
 */
#include "vm/std_strings.h"

#include "foundation/number_text.h"
#include "foundation/string_bytes.h"
#include "foundation/string_value.h"

namespace velmora {
namespace {

// The application counts from 1; the routines from 0. In 32-bit two's
// complement, so that position 0 becomes -1 and is clamped like any negative
// one.
int32_t ZeroBased(Vmdb* vmdb, uint16_t position) {
  return static_cast<int32_t>(StdRead32(vmdb, position) - 1u);
}

}  // namespace

uint8_t StdLenString(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StringLength(vmdb, o[1]));
  return 1;
}

uint8_t StdLenStringInt(Vmdb* vmdb, const uint16_t* o) {
  // Same length as StdLenString, but stored in 16 bits for a narrower result variable.
  StdWrite16(vmdb, o[0], StringLength(vmdb, o[1]));
  return 1;
}

uint8_t StdCharAt(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StringCharAt(vmdb, o[1], ZeroBased(vmdb, o[2])));
  return 1;
}

uint8_t StdCharToString(Vmdb* vmdb, const uint16_t* o) {
  StringFromChar(vmdb, o[0], StdRead32(vmdb, o[1]));
  return 1;
}

uint8_t StdLeftString(Vmdb* vmdb, const uint16_t* o) {
  StringLeft(vmdb, o[0], o[1], StdReadDint(vmdb, o[2]));
  return 1;
}

uint8_t StdRightString(Vmdb* vmdb, const uint16_t* o) {
  StringRight(vmdb, o[0], o[1], StdReadDint(vmdb, o[2]));
  return 1;
}

uint8_t StdMidString(Vmdb* vmdb, const uint16_t* o) {
  // The length operand comes before the position operand, while the routine wants the position
  // first. With o[2] holding 4 and o[3] holding 3, four characters are taken from offset 2.
  StringMid(vmdb, o[0], o[1], ZeroBased(vmdb, o[3]), StdReadDint(vmdb, o[2]));
  return 1;
}

uint8_t StdDeleteString(Vmdb* vmdb, const uint16_t* o) {
  StringDelete(vmdb, o[0], o[1], ZeroBased(vmdb, o[3]), StdReadDint(vmdb, o[2]));
  return 1;
}

uint8_t StdInsertString(Vmdb* vmdb, const uint16_t* o) {
  StringInsert(vmdb, o[0], o[1], o[2], ZeroBased(vmdb, o[3]));
  return 1;
}

uint8_t StdReplaceString(Vmdb* vmdb, const uint16_t* o) {
  const int32_t position = ZeroBased(vmdb, o[4]);
  // The result variable serves as the work area: it first receives the source without the deleted
  // part, then the new text goes in at the same offset. Replacing 2 characters at position 3 of
  // ABCDEF by xyz gives ABEF, then ABxyzEF. The order matters, because the insertion reads what
  // the deletion left.
  StringDelete(vmdb, o[0], o[1], position, StdReadDint(vmdb, o[3]));
  StringInsert(vmdb, o[0], o[0], o[2], position);
  return 1;
}

uint8_t StdFindString(Vmdb* vmdb, const uint16_t* o) {
  // The value is stored just as StringFind returns it; no shift between 0-based and 1-based is
  // made here.
  StdWriteDint(vmdb, o[0], StringFind(vmdb, o[1], o[2]));
  return 1;
}

uint8_t StdHexToDint(Vmdb* vmdb, const uint16_t* o) {
  // Stored as 32 plain bits, so a value with all of them set reads as -1 in a DINT.
  StdWrite32(vmdb, o[0], HexTextToInt(vmdb, o[1]));
  return 1;
}

uint8_t StdDintToHex(Vmdb* vmdb, const uint16_t* o) {
  IntToHexText(vmdb, o[0], StdRead32(vmdb, o[1]));
  return 1;
}

uint8_t StdCrc16String(Vmdb* vmdb, const uint16_t* o) {
  StdWrite16(vmdb, o[0], StringCrc16(vmdb, o[1]));
  return 1;
}

// 137 to 142 name the STRING and the array by constants: variable index of
// the STRING, of the array's first element, and the element count.
uint8_t StdStringToBytes(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StringToBytes(vmdb, o[1], o[2], o[3]));
  return 1;
}

uint8_t StdBytesToString(Vmdb* vmdb, const uint16_t* o) {
  // The last operand is a variable read at run time, unlike the three constants before it. The
  // same holds for the DWORD and WORD versions.
  StdWriteDint(vmdb, o[0], BytesToString(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4])));
  return 1;
}

uint8_t StdStringToDwords(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StringToDwords(vmdb, o[1], o[2], o[3]));
  return 1;
}

uint8_t StdDwordsToString(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], DwordsToString(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4])));
  return 1;
}

uint8_t StdStringToWords(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StringToWords(vmdb, o[1], o[2], o[3]));
  return 1;
}

uint8_t StdWordsToString(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], WordsToString(vmdb, o[1], o[2], o[3], StdRead32(vmdb, o[4])));
  return 1;
}

uint8_t StdFormatValue(Vmdb* vmdb, const uint16_t* o) {
  // The operands o[1] and o[2] are handed on unread, so the formatter itself has to fetch the
  // number; only the last two are read here as DINT values.
  FormatFixedDecimals(vmdb, o[0], o[1], o[2], StdReadDint(vmdb, o[3]), StdReadDint(vmdb, o[4]));
  return 1;
}

}  // namespace velmora
