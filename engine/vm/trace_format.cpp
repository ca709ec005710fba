/*
 * Turns a format text and four 32-bit values into a bounded, NUL-ended line. FormatTraceText scans
 * the format once from left to right, sends plain characters straight to an Output and hands the
 * text after a '%' to ParseConversion, whose result selects PutCharacter or PutInteger. Output
 * alone knows the size of the buffer, so the formatting code emits freely and characters that no
 * longer fit are dropped there. The returned length therefore counts what was stored, not what a
 * larger buffer would have held.
 */
#include "vm/trace_format.h"

namespace velmora {
namespace {

// Widths and precisions beyond this are not needed by any trace line and
// are taken as this, so that parsing them cannot overflow.
constexpr uint32_t kMaxField = 512;

class Output {
 public:
  // room_ is derived from out_, so out_ must stay declared before it. A null buffer or size 0
  // gives room 0, and then Finish writes no NUL either.
  Output(char* out, size_t size) : out_(size > 0 ? out : nullptr), room_(out_ != nullptr ? size - 1 : 0) {}
  void Put(char c) {
    if (length_ < room_) out_[length_++] = c;
  }
  void Put(std::string_view text) {
    for (char c : text) Put(c);
  }
  void Repeat(char c, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) Put(c);
  }
  size_t Finish() {
    if (out_ != nullptr) out_[length_] = '\0';
    return length_;
  }

 private:
  char* out_;
  size_t room_;
  size_t length_ = 0;
};

struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alternate = false;
  uint32_t width = 0;
  bool has_precision = false;
  uint32_t precision = 0;
  char letter = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t ReadNumber(std::string_view format, size_t* pos) {
  uint32_t n = 0;
  while (*pos < format.size() && IsDigit(format[*pos])) {
    // n is at most 512 before this step, so the largest intermediate value is 5129. Digits behind
    // the cap are still consumed: "%99999d" is parsed whole, with width 512.
    n = n * 10 + static_cast<uint32_t>(format[(*pos)++] - '0');
    if (n > kMaxField) n = kMaxField;
  }
  return n;
}

// Parses the conversion after a '%' at `pos`; false when the text there is no
// conversion this formatter knows (pos then stands where parsing stopped).
bool ParseConversion(std::string_view format, size_t* pos, Conversion* conv) {
  // This loop takes every leading '0' as a flag, so "%05d" gives the zero flag and width 5.
  for (; *pos < format.size(); ++*pos) {
    const char c = format[*pos];
    if (c == '-') conv->left = true;
    else if (c == '+') conv->plus = true;
    else if (c == ' ') conv->space = true;
    else if (c == '0') conv->zero = true;
    else if (c == '#') conv->alternate = true;
    else break;
  }
  conv->width = ReadNumber(format, pos);
  if (*pos < format.size() && format[*pos] == '.') {
    ++*pos;
    conv->has_precision = true;
    // A '.' without digits reads as precision 0, which is not the same as having no precision.
    conv->precision = ReadNumber(format, pos);
  }
  for (int letters = 0; letters < 2 && *pos < format.size() && (format[*pos] == 'h' || format[*pos] == 'l');
       ++letters) {
    ++*pos;
  }
  if (*pos >= format.size()) return false;
  switch (format[*pos]) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      conv->letter = format[(*pos)++];
      return true;
    default:
      return false;
  }
}

void PutInteger(Output& out, const Conversion& conv, int32_t value) {
  const bool is_signed = conv.letter == 'd' || conv.letter == 'i';
  const uint32_t base = conv.letter == 'o' ? 8 : (conv.letter == 'x' || conv.letter == 'X') ? 16 : 10;
  const char* digits = conv.letter == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const bool negative = is_signed && value < 0;
  // The negation is done unsigned because -value would overflow for the smallest int32_t; here it
  // gives 2147483648.
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);

  // The longest case is octal: 0xFFFFFFFF has 11 digits.
  char reversed[12];
  uint32_t count = 0;
  // Zero produces no digits here. The default precision of 1 then supplies the single '0', while
  // "%.0d" prints nothing for it.
  while (magnitude != 0) {
    reversed[count++] = digits[magnitude % base];
    magnitude /= base;
  }
  const uint32_t precision = conv.has_precision ? conv.precision : 1;
  uint32_t zeros = precision > count ? precision - count : 0;
  std::string_view prefix;
  if (negative) prefix = "-";
  else if (is_signed && conv.plus) prefix = "+";
  else if (is_signed && conv.space) prefix = " ";
  else if (conv.alternate && base == 16 && value != 0) prefix = conv.letter == 'X' ? "0X" : "0x";
  else if (conv.alternate && base == 8 && zeros == 0) zeros = 1;

  uint32_t length = static_cast<uint32_t>(prefix.size()) + zeros + count;
  // The fill goes into zeros, not pad, so that it lands behind the sign: -42 with "%06d" has
  // length 3, gains 3 zeros and comes out as "-00042". A '-' flag or a precision turns this off
  // and leaves padding with spaces.
  if (conv.zero && !conv.left && !conv.has_precision && conv.width > length) {
    zeros += conv.width - length;
    length = conv.width;
  }
  const uint32_t pad = conv.width > length ? conv.width - length : 0;
  if (!conv.left) out.Repeat(' ', pad);
  out.Put(prefix);
  out.Repeat('0', zeros);
  while (count > 0) out.Put(reversed[--count]);
  if (conv.left) out.Repeat(' ', pad);
}

void PutCharacter(Output& out, const Conversion& conv, int32_t value) {
  const uint32_t pad = conv.width > 1 ? conv.width - 1 : 0;
  if (!conv.left) out.Repeat(' ', pad);
  // A NUL would end the trace text early; it is left out.
  if ((value & 0xFF) != 0) out.Put(static_cast<char>(value & 0xFF));
  if (conv.left) out.Repeat(' ', pad);
}

}  // namespace

size_t FormatTraceText(std::string_view format, const int32_t (&values)[kTraceValueCount], char* out, size_t size) {
  Output output(out, size);
  size_t used = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    const char c = format[pos];
    if (c != '%') {
      output.Put(c);
      ++pos;
      continue;
    }
    // Tested before parsing, so "%%" uses up no value and still works after the fourth one.
    if (pos + 1 < format.size() && format[pos + 1] == '%') {
      output.Put('%');
      pos += 2;
      continue;
    }
    // Parsing moves this copy, not pos, so a refused conversion can be resumed right behind its
    // '%'.
    size_t end = pos + 1;
    Conversion conv;
    if (!ParseConversion(format, &end, &conv) || used == kTraceValueCount) {
      // Not ours to interpret: the '%' goes out as it stands and the text
      // after it is read again as plain text.
      output.Put('%');
      ++pos;
      continue;
    }
    // Only an accepted conversion takes a value: in "%s %d" the "%s" stays as text and "%d" prints
    // the first value.
    const int32_t value = values[used++];
    if (conv.letter == 'c') {
      PutCharacter(output, conv, value);
    } else {
      PutInteger(output, conv, value);
    }
    pos = end;
  }
  return output.Finish();
}

}  // namespace velmora
