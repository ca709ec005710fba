/*
 * Converts between numbers and text, for STRING variables as well as plain character buffers. The
 * Format functions put digits in a caller's buffer, and functions such as StringFromDint pass such
 * a buffer on to AssignText. Reading goes the other way: CharsOf gives the characters and length
 * of a variable, which are parsed in place or by TextToDint and TextToLreal. FormatFixedDecimals
 * works in steps: the integer part as text, the decimals behind it, then the field with its blanks
 * or stars. No state is kept between calls.
 */
#include "foundation/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "foundation/byte_order.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint16_t AssignText(Vmdb* vmdb, uint16_t index, const char* text) { return StringAssignText(vmdb, index, text); }

// The characters of a STRING variable; an absent one reads as empty.
struct Chars {
  const char* text;
  uint32_t len;
};

Chars CharsOf(Vmdb* vmdb, uint16_t index) {
  const StringValue* value = StringValueAt(vmdb, index);
  // A literal with length 0 stands in for the missing variable, so the callers parse it like any
  // other text and need no null check.
  if (value == nullptr) return {"", 0};
  return {value->chars(), StringValueLength(value)};
}

// from_chars leaves the value alone when the text lies beyond the double range;
// tell an overflow from an underflow by the text's decimal exponent.
double OutOfRange(const char* p, const char* end) {
  // The aim is the decimal exponent of the first significant digit, as scientific notation would
  // show it. "123.4" counts three integer digits, which gives 2; "0.001" counts two zeros after
  // the point, which gives -3.
  int64_t int_digits = 0;
  int64_t lead_zeros = 0;  // zeros after the point before the first significant digit
  bool point = false;
  bool significant = false;
  for (; p < end; ++p) {
    if (*p == '.') {
      point = true;
    } else if (IsDigit(*p)) {
      // Zeros in front of the first significant digit say nothing about the size, so "000" before
      // the point adds no integer digits.
      if (*p != '0') significant = true;
      if (!point && significant) ++int_digits;
      if (point && !significant) ++lead_zeros;
    } else {
      break;
    }
  }
  int64_t exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < end && IsDigit(*p); ++p) {
      // The exponent stops growing once it has six digits, so a very long one cannot overflow, and
      // it is still far outside the double range.
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The text is known to be out of range here, so the sign of the magnitude is enough: "1e400"
  // gives 400 and an infinity, "0.001e-400" gives -403 and zero.
  const int64_t magnitude = (int_digits > 0 ? int_digits - 1 : -(lead_zeros + 1)) + exponent;
  return magnitude > 0 ? HUGE_VAL : 0.0;
}

// Integer part of a REAL or LREAL in full digits; false when it is not finite
// or longer than any field can be.
bool FormatTruncated(double value, char* out, uint32_t out_size, uint32_t* length) {
  // Below 1e256 there are at most 256 digits, which with the sign fit the caller's 320 characters.
  // NaN and the infinities have no digits to write.
  if (!std::isfinite(value) || std::fabs(value) >= 1e256) return false;
  uint32_t n = 0;
  if (value < 0) out[n++] = '-';  // so -0.5 reads "-0", while -0.0 itself reads "0"
  // The value is cut to a whole number first, because to_chars with zero decimals would round:
  // 2.75 would come out as "3" instead of "2".
  const auto result = std::to_chars(out + n, out + out_size, std::trunc(std::fabs(value)),
                                    std::chars_format::fixed, 0);
  if (result.ec != std::errc()) return false;
  *length = static_cast<uint32_t>(result.ptr - out);
  return true;
}

// The value of a REAL or LREAL source, kept for its decimals.
struct Number {
  // Which of the two is set depends on the type code; for integer types both stay zero and
  // AppendDecimals does not read them.
  float real = 0.0f;
  double lreal = 0.0;
};

