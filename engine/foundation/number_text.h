#pragma once
// Numbers to text and text to numbers, and the case-blind comparisons of
// zero-terminated texts. Nothing here depends on the locale or allocates.
//
// Text forms:
//   signed decimal    '-' for negatives, digits, no leading zeros or fill
//   unsigned decimal  digits, "0" for zero
//   general form      six significant digits, trailing zeros and point dropped,
//                     exponent form ("1.23457e+06", "1e-05") below 1e-4 and from
//                     1e6 on, at least two exponent digits; "nan", "inf", "-inf"
//
// Integer readings work modulo 2^32 or 2^64: digits beyond the width wrap, so
// the text of a UDINT or TIME above 2^31 reads back into the same 32 bits. A
// floating reading beyond the double range gives an infinity of its sign,
// below it a zero.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Buffers: at least 12 bytes for FormatDint, 11 for FormatUnsigned, 21 for
// FormatInt64 and 16 for FormatLreal. Each writes a zero-terminated text.
void FormatDint(char* buffer, int32_t value);
void FormatUnsigned(char* buffer, uint32_t value);
void FormatInt64(char* buffer, int64_t value);
void FormatLreal(char* buffer, double value);

// Fill a STRING variable from a number (cut to its maximum); each returns 0.
uint16_t StringFromBool(Vmdb* vmdb, uint16_t index, uint8_t value);  // "1" when non-zero
uint16_t StringFromDint(Vmdb* vmdb, uint16_t index, int32_t value);
uint16_t StringFromTime(Vmdb* vmdb, uint16_t index, uint32_t milliseconds);  // signed here
uint16_t StringFromUnsigned(Vmdb* vmdb, uint16_t index, uint32_t value);
uint16_t StringFromReal(Vmdb* vmdb, uint16_t index, float value);
uint16_t StringFromLreal(Vmdb* vmdb, uint16_t index, double value);
uint16_t StringFromInt64(Vmdb* vmdb, uint16_t index, int64_t value);

// Read a number from a STRING variable.
uint16_t StringIsEmpty(Vmdb* vmdb, uint16_t index);  // 1 when the length is 0
// Leading white space, an optional sign, decimal digits; 0 without digits.
int32_t StringToDint(Vmdb* vmdb, uint16_t index);
// Leading blanks, then decimal digits; no sign ("-1" gives 0).
uint32_t StringToUnsigned(Vmdb* vmdb, uint16_t index);
// Leading blanks, an optional '-', decimal digits ('+' gives 0).
int64_t StringToInt64(Vmdb* vmdb, uint16_t index);
float StringToReal(Vmdb* vmdb, uint16_t index);
// Leading white space, optional sign, digits with an optional point and an
// optional exponent; 0.0 when nothing is recognised.
double StringToLreal(Vmdb* vmdb, uint16_t index);

// The same readings of a text that ends at its NUL or after `limit` characters.
int32_t TextToDint(const char* text, uint32_t limit = UINT32_MAX);
double TextToLreal(const char* text, uint32_t limit = UINT32_MAX);
// An optional '-' as the very first character, then decimal digits.
int64_t TextToInt64(const char* text);

// Writes the variable (type code, index) into the target STRING as a field of
// `width` characters (negative: left-aligned; 0: the target's maximum, no fill)
// with `decimals` digits behind the point, truncated, not rounded. Returns 1;
// returns 0 and fills the field with '*' when the text does not fit, the
// variable is missing or not a number. Integers get zeros as decimals; TIME is
// written unsigned. A REAL or LREAL gets its whole integer digits, never an
// exponent form, so a large value overflows the field instead of reading
// wrong; infinities and NaN overflow.
uint16_t FormatFixedDecimals(Vmdb* vmdb, uint16_t target, uint16_t type_code, uint16_t index,
                             int32_t width, int32_t decimals);

// 0 when equal ignoring the case of 'a'..'z', else the first difference modulo
// 256 (never 0).
int CompareNoCase(const char* a, const char* b);
// As CompareNoCase over at most n characters.
int CompareNoCaseN(const char* a, const char* b, uint16_t n);

}  // namespace velmora
