// modsim: simulated remote I/O modules on one end of a serial line (a pty of
// a socat pair in tests). Usage: modsim --line PATH [--backplane]
#include <cstring>
#include <iostream>
#include <string>

#include "line_server.h"
#include "simulator.h"

int main(int argc, char** argv) {
  std::string line;
  bool backplane = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--line") == 0 && i + 1 < argc) {
      line = argv[++i];
    } else if (std::strcmp(argv[i], "--backplane") == 0) {
      backplane = true;
    } else {
      line.clear();
      break;
    }
  }
  if (line.empty()) {
    std::cerr << "usage: modsim --line PATH [--backplane]\n";
    return 2;
  }
  velmora::modsim::Simulator simulator(backplane);
  return velmora::modsim::ServeLine(line, simulator);
}
