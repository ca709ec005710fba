#pragma once
// The redundancy links' sockets: non-blocking TCP over the engine's sockets,
// with the links' own connect. A unit connects to its partner's address from
// that address with the last octet raised by one, on a fixed local port, so
// the partner can tell which LAN a connection came in on.
#include <cstdint>

#include "foundation/sockets.h"

namespace velmora {

// The address with its last octet raised by 1 without carry (network order:
// the octet is the fourth byte in memory), so 255 wraps to 0.
uint32_t NextLanAddress(uint32_t address);

inline uint16_t LinkListen(uint16_t port, uint16_t backlog, Socket* out) {
  return static_cast<uint16_t>(TcpListen(port, backlog, out));
}
inline Socket LinkAccept(Socket listener) { return TcpAccept(listener); }
inline uint16_t LinkConnectPoll(Socket socket, uint8_t* error) {
  return static_cast<uint16_t>(TcpConnectPoll(socket, error));
}
inline uint16_t LinkSend(Socket socket, uint16_t length, const void* data, uint8_t* error) {
  return TcpSend(socket, length, data, error);
}
inline uint16_t LinkReceive(Socket socket, uint16_t length, void* buffer, uint8_t* error) {
  return TcpReceive(socket, length, buffer, error);
}
inline void LinkClose(Socket socket) { SocketClose(socket); }

}  // namespace velmora
