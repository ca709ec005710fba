#include "redundancy/link_socket.h"

#include <arpa/inet.h>

#include <cstring>

#include "redundancy/redundancy_timings.h"

namespace velmora {

uint32_t NextLanAddress(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  bytes[3] = static_cast<uint8_t>(bytes[3] + 1);
  std::memcpy(&address, bytes, 4);
  return address;
}

uint16_t LinkConnect(const char* address, uint16_t port, Socket* out, uint8_t* pending) {
  *out = kNoSocket;
  in_addr remote{};
  if (address == nullptr || inet_aton(address, &remote) == 0) {
    *pending = 0;
    return 1;
  }
  return static_cast<uint16_t>(TcpConnectFrom(NextLanAddress(remote.s_addr), RedundancyPortSettings().link_local,
                                              address, port, kLinkConnectWaitMs, out, pending));
}

}  // namespace velmora
