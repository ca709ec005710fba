// The program directory, narrow and wide.
#include <cstring>
#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_settings.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

// UTF-8 to code points; a byte that does not start a valid sequence stands
// for itself.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char lead = s[i];
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a continuation byte.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    uint32_t code = lead;
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    bool valid = length != 0 && i + length <= n;
    if (valid && length > 1) {
      // Strips the length marker: 0xC3 with length 2 leaves 0xC3 & 0x1F = 3; a following 0xA9 then
      // makes (3 << 6) | 0x29 = 0xE9.
      code = lead & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        code = (code << 6) | (s[i + k] & 0x3F);
      }
    }
    // Only the lead byte is consumed, so the bytes after it are examined afresh.
    if (!valid) {
      wide += static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    wide += static_cast<wchar_t>(code);
    i += length;
  }
  return wide;
}

}  // namespace

extern "C" {

// The size includes the terminator, the result does not: "/opt/" needs 6 and returns 5. A buffer
// too small gets an empty text and 0.
uint32_t kov_GetCurrentDirectory(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::string dir = kovsim::ProgramDirectory();
  if (dir.size() + 1 > size) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<uint32_t>(dir.size());
}

// Here the size counts wide characters, not bytes.
uint32_t kov_GetCurrentDirectoryW(wchar_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::wstring dir = Widen(kovsim::ProgramDirectory());
  if (dir.size() + 1 > size) {
    buffer[0] = L'\0';
    return 0;
  }
  std::wmemcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<uint32_t>(dir.size());
}

int32_t kovsim_SetProgramDirectory(const char* path) { return kovsim::SetProgramDirectoryOverride(path) ? 1 : 0; }

}  // extern "C"
