/*
 * Steps the address through its bytes in memory, so the host's byte order plays no part.
 */
#include "redundancy/link_socket.h"

#include <cstring>

namespace velmora {

uint32_t NextLanAddress(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  bytes[3] = static_cast<uint8_t>(bytes[3] + 1);
  std::memcpy(&address, bytes, 4);
  return address;
}

}  // namespace velmora
