#pragma once
// Little-endian loads and stores for the code image, the VMDB and the files,
// safe at any alignment.
#include <cstdint>
#include <cstring>

namespace velmora {

inline uint16_t LoadU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadU64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreU16(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreU64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored layouts are little-endian");

}  // namespace velmora
