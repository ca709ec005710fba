#pragma once
// The formatter of the application's trace lines (standard function 80). The
// format is the application's STRING and is never handed to a C formatting
// routine: this formatter knows the integer conversions d, i, u, x, X, o and
// c (with flags "-+ 0#", a width, a precision and the length letters h, hh,
// l, ll, all applied to 32-bit values) and "%%", and consumes the four values
// in order. Anything else, a conversion past the fourth value included,
// appears in the text as it stands ("%s" stays "%s", "%n" stays "%n").
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora {

inline constexpr size_t kTraceValueCount = 4;

// Writes the text into `out` (at most size - 1 characters and a NUL);
// returns its length.
size_t FormatTraceText(std::string_view format, const int32_t (&values)[kTraceValueCount], char* out, size_t size);

}  // namespace velmora