// The integer part of a fixed-decimal text; false for a type that has none.
bool IntegerPart(uint16_t type_code, const void* source, char* text, uint32_t text_size, uint32_t* len,
                 Number* number) {
  const auto* bytes = static_cast<const uint8_t*>(source);
  switch (type_code) {
    case kTypeBool:
      FormatDint(text, *bytes != 0 ? 1 : 0);
      break;
    case kTypeSint:
      FormatDint(text, static_cast<int8_t>(*bytes));
      break;
    case kTypeUsint:
      FormatDint(text, *bytes);
      break;
    case kTypeInt:
      FormatDint(text, static_cast<int16_t>(LoadU16(bytes)));
      break;
    case kTypeUint:
      FormatDint(text, LoadU16(bytes));
      break;
    case kTypeDint:
      FormatDint(text, static_cast<int32_t>(LoadU32(bytes)));
      break;
    case kTypeUdint:
    case kTypeTime:
      // Formatted unsigned, so that values from 2^31 on do not come out negative.
      FormatUnsigned(text, LoadU32(bytes));
      break;
    case kTypeLint:
    case kTypeUlint:
      FormatInt64(text, static_cast<int64_t>(LoadU64(bytes)));
      break;
    case kTypeReal:
      // Copied as bytes, which needs no alignment of the source. The value is also kept in
      // `number`, because the decimals are taken from it later, after the integer part has been
      // written.
      std::memcpy(&number->real, bytes, sizeof number->real);
      return FormatTruncated(number->real, text, text_size, len);
    case kTypeLreal:
      std::memcpy(&number->lreal, bytes, sizeof number->lreal);
      return FormatTruncated(number->lreal, text, text_size, len);
    default:
      return false;
  }
  *len = static_cast<uint32_t>(std::strlen(text));
  return true;
}

// Digits are truncated, each taken from the fraction in the value's own width.
uint32_t AppendDecimals(uint16_t type_code, const Number& number, int32_t decimals, char* text, uint32_t len) {
  if (type_code == kTypeReal) {
    // The sign is already in the text, so the digits come from the absolute value. With 2.75 the
    // fraction is 0.75: times ten gives 7.5 and the digit 7, then the remaining 0.5 gives the
    // digit 5.
    float f = std::fabs(number.real) - std::floor(std::fabs(number.real));
    for (int32_t k = 0; k < decimals; ++k) {
      // The arithmetic stays in float on purpose of the digits: 0.1f times ten rounds to exactly 1
      // here, while in double the tail of its binary value would show up in later decimals.
      f *= 10.0f;
      const int digit = static_cast<int>(f);
      text[len++] = static_cast<char>('0' + digit);
      f -= static_cast<float>(digit);
    }
  } else if (type_code == kTypeLreal) {
    double f = std::fabs(number.lreal) - std::floor(std::fabs(number.lreal));
    for (int32_t k = 0; k < decimals; ++k) {
      f *= 10.0;
      const int digit = static_cast<int>(f);
      text[len++] = static_cast<char>('0' + digit);
      f -= digit;
    }
  } else {
    // The other types are whole numbers, so their decimals are all zeros.
    std::memset(text + len, '0', static_cast<size_t>(decimals));
    len += static_cast<uint32_t>(decimals);
  }
  return len;
}

// Compares byte by byte until a difference, a shared NUL or n characters. A null text counts as
// empty.
int CompareFolded(const char* a, const char* b, uint32_t n) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  auto fold = [](char c) {
    const auto u = static_cast<uint8_t>(c);
    return static_cast<uint8_t>(u >= 'a' && u <= 'z' ? u - 32 : u);
  };
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t ca = fold(a[k]);
    const uint8_t cb = fold(b[k]);
    // The cast keeps the result between 1 and 255, so its sign gives no order: "a" against "b"
    // yields 255, not -1.
    if (ca != cb) return static_cast<uint8_t>(ca - cb);
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

// The longest text, "-2147483648", has 11 characters; the twelfth byte of the buffer is for the
// NUL.
void FormatDint(char* buffer, int32_t value) {
  *std::to_chars(buffer, buffer + 11, value).ptr = '\0';
}

// Ten characters hold "4294967295", and the NUL takes the eleventh byte.
void FormatUnsigned(char* buffer, uint32_t value) {
  *std::to_chars(buffer, buffer + 10, value).ptr = '\0';
}

// Twenty characters hold "-9223372036854775808", sign included, plus one byte for the NUL.
void FormatInt64(char* buffer, int64_t value) {
  *std::to_chars(buffer, buffer + 20, value).ptr = '\0';
}

