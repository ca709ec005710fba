#include "redundancy/system_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsdk.h"
#include "redundancy/redundancy_timings.h"
#include "supervisor/runtime_config.h"

namespace velmora {

uint32_t SystemWorld::Now() { return TickMs(); }

void SystemWorld::Trace(const char* text) { RedundancyTrace("%s", text); }

void SystemWorld::LanSetting(int lan, uint32_t setting[2]) { GetLanSetting(lan, setting); }

void SystemWorld::LanSettingsReceived(uint32_t lan1_address, uint32_t lan2_address) {
  StoreLanSettings(lan1_address, lan2_address);
  SetLanChangedFlag(1);
}

uint16_t SystemWorld::ServerPort() { return RedundancyPortSettings().server; }

uint16_t SystemWorld::LinkLocalPort() { return RedundancyPortSettings().link_local; }

Socket SystemWorld::Listen(uint16_t port, uint16_t backlog) {
  Socket s = kNoSocket;
  return TcpListen(port, backlog, &s) == 0 ? s : kNoSocket;
}

Socket SystemWorld::Accept(Socket listener) { return TcpAccept(listener); }

// One attempt: a refusal the system gives at once fails; an attempt under
// way is the caller's to poll.
Socket SystemWorld::Connect(uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port,
                            bool* refused) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  Socket s = kNoSocket;
  uint8_t pending = 0;
  return TcpConnectFrom(local_address, local_port, text, port, 0, &s, &pending, refused) == 0 ? s : kNoSocket;
}

int SystemWorld::ConnectPoll(Socket socket, uint8_t* error) {
  bool refused = false;
  const int result = TcpConnectPoll(socket, error, &refused);
  if (*error != 0 && refused) *error = 2;
  return result;
}

uint16_t SystemWorld::Send(Socket socket, uint16_t length, const void* data, uint8_t* error) {
  return TcpSend(socket, length, data, error);
}

uint16_t SystemWorld::Receive(Socket socket, uint16_t length, void* buffer, uint8_t* error) {
  return TcpReceive(socket, length, buffer, error);
}

void SystemWorld::Close(Socket socket) { SocketClose(socket); }

uint32_t SystemWorld::PeerAddress(Socket socket) { return SocketPeerAddress(socket); }

// A datagram socket binds to an address this host holds, and to no other.
// Every loopback address binds, so none is told held: a unit on loopback
// finds its own server after the connect, by the connection's ends.
bool SystemWorld::HoldsAddress(uint32_t address) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  return b[0] != 127 && HostHoldsAddress(address);
}

uint32_t SystemWorld::LocalAddress(Socket socket) { return SocketLocalAddress(socket); }

uint16_t SystemWorld::LocalPort(Socket socket) { return SocketLocalPort(socket); }

void SystemWorld::SetThreadUrgency(int level) { velmora::SetThreadUrgency(static_cast<uint8_t>(level)); }

// The SDK's line waits up to its read time-out for a byte, and a write to a
// line whose other end reads nothing waits once the line's buffer is full:
// the layer's passes never wait, so the line is switched to non-blocking.
int32_t SystemWorld::SerialOpen(const char* config) {
  const int32_t line = uart_Open(config);
  if (line < 0) return -1;
  const int flags = fcntl(line, F_GETFL);
  if (flags < 0 || fcntl(line, F_SETFL, flags | O_NONBLOCK) != 0) {
    uart_Close(line);
    return -1;
  }
  return line;
}

int32_t SystemWorld::SerialRead(int32_t line, uint8_t* buffer, uint32_t length) {
  const ssize_t n = read(line, buffer, length);
  if (n >= 0) return static_cast<int32_t>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int32_t SystemWorld::SerialWrite(int32_t line, const uint8_t* data, uint32_t length) {
  const ssize_t n = write(line, data, length);
  if (n >= 0) return static_cast<int32_t>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void SystemWorld::SerialClose(int32_t line) { uart_Close(line); }

}  // namespace velmora
