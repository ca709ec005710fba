#pragma once
// The frame an active unit sends on the serial alive link: its LAN settings
// as the runtime's settings store them (network byte order) and a CRC-32 of
// those 16 bytes, least significant byte first.
#include <cstdint>

namespace velmora {

constexpr uint32_t kAliveFrameSize = 20;

struct AliveFrame {
  uint8_t bytes[kAliveFrameSize];
};

// lan1 and lan2: address and mask each.
AliveFrame MakeAliveFrame(const uint32_t lan1[2], const uint32_t lan2[2]);
bool AliveFrameCrcMatches(const AliveFrame& frame);
// The LAN fields of a frame: address and mask each.
void AliveFrameLans(const AliveFrame& frame, uint32_t lan1[2], uint32_t lan2[2]);

}  // namespace velmora
