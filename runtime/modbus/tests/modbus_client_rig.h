#pragma once
// Test support for the Modbus client: a VMDB whose table 30 holds client
// connections, and the devices at their other ends played by the test: a
// TCP peer on loopback, a UDP peer, a pty whose slave end is a COM port.
// Waits are on conditions with generous bounds, never fixed sleeps.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "codeimage/modbus_section_writer.h"
#include "foundation/sockets.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_section.h"
#include "modbus/modbus_transport.h"
#include "modbus_fixture.h"

namespace velmora {

// True once `done` holds, false after `bound_ms` (a bound no healthy run nears).
inline bool WaitUntil(const std::function<bool()>& done, int bound_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Variables every client test image has: 8 each of 8, 16, 32 and 64 bits,
// 4 TIME, STRING[20] 1 and 2.
inline std::vector<uint8_t> ClientImage(const tools::ModbusSectionWriter& modbus,
                                        tools::CodeImageBuilder b = StartableImage()) {
  b.SetSizing(tools::ValueTable::k8Bit, 8, 8, 0)
      .SetSizing(tools::ValueTable::k16Bit, 8, 8, 0)
      .SetSizing(tools::ValueTable::k32Bit, 8, 8, 0)
      .SetSizing(tools::ValueTable::k64Bit, 8, 8, 0)
      .SetSizing(tools::ValueTable::kTime, 4, 3, 0)
      .SetSizing(tools::ValueTable::kString, 3, 3, 0)
      .AddStringSize(20)
      .AddStringSize(20)
      .AddStringSize(20);
  return modbus.BuildInto(b);
}

// A device on the master end of a pty whose slave end is serial port COMn.
class PtyDevice {
 public:
  explicit PtyDevice(int com) : variable_("KOVSDK_COM" + std::to_string(com)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    setenv(variable_.c_str(), name, 1);
  }
  ~PtyDevice() {
    unsetenv(variable_.c_str());
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return master_ >= 0; }

  // What the device receives: `wanted` bytes, or what came before a quiet spell.
  std::string Read(size_t wanted, int quiet_ms = 3000) {
    std::string got;
    char buffer[512];
    while (got.size() < wanted) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, wanted - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  void Write(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }

 private:
  std::string variable_;
  int master_ = -1;
  int slave_ = -1;
};

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A TCP device listening on a loopback port the system chose.
class TcpDevice {
 public:
  TcpDevice() {
    TcpListen(0, 4, &listener_);
    port_ = SocketLocalPort(listener_);
  }
  ~TcpDevice() {
    Drop();
    SocketClose(listener_);
  }
  uint16_t port() const { return port_; }
  bool Accept() {
    return WaitUntil([&] { return (peer_ = TcpAccept(listener_)) != kNoSocket; });
  }
  // The next `count` bytes the client sent.
  Bytes Read(size_t count) {
    Bytes got(count);
    size_t have = 0;
    WaitUntil([&] {
      uint8_t broken = 0;
      have += TcpReceive(peer_, static_cast<uint16_t>(count - have), got.data() + have, &broken);
      return have == count || broken != 0;
    });
    got.resize(have);
    return got;
  }
  void Write(const Bytes& bytes) {
    uint8_t broken = 0;
    TcpSend(peer_, static_cast<uint16_t>(bytes.size()), bytes.data(), &broken);
  }
  void Drop() {
    if (peer_ != kNoSocket) SocketClose(peer_);
    peer_ = kNoSocket;
  }

 private:
  Socket listener_ = kNoSocket;
  Socket peer_ = kNoSocket;
  uint16_t port_ = 0;
};

// A UDP device bound to a loopback port the system chose.
class UdpDevice {
 public:
  UdpDevice() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~UdpDevice() { close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram, or nothing within the bound.
  Bytes Read(int bound_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, bound_ms) <= 0) return {};
    uint8_t buffer[512];
    socklen_t length = sizeof from_;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_), &length);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }
  void SendTo(uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // A datagram to whoever sent the last one.
  void Reply(const Bytes& bytes) const {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in from_{};
};

}  // namespace velmora
