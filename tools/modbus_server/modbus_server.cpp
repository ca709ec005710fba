// modbus_server [--tcp PORT] [--rtu DEVICE[,BAUD]] [--unit N]: a Modbus
// server built on libmodbus for the client's end-to-end tests and benchmark.
// TCP (any number of connections, on 127.0.0.1) and RTU (unit N, default 17)
// serve one register map of 1000 of each kind; input register i holds
// 1000 + i, discrete input i is 1 when i is a multiple of 3. Function 101,
// which libmodbus does not know, is answered by hand over TCP: a further
// byte 0 and sixteen 6-byte values, value k being k + 1 in its low byte and
// 0x10 in its high byte. Prints "tcp PORT" (the port the system chose for
// port 0) and "ready" once it serves.
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 1000;
constexpr int kMbapUnit = 6;
constexpr uint8_t kSixByteFunction = 101;

bool ReadAll(int fd, uint8_t* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = recv(fd, out + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A TCP request of function 101, read whole by its MBAP length and answered.
bool AnswerSixByteValues(int fd) {
  uint8_t header[kMbapUnit];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::vector<uint8_t> body(static_cast<size_t>(header[4] << 8 | header[5]));
  if (!ReadAll(fd, body.data(), body.size()) || body.empty()) return false;
  std::vector<uint8_t> reply(header, header + 4);
  const size_t length = 1 + 1 + 1 + 16 * 6;
  reply.push_back(static_cast<uint8_t>(length >> 8));
  reply.push_back(static_cast<uint8_t>(length));
  reply.push_back(body[0]);
  reply.push_back(kSixByteFunction);
  reply.push_back(0);
  for (int k = 0; k < 16; ++k) {
    const uint8_t value[6] = {0x10, 0, 0, 0, 0, static_cast<uint8_t>(k + 1)};
    reply.insert(reply.end(), value, value + 6);
  }
  return send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// Serves one request waiting on a TCP connection; false when it closed.
bool ServeTcp(modbus_t* ctx, int fd, modbus_mapping_t* map) {
  uint8_t peek[kMbapUnit + 2];
  const ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK);
  if (n <= 0) return false;
  if (n == sizeof peek && peek[kMbapUnit + 1] == kSixByteFunction) return AnswerSixByteValues(fd);
  modbus_set_socket(ctx, fd);
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const int rc = modbus_receive(ctx, query);
  if (rc > 0) modbus_reply(ctx, query, rc, map);
  return rc != -1;
}

}  // namespace

int main(int argc, char** argv) {
  int tcp_port = -1;
  std::string rtu;
  int unit = 17;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--tcp") tcp_port = std::atoi(argv[i + 1]);
    if (option == "--rtu") rtu = argv[i + 1];
    if (option == "--unit") unit = std::atoi(argv[i + 1]);
  }
  modbus_mapping_t* map = modbus_mapping_new(kSize, kSize, kSize, kSize);
  if (map == nullptr) return 1;
  for (int i = 0; i < kSize; ++i) {
    map->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
    map->tab_input_bits[i] = i % 3 == 0 ? 1 : 0;
  }

  modbus_t* tcp = nullptr;
  int listener = -1;
  if (tcp_port >= 0) {
    tcp = modbus_new_tcp("127.0.0.1", tcp_port);
    listener = tcp != nullptr ? modbus_tcp_listen(tcp, 16) : -1;
    if (listener < 0) {
      std::fprintf(stderr, "modbus_server: tcp: %s\n", modbus_strerror(errno));
      return 1;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("tcp %u\n", ntohs(address.sin_port));
  }
  modbus_t* serial = nullptr;
  int serial_fd = -1;
  if (!rtu.empty()) {
    const size_t comma = rtu.find(',');
    const int baud = comma == std::string::npos ? 9600 : std::atoi(rtu.c_str() + comma + 1);
    serial = modbus_new_rtu(rtu.substr(0, comma).c_str(), baud, 'N', 8, 1);
    if (serial == nullptr || modbus_set_slave(serial, unit) != 0 || modbus_connect(serial) != 0) {
      std::fprintf(stderr, "modbus_server: rtu: %s\n", modbus_strerror(errno));
      return 1;
    }
    serial_fd = modbus_get_socket(serial);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<int> clients;
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    int highest = -1;
    for (int fd : clients) {
      FD_SET(fd, &ready);
      highest = std::max(highest, fd);
    }
    for (int fd : {listener, serial_fd}) {
      if (fd < 0) continue;
      FD_SET(fd, &ready);
      highest = std::max(highest, fd);
    }
    if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (listener >= 0 && FD_ISSET(listener, &ready)) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) clients.push_back(fd);
    }
    if (serial_fd >= 0 && FD_ISSET(serial_fd, &ready)) {
      uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
      const int rc = modbus_receive(serial, query);
      if (rc > 0) modbus_reply(serial, query, rc, map);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      if (FD_ISSET(*it, &ready) && !ServeTcp(tcp, *it, map)) {
        close(*it);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
}
