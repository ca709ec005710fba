#pragma once
// The writer the command classes' Format uses: the lead character and two NUL
// address places, then fixed and variable characters, always leaving room for
// the NUL behind them. A request that does not fit leaves the writer failed,
// and Format answers 101 (buffer full).
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "module_command.h"

namespace velmora::modules {

class RequestText {
 public:
  // `template_size` is the stored template's size, its NUL included: a
  // buffer smaller than it fails even when fewer characters are written.
  RequestText(char* buffer, uint32_t size, char lead, uint32_t template_size)
      : buffer_(buffer), size_(size), failed_(buffer == nullptr || size < template_size) {
    Char(lead);
    Char('\0');
    Char('\0');
  }

  RequestText& Char(char c) {
    if (failed_ || position_ + 1 >= size_) {
      failed_ = true;
      return *this;
    }
    buffer_[position_++] = c;
    buffer_[position_] = '\0';
    return *this;
  }
  RequestText& Text(std::string_view text) {
    for (char c : text) Char(c);
    return *this;
  }
  // Two upper-case hex digits of the byte.
  RequestText& Hex2(uint32_t byte) { return Hex(byte & 0xFF, 2); }
  // One upper-case hex digit of (channel mod 16).
  RequestText& Channel(uint32_t channel) { return Hex(channel & 0xF, 1); }
  // "%0*X": at least `digits` upper-case hex digits.
  RequestText& Hex(uint32_t value, int digits) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%0*X", digits, value);
    const size_t length = n <= 0 ? 0 : n < static_cast<int>(sizeof text) ? static_cast<size_t>(n) : sizeof text - 1;
    return Text(std::string_view(text, length));
  }

  ModuleResult Result() const { return failed_ ? kResultBufferFull : kResultOk; }

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool failed_;
};

}  // namespace velmora::modules
