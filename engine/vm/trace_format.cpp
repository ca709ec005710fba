#include "vm/trace_format.h"

namespace velmora {
namespace {

// Widths and precisions beyond this are not needed by any trace line and
// are taken as this, so that parsing them cannot overflow.
constexpr uint32_t kMaxField = 512;

class Output {
 public:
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

struct Spec {
  bool left = false, plus = false, space = false, zero = false, alternate = false;
  uint32_t width = 0;
  bool has_precision = false;
  uint32_t precision = 0;
  char conversion = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t ReadNumber(std::string_view format, size_t* pos) {
  uint32_t n = 0;
  while (*pos < format.size() && IsDigit(format[*pos])) {
    n = n * 10 + static_cast<uint32_t>(format[(*pos)++] - '0');
    if (n > kMaxField) n = kMaxField;
  }
  return n;
}

// Parses the conversion after a '%' at `pos`; false when the text there is no
// conversion this formatter knows (pos then stands where parsing stopped).
bool ParseSpec(std::string_view format, size_t* pos, Spec* spec) {
  for (; *pos < format.size(); ++*pos) {
    const char c = format[*pos];
    if (c == '-') spec->left = true;
    else if (c == '+') spec->plus = true;
    else if (c == ' ') spec->space = true;
    else if (c == '0') spec->zero = true;
    else if (c == '#') spec->alternate = true;
    else break;
  }
  spec->width = ReadNumber(format, pos);
  if (*pos < format.size() && format[*pos] == '.') {
    ++*pos;
    spec->has_precision = true;
    spec->precision = ReadNumber(format, pos);
  }
  for (int letters = 0; letters < 2 && *pos < format.size() && (format[*pos] == 'h' || format[*pos] == 'l');
       ++letters) {
    ++*pos;
  }
  if (*pos >= format.size()) return false;
  switch (format[*pos]) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      spec->conversion = format[(*pos)++];
      return true;
    default:
      return false;
  }
}

void PutInteger(Output& out, const Spec& spec, int32_t value) {
  const bool is_signed = spec.conversion == 'd' || spec.conversion == 'i';
  const uint32_t base = spec.conversion == 'o' ? 8 : (spec.conversion == 'x' || spec.conversion == 'X') ? 16 : 10;
  const char* digits = spec.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const bool negative = is_signed && value < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);

  char reversed[12];
  uint32_t count = 0;
  while (magnitude != 0) {
    reversed[count++] = digits[magnitude % base];
    magnitude /= base;
  }
  const uint32_t precision = spec.has_precision ? spec.precision : 1;
  uint32_t zeros = precision > count ? precision - count : 0;
  std::string_view prefix;
  if (negative) prefix = "-";
  else if (is_signed && spec.plus) prefix = "+";
  else if (is_signed && spec.space) prefix = " ";
  else if (spec.alternate && base == 16 && value != 0) prefix = spec.conversion == 'X' ? "0X" : "0x";
  else if (spec.alternate && base == 8 && zeros == 0) zeros = 1;

  uint32_t length = static_cast<uint32_t>(prefix.size()) + zeros + count;
  if (spec.zero && !spec.left && !spec.has_precision && spec.width > length) {
    zeros += spec.width - length;
    length = spec.width;
  }
  const uint32_t pad = spec.width > length ? spec.width - length : 0;
  if (!spec.left) out.Repeat(' ', pad);
  out.Put(prefix);
  out.Repeat('0', zeros);
  while (count > 0) out.Put(reversed[--count]);
  if (spec.left) out.Repeat(' ', pad);
}

void PutCharacter(Output& out, const Spec& spec, int32_t value) {
  const uint32_t pad = spec.width > 1 ? spec.width - 1 : 0;
  if (!spec.left) out.Repeat(' ', pad);
  // A NUL would end the trace text early; it is left out.
  if ((value & 0xFF) != 0) out.Put(static_cast<char>(value & 0xFF));
  if (spec.left) out.Repeat(' ', pad);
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
    if (pos + 1 < format.size() && format[pos + 1] == '%') {
      output.Put('%');
      pos += 2;
      continue;
    }
    size_t end = pos + 1;
    Spec spec;
    if (!ParseSpec(format, &end, &spec) || used == kTraceValueCount) {
      // Not ours to interpret: the '%' goes out as it stands and the text
      // after it is read again as plain text.
      output.Put('%');
      ++pos;
      continue;
    }
    const int32_t value = values[used++];
    if (spec.conversion == 'c') {
      PutCharacter(output, spec, value);
    } else {
      PutInteger(output, spec, value);
    }
    pos = end;
  }
  return output.Finish();
}

}  // namespace velmora
