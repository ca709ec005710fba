// Runs the test server until stdin closes: "opcua_test_server [port]".
// Prints "listening on <port>" once clients may connect.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "test_server.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 4840;
  velmora::ua::test::TestServer server(static_cast<uint16_t>(port));
  const velmora::ua::StatusCode status = server.start();
  if (status != velmora::ua::kGood) {
    std::fprintf(stderr, "start failed: 0x%08X\n", status);
    return 1;
  }
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
