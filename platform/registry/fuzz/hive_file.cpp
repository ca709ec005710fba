// The hive file is read at start from the controller's disk. Whatever it
// holds, parsing never fails hard, and what parses writes back to a text
// that parses to the same registry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/hive_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::registry;
  HiveData hive;
  if (!ParseHive(std::string_view(reinterpret_cast<const char*>(data), size), &hive)) {
    if (!hive.empty()) std::abort();
    return 0;
  }
  const std::string written = WriteHive(hive);
  HiveData again;
  if (!ParseHive(written, &again) || WriteHive(again) != written) std::abort();
  return 0;
}
