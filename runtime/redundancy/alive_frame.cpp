/*
 * Packs two LAN address and mask pairs with their CRC-32 into a frame, checks that CRC and unpacks
 * the pairs; unpacking does not check, so the CRC test has to come first.
 */
#include "redundancy/alive_frame.h"

#include <cstring>

#include "redundancy/redundancy_crc.h"

namespace velmora {

AliveFrame MakeAliveFrame(const uint32_t lan1[2], const uint32_t lan2[2]) {
  AliveFrame frame{};
  std::memcpy(frame.bytes, lan1, 8);
  std::memcpy(frame.bytes + 8, lan2, 8);
  const uint32_t crc = Crc32(frame.bytes, 16);
  // Shifting fixes the byte order on any host: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) frame.bytes[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return frame;
}

bool AliveFrameCrcMatches(const AliveFrame& frame) {
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(frame.bytes[16 + i]) << (8 * i);
  return stored == Crc32(frame.bytes, 16);
}

void AliveFrameLans(const AliveFrame& frame, uint32_t lan1[2], uint32_t lan2[2]) {
  std::memcpy(lan1, frame.bytes, 8);
  std::memcpy(lan2, frame.bytes + 8, 8);
}

}  // namespace velmora
