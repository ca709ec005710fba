#pragma once
// Test support: an IPv4 address this host does not own, for a link's local
// end that cannot be bound. Test networks are tried first; a machine may own
// any of them, so each is checked by a bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmora::test {

// Network byte order, last octet 2 (so the partner address before it ends in
// 1); 0 when this host owns every candidate.
inline uint32_t AddressNotOwnedHere() {
  for (const char* text : {"198.51.100.2", "203.0.113.2", "192.0.2.2", "10.254.253.2", "172.31.254.2"}) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_aton(text, &local.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool refused =
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 && errno == EADDRNOTAVAIL;
    close(fd);
    if (refused) return local.sin_addr.s_addr;
  }
  return 0;
}

}  // namespace velmora::test
