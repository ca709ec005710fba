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

// Big-endian forms, for the wires that send numbers high byte first.
inline uint16_t LoadBe16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t LoadBe32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(LoadBe16(b)) << 16 | LoadBe16(b + 2);
}
inline void StoreBe16(void* p, uint16_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(void* p, uint32_t v) {
  StoreBe16(p, static_cast<uint16_t>(v >> 16));
  StoreBe16(static_cast<uint8_t*>(p) + 2, static_cast<uint16_t>(v));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored layouts are little-endian");

}  // namespace velmora
