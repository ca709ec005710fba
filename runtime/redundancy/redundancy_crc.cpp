/*
 * Computes the CRC one byte at a time from a table built at compile time.
 */
#include "redundancy/redundancy_crc.h"

#include <array>

namespace velmora {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    // For i = 1 the bit reaches the top after seven shifts, so the eighth leaves 0x04C11DB7.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0;
  // Leading zero bytes leave crc at 0, as does zero length.
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc >> 24) ^ bytes[i]] ^ (crc << 8);
  return crc;
}

}  // namespace velmora
