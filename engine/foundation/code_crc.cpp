/*
 * Folds bytes into a running 32-bit checksum through eight lookup tables that are built at compile
 * time. Whole blocks of eight bytes go through all eight tables at once, and the zero to seven
 * bytes left over go singly through the first.
 */
#include "foundation/code_crc.h"

#include <array>

#include "foundation/byte_order.h"

namespace velmora {
namespace {

constexpr uint32_t kPolynomial = 0xA000A001u;

// Slicing-by-8: table[k][b] is the checksum contribution of byte b followed by
// k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeTables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    // One more zero byte is one more byte step on the previous table's entry.
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  }
  return t;
}

constexpr CrcTables kTables = MakeTables();

}  // namespace

uint32_t CodeCrcUpdate(uint32_t crc, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length >= 8) {
    // The old checksum overlaps only the first four bytes.
    const uint32_t lo = LoadU32(p) ^ crc;
    const uint32_t hi = LoadU32(p + 4);
    crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
          kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
  return crc;
}

}  // namespace velmora
