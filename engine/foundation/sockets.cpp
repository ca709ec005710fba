#include "foundation/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/object_table.h"

namespace velmora {
namespace {

constexpr size_t kAddressTextLimit = 64;

thread_local int last_open_error = 0;

// Notes why an open failed; returns 1, the failure status.
int32_t OpenFailed(int error) {
  last_open_error = error;
  return 1;
}

int FdOf(Socket socket) {
  intptr_t fd = -1;
  if (socket <= 0) return -1;
  return ObjectGet(socket, ObjectKind::Socket, nullptr, &fd) ? static_cast<int>(fd) : -1;
}

// Hands a new descriptor to the table; closes it when the table is full.
Socket Register(int fd) {
  const Socket socket = ObjectAdd(ObjectKind::Socket, nullptr, fd);
  if (socket != 0) return socket;
  close(fd);
  last_open_error = EMFILE;
  return kNoSocket;
}

// Closes a descriptor whose set-up failed, keeping the reason it failed with.
int32_t CloseFailed(int fd) {
  const int error = errno;
  close(fd);
  return OpenFailed(error);
}

int NewSocket(int type) { return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A numeric address is taken as it is; anything else is looked up by name
// unless only numeric addresses are allowed.
bool ResolveHost(const char* host, in_addr* address, HostLookup lookup = HostLookup::kByName) {
  if (host == nullptr) return false;
  if (inet_aton(host, address) != 0) return true;
  if (lookup == HostLookup::kNumericOnly) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

sockaddr_in Ipv4(in_addr address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  return sa;
}

bool Bind(int fd, in_addr address, uint16_t port) {
  const sockaddr_in sa = Ipv4(address, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

int32_t OpenDatagram(uint16_t port, const char* host, Socket* out) {
  *out = kNoSocket;
  last_open_error = 0;
  in_addr address{};
  address.s_addr = htonl(INADDR_ANY);
  if (host != nullptr && !ResolveHost(host, &address)) return OpenFailed(EADDRNOTAVAIL);
  const int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) return OpenFailed(errno);
  if (port != 0 && !Bind(fd, address, port)) return CloseFailed(fd);
  *out = Register(fd);
  return *out == kNoSocket ? 1 : 0;
}

}  // namespace

int32_t SocketStartup() { return 0; }

void SocketCleanup() {}

int32_t TcpListen(uint16_t port, uint16_t backlog, Socket* out) {
  *out = kNoSocket;
  last_open_error = 0;
  const int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) return OpenFailed(errno);
  // Lets a restarted runtime listen again while old connections linger; it
  // never lets two listeners share the port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  if (!Bind(fd, any, port) || listen(fd, backlog) != 0) return CloseFailed(fd);
  *out = Register(fd);
  return *out == kNoSocket ? 1 : 0;
}

int SocketLastError() { return last_open_error; }

const char* SocketErrorText(int error) {
  thread_local char text[128];
  // The GNU form: the result may be a fixed text rather than the buffer.
  return strerror_r(error, text, sizeof text);
}

bool SocketHostName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  std::memset(buffer, 0, size);
  // gethostname leaves a name that fills the buffer without its NUL.
  return ::gethostname(buffer, size - 1) == 0 && buffer[0] != '\0';
}

uint16_t SocketLocalPort(Socket socket) {
  const int fd = FdOf(socket);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

Socket TcpAccept(Socket listener) {
  const int fd = FdOf(listener);
  if (fd < 0) return kNoSocket;
  const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return kNoSocket;
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Register(client);
}

bool TcpKeepAlive(Socket socket, uint32_t idle_s, uint32_t interval_s, uint32_t probes) {
  const int fd = FdOf(socket);
  if (fd < 0) return false;
  const int on = 1;
  const int idle = static_cast<int>(idle_s), interval = static_cast<int>(interval_s);
  const int count = static_cast<int>(probes);
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

int32_t TcpConnect(const char* host, uint16_t port, Socket* out, uint8_t* pending, HostLookup lookup) {
  *out = kNoSocket;
  *pending = 0;
  const int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) return 1;
  in_addr address{};
  if (!ResolveHost(host, &address, lookup)) {
    close(fd);
    return 1;
  }
  const sockaddr_in sa = Ipv4(address, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      *pending = 1;
    } else if (errno != EISCONN) {
      close(fd);
      return 1;
    }
  }
  *out = Register(fd);
  if (*out == kNoSocket) {
    *pending = 0;
    return 1;
  }
  return 0;
}

int32_t TcpConnectFrom(uint32_t local_address, uint16_t local_port, const char* host, uint16_t port,
                       uint32_t wait_ms, Socket* out, uint8_t* pending, bool* refused_out) {
  *out = kNoSocket;
  *pending = 0;
  if (refused_out != nullptr) *refused_out = false;
  in_addr remote{};
  if (!ResolveHost(host, &remote, HostLookup::kNumericOnly)) return 1;
  const int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) return 1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  in_addr local{};
  local.s_addr = local_address;
  // The partner tells the link by the local address, so that is kept
  // whatever happens to the port: an endpoint another socket holds gives up
  // only its port (the system chooses another). Any other failure (an
  // address this host does not own) would connect from another address:
  // from this unit's own, its own server would answer.
  const bool bound = Bind(fd, local, local_port) || (errno == EADDRINUSE && Bind(fd, local, 0));
  if (!bound) {
    close(fd);
    return 1;
  }
  const sockaddr_in sa = Ipv4(remote, port);
  // Waits on the socket rather than polling every few milliseconds; a refused
  // attempt is repeated after a short pause, as the partner may be starting.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const auto elapsed_ms = [&start] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  };
  bool refused = false;
  for (;;) {
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    const int error = result == 0 ? 0 : errno;
    if (error == 0 || error == EISCONN) break;
    const long left = static_cast<long>(wait_ms) - elapsed_ms();
    if (error == EINPROGRESS || error == EALREADY) {
      // Time up while connecting: a partner that never answered may still
      // (the caller polls it); one that refused is not there.
      if (left <= 0 && refused) {
        close(fd);
        return 1;
      }
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      continue;
    }
    refused = true;
    if (left <= 0) {
      close(fd);
      if (refused_out != nullptr) *refused_out = error == ECONNREFUSED;
      return 1;
    }
    poll(nullptr, 0, static_cast<int>(left < 10 ? left : 10));
  }
  *out = Register(fd);
  if (*out == kNoSocket) return 1;
  *pending = 1;
  return 0;
}

uint32_t SocketPeerAddress(Socket socket) {
  const int fd = FdOf(socket);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return sa.sin_addr.s_addr;
}

uint32_t SocketLocalAddress(Socket socket) {
  const int fd = FdOf(socket);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return sa.sin_addr.s_addr;
}

bool ResolveIpv4Host(const char* host, uint32_t* address) {
  in_addr found{};
  if (!ResolveHost(host, &found)) return false;
  *address = found.s_addr;
  return true;
}

int32_t TcpConnectPoll(Socket socket, uint8_t* error, bool* refused) {
  *error = 1;
  if (refused != nullptr) *refused = false;
  const int fd = FdOf(socket);
  if (fd < 0) return 1;
  pollfd p{fd, POLLOUT, 0};
  const int ready = poll(&p, 1, 0);
  if (ready < 0) return 1;
  if (ready == 0) {
    *error = 0;
    return 1;
  }
  // A refused or failed connect also reports the socket writable: only the
  // socket's own error tells it from an established connection.
  int so_error = 0;
  socklen_t length = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0 ||
      (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    if (refused != nullptr) *refused = so_error == ECONNREFUSED;
    return 1;
  }
  *error = 0;
  return 0;
}

uint16_t TcpSend(Socket socket, uint16_t count, const void* bytes, uint8_t* broken) {
  *broken = 0;
  const int fd = FdOf(socket);
  if (fd < 0) {
    *broken = 1;
    return 0;
  }
  if (count == 0) return 0;
  const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<uint16_t>(sent);
  if (!WouldBlock(errno)) *broken = 1;
  return 0;
}

namespace {

// One call whatever the socket's mode: nothing there yet reads as 0 bytes.
uint16_t Receive(Socket socket, uint16_t size, void* buffer, uint8_t* broken, int flags) {
  *broken = 0;
  const int fd = FdOf(socket);
  if (fd < 0) {
    *broken = 1;
    return 0;
  }
  // An empty buffer would read as "peer closed"; nothing to do instead.
  if (size == 0) return 0;
  const ssize_t got = recv(fd, buffer, size, flags | MSG_DONTWAIT);
  if (got > 0) return static_cast<uint16_t>(got);
  if (got == 0 || !WouldBlock(errno)) *broken = 1;
  return 0;
}

}  // namespace

uint16_t TcpReceive(Socket socket, uint16_t size, void* buffer, uint8_t* broken) {
  return Receive(socket, size, buffer, broken, 0);
}

uint16_t TcpPeek(Socket socket, uint16_t size, void* buffer, uint8_t* broken) {
  return Receive(socket, size, buffer, broken, MSG_PEEK);
}

void SocketClose(Socket socket) {
  const int fd = FdOf(socket);
  if (fd < 0) return;
  ObjectRemove(socket);
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
}

int32_t UdpOpen(uint16_t port, Socket* out) { return OpenDatagram(port, nullptr, out); }

bool HostHoldsAddress(uint32_t address) {
  const int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) return false;
  in_addr a{};
  a.s_addr = address;
  const bool held = Bind(fd, a, 0);
  close(fd);
  return held;
}

