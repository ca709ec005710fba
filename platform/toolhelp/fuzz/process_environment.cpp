// Another process's environment block, as /proc hands it over: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolhelp/process_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"HOME", "VELMORA_CONTROLLER_ROOT", ""}) {
    if (const auto value = velmora::EnvironmentValue(block, name)) {
      if (value->size() >= size) __builtin_trap();
    }
  }
  return 0;
}