// With six significant digits the longest texts, such as "-1.23457e-308", have 13 characters, so
// the limit of 15 leaves room and the NUL always fits.
void FormatLreal(char* buffer, double value) {
  *std::to_chars(buffer, buffer + 15, value, std::chars_format::general, 6).ptr = '\0';
}

uint16_t StringFromBool(Vmdb* vmdb, uint16_t index, uint8_t value) {
  return AssignText(vmdb, index, value != 0 ? "1" : "0");
}

uint16_t StringFromDint(Vmdb* vmdb, uint16_t index, int32_t value) {
  char text[12];
  FormatDint(text, value);
  return AssignText(vmdb, index, text);
}

// Goes through the signed form, so 3000000000 ms is written as "-1294967296"; TextToDint turns
// that text back into the same 32 bits.
uint16_t StringFromTime(Vmdb* vmdb, uint16_t index, uint32_t milliseconds) {
  return StringFromDint(vmdb, index, static_cast<int32_t>(milliseconds));
}

uint16_t StringFromUnsigned(Vmdb* vmdb, uint16_t index, uint32_t value) {
  char text[11];
  FormatUnsigned(text, value);
  return AssignText(vmdb, index, text);
}

// Widening to double is exact, and six significant digits hide the binary tail: 0.1f still reads
// "0.1".
uint16_t StringFromReal(Vmdb* vmdb, uint16_t index, float value) {
  return StringFromLreal(vmdb, index, static_cast<double>(value));
}

uint16_t StringFromLreal(Vmdb* vmdb, uint16_t index, double value) {
  char text[16];
  FormatLreal(text, value);
  return AssignText(vmdb, index, text);
}

uint16_t StringFromInt64(Vmdb* vmdb, uint16_t index, int64_t value) {
  char text[21];
  FormatInt64(text, value);
  return AssignText(vmdb, index, text);
}

uint16_t StringIsEmpty(Vmdb* vmdb, uint16_t index) { return CharsOf(vmdb, index).len == 0 ? 1 : 0; }

int32_t StringToDint(Vmdb* vmdb, uint16_t index) {
  const Chars s = CharsOf(vmdb, index);
  return TextToDint(s.text, s.len);
}

uint32_t StringToUnsigned(Vmdb* vmdb, uint16_t index) {
  const Chars s = CharsOf(vmdb, index);
  uint32_t k = 0;
  while (k < s.len && s.text[k] == ' ') ++k;
  uint32_t value = 0;
  // Stops at the first character that is not a digit. Overflow wraps, so "4294967297" gives 1.
  for (; k < s.len && IsDigit(s.text[k]); ++k) value = value * 10 + static_cast<uint32_t>(s.text[k] - '0');
  return value;
}

int64_t StringToInt64(Vmdb* vmdb, uint16_t index) {
  const Chars s = CharsOf(vmdb, index);
  uint32_t k = 0;
  while (k < s.len && s.text[k] == ' ') ++k;
  const bool negative = k < s.len && s.text[k] == '-';
  if (negative) ++k;
  // Gathered unsigned, because wrapping is defined there; signed overflow would not be.
  uint64_t value = 0;
  for (; k < s.len && IsDigit(s.text[k]); ++k) value = value * 10 + static_cast<uint64_t>(s.text[k] - '0');
  // Negating in unsigned arithmetic also covers "-9223372036854775808", whose digits alone do not
  // fit an int64_t.
  return static_cast<int64_t>(negative ? 0 - value : value);
}

float StringToReal(Vmdb* vmdb, uint16_t index) { return static_cast<float>(StringToLreal(vmdb, index)); }

double StringToLreal(Vmdb* vmdb, uint16_t index) {
  const Chars s = CharsOf(vmdb, index);
  return TextToLreal(s.text, s.len);
}

