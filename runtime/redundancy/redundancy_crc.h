#pragma once
// CRC-32 of the serial alive frame: polynomial 0x04C11DB7, most significant
// bit first, start value 0, no final XOR ("123456789" gives 0x89A1897F).
#include <cstddef>
#include <cstdint>

namespace velmora {

uint32_t Crc32(const void* data, size_t length);

}  // namespace velmora
