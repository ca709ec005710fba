#pragma once
// The value of one hexadecimal digit, for every reader of hexadecimal text
// (hive files, Modbus ASCII frames, module replies, STRING conversions).

namespace velmora {

// 0-15 for '0'-'9', 'A'-'F' and 'a'-'f'; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace velmora
