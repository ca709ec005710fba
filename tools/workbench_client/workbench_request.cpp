// A workbench request from the command line, for end-to-end tests that drive
// the running runtime from a script: prints the status reply and exits 0 when
// it is 0.
//
//   workbench_request PORT stop|start|warm [NAME]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "workbench_client/workbench_client.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s PORT stop|start|warm [NAME]\n", argv[0]);
    return 2;
  }
  uint8_t kind = 0;
  if (std::strcmp(argv[2], "stop") == 0) kind = 5;
  if (std::strcmp(argv[2], "start") == 0) kind = 6;
  if (std::strcmp(argv[2], "warm") == 0) kind = 7;
  if (kind == 0) {
    std::fprintf(stderr, "unknown request \"%s\"\n", argv[2]);
    return 2;
  }
  wbclient::TcpLink link;
  if (!link.Connect(static_cast<uint16_t>(std::atoi(argv[1])))) {
    std::fprintf(stderr, "cannot connect to port %s\n", argv[1]);
    return 1;
  }
  const auto status = link.Status(wbclient::StartFrame(kind, kind == 7, false, argc == 4 ? argv[3] : ""));
  if (!status) {
    std::fprintf(stderr, "no status reply\n");
    return 1;
  }
  std::printf("status %u\n", unsigned{*status});
  return *status == 0 ? 0 : 1;
}
