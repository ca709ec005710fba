// The reference the runtime's Modbus slave is measured against: libmodbus's
// own TCP server as its documentation shows it (modbus_tcp_listen, then
// modbus_receive and modbus_reply for each request), serving any number of
// connections from one thread as the runtime's main thread does. 200 holding
// registers, register i holding i. Listens on 127.0.0.1 on a port the system
// chooses, prints "port N" and serves until it is killed.
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main() {
  constexpr int kRegisters = 200;
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  if (map == nullptr || ctx == nullptr) return 1;
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
  const int listener = modbus_tcp_listen(ctx, 16);
  if (listener < 0) {
    std::fprintf(stderr, "libmodbus_tcp_server: %s\n", modbus_strerror(errno));
    return 1;
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<int> clients;
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    int highest = listener;
    for (int fd : clients) {
      FD_SET(fd, &ready);
      highest = std::max(highest, fd);
    }
    if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (FD_ISSET(listener, &ready)) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) clients.push_back(fd);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      bool open = true;
      if (FD_ISSET(*it, &ready)) {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        modbus_set_socket(ctx, *it);
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) modbus_reply(ctx, query, rc, map);
        open = rc != -1;
      }
      if (open) {
        ++it;
      } else {
        close(*it);
        it = clients.erase(it);
      }
    }
  }
}
