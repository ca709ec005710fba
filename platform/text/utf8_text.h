#pragma once
// UTF-8 from the platform's wide texts: wchar_t paths and names, and the
// controller's 16-bit texts. A value that is no character (a lone surrogate,
// anything above U+10FFFF) becomes U+FFFD, so that what is written to a file,
// shown or compared is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

inline void AppendUtf8(std::string& out, uint32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A wide text up to its terminator.
inline std::string Utf8FromWide(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) AppendUtf8(out, static_cast<uint32_t>(*text));
  return out;
}

// 16-bit units up to the terminator; a surrogate pair is one character.
inline std::string Utf8FromUtf16(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    uint32_t code = *text;
    if (code >= 0xD800 && code <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(text[1]) - 0xDC00);
      ++text;
    }
    AppendUtf8(out, code);
  }
  return out;
}

}  // namespace velmora
