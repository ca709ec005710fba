// modbus_probe PORT UNIT COMMAND...: a Modbus TCP master on 127.0.0.1 built
// on libmodbus, for the end-to-end tests. Each command prints one line:
// "ok" and the values, "exception N" for an exception reply, "timeout" when
// nothing came back, "error TEXT" otherwise.
//
//   rc A N | ri A N | rh A N | rr A N     read coils, discrete inputs, holding or input registers
//   wc A V | wr A V                       write a single coil (0 or 1) or register
//   wmc A V,V,... | wmr A V,V,...         write multiple coils or registers
//   id                                    report server id
//   raw HEX                               unit id and PDU sent as they are (no limits checked);
//                                         prints the reply's unit id and PDU in hex
//   loop A N MS                           reads N holding registers from A for MS milliseconds,
//                                         one request after another; prints "ok" and the count
#include <errno.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 500;

std::vector<int> List(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    values.push_back(static_cast<int>(std::strtol(p, &end, 0)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return values;
}

std::vector<uint8_t> HexBytes(const char* text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ') digits += *p;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

void PrintFailure() {
  if (errno == ETIMEDOUT) {
    std::printf("timeout\n");
  } else if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 12) {
    std::printf("exception %d\n", errno - MODBUS_ENOBASE);
  } else {
    std::printf("error %s\n", modbus_strerror(errno));
  }
}

template <class T>
void PrintValues(int n, const T* values) {
  if (n < 0) return PrintFailure();
  std::printf("ok");
  for (int i = 0; i < n; ++i) std::printf(" %u", static_cast<unsigned>(values[i]));
  std::printf("\n");
}

bool ReadExact(int fd, uint8_t* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) <= 0) return false;
    const ssize_t n = recv(fd, out + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// libmodbus frames the request; the reply is read here by its MBAP length,
// since libmodbus sizes replies of functions 8 and 43 short.
void Raw(modbus_t* ctx, const char* hex) {
  const std::vector<uint8_t> request = HexBytes(hex);
  if (modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())) < 0) return PrintFailure();
  uint8_t header[6];
  const int fd = modbus_get_socket(ctx);
  if (!ReadExact(fd, header, sizeof header)) {
    std::printf("timeout\n");
    return;
  }
  std::vector<uint8_t> body(static_cast<size_t>(header[4] << 8 | header[5]));
  if (!ReadExact(fd, body.data(), body.size())) {
    std::printf("timeout\n");
    return;
  }
  std::printf("ok");
  for (uint8_t b : body) std::printf(" %02X", b);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT UNIT COMMAND...\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
  if (ctx == nullptr || modbus_set_slave(ctx, std::atoi(argv[2])) != 0) {
    std::fprintf(stderr, "modbus_probe: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 0, kTimeoutMs * 1000);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "modbus_probe: connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string command = argv[i];
    auto number = [&](int k) { return i + k < argc ? static_cast<int>(std::strtol(argv[i + k], nullptr, 0)) : 0; };
    if (command == "rc" || command == "ri") {
      std::vector<uint8_t> bits(static_cast<size_t>(number(2)) + 1);
      const int n = command == "rc" ? modbus_read_bits(ctx, number(1), number(2), bits.data())
                                    : modbus_read_input_bits(ctx, number(1), number(2), bits.data());
      PrintValues(n, bits.data());
      i += 2;
    } else if (command == "rh" || command == "rr") {
      std::vector<uint16_t> registers(static_cast<size_t>(number(2)) + 1);
      const int n = command == "rh" ? modbus_read_registers(ctx, number(1), number(2), registers.data())
                                    : modbus_read_input_registers(ctx, number(1), number(2), registers.data());
      PrintValues(n, registers.data());
      i += 2;
    } else if (command == "wc" || command == "wr") {
      const int n = command == "wc" ? modbus_write_bit(ctx, number(1), number(2))
                                    : modbus_write_register(ctx, number(1), number(2));
      n < 0 ? PrintFailure() : static_cast<void>(std::printf("ok\n"));
      i += 2;
    } else if (command == "wmc" || command == "wmr") {
      const std::vector<int> values = i + 2 < argc ? List(argv[i + 2]) : std::vector<int>{};
      int n;
      if (command == "wmc") {
        std::vector<uint8_t> bits(values.begin(), values.end());
        n = modbus_write_bits(ctx, number(1), static_cast<int>(bits.size()), bits.data());
      } else {
        std::vector<uint16_t> registers(values.begin(), values.end());
        n = modbus_write_registers(ctx, number(1), static_cast<int>(registers.size()), registers.data());
      }
      PrintValues(n < 0 ? n : 0, static_cast<uint8_t*>(nullptr));
      i += 2;
    } else if (command == "id") {
      uint8_t id[64];
      PrintValues(modbus_report_slave_id(ctx, sizeof id, id), id);
    } else if (command == "loop") {
      std::vector<uint16_t> registers(static_cast<size_t>(number(2)) + 1);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(number(3));
      long count = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (modbus_read_registers(ctx, number(1), number(2), registers.data()) < 0) break;
        ++count;
      }
      std::printf("ok %ld\n", count);
      i += 3;
    } else if (command == "raw" && i + 1 < argc) {
      Raw(ctx, argv[++i]);
    } else {
      std::printf("error unknown command %s\n", command.c_str());
    }
    std::fflush(stdout);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
