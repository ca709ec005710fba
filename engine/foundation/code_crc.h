#pragma once
// The 32-bit checksum of code files ("j8.cod", "j8.upd") and of file-service
// transfers: reflected polynomial 0xA000A001, start value 0xFFFFFFFF, no final
// XOR. It runs over whole images on every load, so it is table-driven and
// consumes eight bytes per step.
#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr uint32_t kCodeCrcStart = 0xFFFFFFFFu;

// Continues a checksum over `length` more bytes; start with kCodeCrcStart.
// Feeding a buffer in pieces gives the same result as feeding it whole.
uint32_t CodeCrcUpdate(uint32_t crc, const void* data, size_t length);

// The checksum of one buffer.
inline uint32_t CodeCrc(const void* data, size_t length) { return CodeCrcUpdate(kCodeCrcStart, data, length); }

}  // namespace velmora
