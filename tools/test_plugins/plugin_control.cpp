/*
 * Keys the control file and log to the path of the library this code is linked into, and rereads
 * the control file on every lookup, so a changed setting takes effect without reloading.
 */
#include "plugin_control.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace velmora::test_plugins {
namespace {

// Internal linkage makes the address this copy's own, even with several plug-ins loaded.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) return "plugin";
  return info.dli_fname;
}

}  // namespace

std::string ControlValue(const char* key, const std::string& fallback) {
  std::ifstream file(LibraryPath() + ".cfg");
  std::string value = fallback;
  const std::string prefix = std::string(key) + "=";
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The "=" in the prefix keeps "open" from matching "open_trace=..."; with duplicate keys the
    // last line wins.
    if (line.compare(0, prefix.size(), prefix) == 0) value = line.substr(prefix.size());
  }
  return value;
}

int ControlInt(const char* key, int fallback) {
  const std::string value = ControlValue(key, "");
  return value.empty() ? fallback : std::atoi(value.c_str());
}

// For "4,8", i=1 moves start to 2 and yields 8, while i=2 finds no comma and yields the fallback.
// An empty middle element, as in "4,,8", reads as 0.
int ControlListInt(const char* key, int i, int fallback) {
  const std::string value = ControlValue(key, "");
  size_t start = 0;
  for (int k = 0; k < i; ++k) {
    start = value.find(',', start);
    if (start == std::string::npos) return fallback;
    ++start;
  }
  return start < value.size() ? std::atoi(value.c_str() + start) : fallback;
}

// Closing after each line flushes it, so a reader sees it once the call returns.
void LogCall(const std::string& line) {
  FILE* file = std::fopen((LibraryPath() + ".log").c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

}  // namespace velmora::test_plugins