int32_t UdpOpenOnHost(uint16_t port, const char* host, Socket* out) {
  if (host == nullptr) {
    *out = kNoSocket;
    return OpenFailed(EINVAL);
  }
  return OpenDatagram(port, host, out);
}

int32_t UdpSendTo(Socket socket, const SocketAddress* to, const void* bytes, uint16_t count) {
  const int fd = FdOf(socket);
  if (fd < 0 || to == nullptr) return 1;
  sockaddr_in sa{};
  sa.sin_family = to->family;
  sa.sin_port = to->port;
  sa.sin_addr.s_addr = to->address;
  const ssize_t sent = sendto(fd, bytes, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return sent == static_cast<ssize_t>(count) ? 0 : 1;
}

uint16_t UdpReceiveFrom(Socket socket, void* buffer, uint16_t size, SocketAddress* from) {
  const int fd = FdOf(socket);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  const ssize_t got = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
  if (got < 0) return 0;
  if (from != nullptr) {
    std::memset(from, 0, sizeof *from);
    from->family = sa.sin_family;
    from->port = sa.sin_port;
    from->address = sa.sin_addr.s_addr;
  }
  return static_cast<uint16_t>(got);
}

void ParseSocketAddress(SocketAddress* out, const char* text, uint16_t default_port, HostLookup lookup) {
  if (text == nullptr) text = "";
  uint16_t port = default_port;
  char host[kAddressTextLimit];
  const char* host_text = text;
  if (std::strlen(text) < kAddressTextLimit && std::strchr(text, ':') != nullptr) {
    std::strcpy(host, text);
    char* colon = std::strchr(host, ':');
    *colon = '\0';
    port = static_cast<uint16_t>(std::strtol(colon + 1, nullptr, 10));
    host_text = host;
  }
  in_addr address{};
  if (!ResolveHost(host_text, &address, lookup)) address.s_addr = htonl(INADDR_NONE);
  std::memset(out, 0, sizeof *out);
  out->family = AF_INET;
  out->port = htons(port);
  out->address = address.s_addr;
}

int32_t TcpSetupNop() { return 1; }

int32_t UdpSetupNop(Socket) { return 1; }

}  // namespace velmora