int32_t TextToDint(const char* text, uint32_t limit) {
  if (text == nullptr) return 0;
  uint32_t k = 0;
  while (k < limit && IsSpace(text[k])) ++k;
  bool negative = false;
  if (k < limit && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  // Modulo 2^32, so that the texts of UDINT and TIME values above 2^31 read back intact.
  uint32_t value = 0;
  for (; k < limit && IsDigit(text[k]); ++k) value = value * 10 + static_cast<uint32_t>(text[k] - '0');
  // For "-5" this is 0 - 5 modulo 2^32, that is 4294967291, which as a signed value is -5.
  return static_cast<int32_t>(negative ? 0 - value : value);
}

double TextToLreal(const char* text, uint32_t limit) {
  if (text == nullptr) return 0.0;
  // The search for the NUL stops at the limit, so a text without one is not read past its length.
  const char* end = text + strnlen(text, limit);
  const char* p = text;
  while (p < end && IsSpace(*p)) ++p;
  bool negative = false;
  // The sign is taken here because from_chars does not accept a '+'. A second sign fails the check
  // below, so "--5" gives 0.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Only decimal text: no "inf", "nan" or hexadecimal forms.
  const bool number = p < end && (IsDigit(*p) || (*p == '.' && p + 1 < end && IsDigit(p[1])));
  if (!number) return 0.0;
  double value = 0.0;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // In this case from_chars leaves its pointer behind the whole number, so trailing text stays
    // out of the estimate.
    value = OutOfRange(p, result.ptr);
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  // The sign goes on last, so it also reaches the substituted results: "-1e400" becomes negative
  // infinity.
  return negative ? -value : value;
}

int64_t TextToInt64(const char* text) {
  if (text == nullptr) return 0;
  const bool negative = *text == '-';
  if (negative) ++text;
  uint64_t value = 0;
  for (; IsDigit(*text); ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return static_cast<int64_t>(negative ? 0 - value : value);
}

// An example: 2.75 with width 8 and 2 decimals becomes the text "2.75" behind four blanks; width
// -8 puts the blanks after it, and width 3 gives "***". A missing target returns 0 with nothing
// written. Negative decimals act like zero.
uint16_t FormatFixedDecimals(Vmdb* vmdb, uint16_t target, uint16_t type_code, uint16_t index,
                             int32_t width, int32_t decimals) {
  StringValue* out = StringValueAt(vmdb, target);
  if (out == nullptr) return 0;

  const bool left = width < 0;
  // Negated in 64 bits, since the smallest int32_t has no positive counterpart in 32.
  const int64_t magnitude = left ? -int64_t{width} : width;
  bool overflow = magnitude > out->max;
  // The field also sets the number of stars, so a width beyond the target's maximum is brought
  // down to that maximum.
  const int64_t field = magnitude == 0 || overflow ? out->max : magnitude;
  if (decimals != 0 && decimals > field + 2) overflow = true;

  char text[320];  // a field is at most 255 characters; the integer part is bounded below that
  uint32_t len = 0;
  Number number;
  if (!overflow) {
    const void* source = VarAddress(vmdb, type_code, index);
    // The integer part is written before its length is compared with the field, so `text` must
    // hold the longest possible one, not just what fits the field.
    overflow = source == nullptr || !IntegerPart(type_code, source, text, sizeof text, &len, &number);
  }
  if (!overflow && len > field) overflow = true;
  if (!overflow && decimals > 0) {
    // Room is needed for the integer part, the point and the decimals. This must come before
    // AppendDecimals, which writes without checking the size of `text`.
    if (field < decimals + int64_t{len} + 1) {
      overflow = true;
    } else {
      text[len++] = '.';
      len = AppendDecimals(type_code, number, decimals, text, len);
    }
  }

  char field_text[256];
  const auto w = static_cast<uint32_t>(field);
  if (overflow) {
    std::memset(field_text, '*', w);
    StringAssignBytes(out, field_text, w);
    return 0;
  }
  // Width 0 takes the text at its own length, without blanks.
  if (magnitude == 0) {
    StringAssignBytes(out, text, len);
    return 1;
  }
  // Cannot go below zero: the checks above have turned each text longer than the field into an
  // overflow.
  const uint32_t fill = w - len;
  std::memset(field_text, ' ', w);
  std::memcpy(field_text + (left ? 0 : fill), text, len);
  StringAssignBytes(out, field_text, w);
  return 1;
}

int CompareNoCase(const char* a, const char* b) { return CompareFolded(a, b, UINT32_MAX); }

int CompareNoCaseN(const char* a, const char* b, uint16_t n) { return CompareFolded(a, b, n); }

}  // namespace velmora
