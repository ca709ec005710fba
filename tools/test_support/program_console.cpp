#include "program_console.h"

#include <mutex>

namespace velmora::testing_support {
namespace {

std::mutex lines_lock;
std::string lines;  // guarded by lines_lock

}  // namespace

std::string TakeProgramConsole() {
  std::lock_guard<std::mutex> hold(lines_lock);
  std::string taken;
  taken.swap(lines);
  return taken;
}

// The entry the libraries' copies look up when they are loaded. It is linked
// in with TakeProgramConsole, which every test of this kind calls.
extern "C" __attribute__((visibility("default"))) void velmora_console_line(int stream, const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard<std::mutex> hold(lines_lock);
  lines += (stream == 0 ? "O " : "E ") + line + "\n";
}

}  // namespace velmora::testing_support
