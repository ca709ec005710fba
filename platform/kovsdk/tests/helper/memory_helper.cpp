// Writes or reads retain memory in a process of its own, so that tests can
// show that the bytes outlive the process that wrote them.
//   kovsdk_memory_helper write <type> <address> <text>   exit 0 when written
//   kovsdk_memory_helper read <type> <address> <length>  prints the bytes
//   kovsdk_memory_helper size <type>                     prints the size
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kovsdk/kovsdk.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto type = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  if (std::strcmp(argv[1], "size") == 0) {
    std::printf("%u\n", kov_GetMemorySize(type));
    return 0;
  }
  if (argc < 5) return 2;
  const auto address = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  if (std::strcmp(argv[1], "write") == 0) {
    const auto length = static_cast<uint32_t>(std::strlen(argv[4]));
    return kov_WriteMemory(address, argv[4], length, type) == 1 ? 0 : 1;
  }
  if (std::strcmp(argv[1], "read") == 0) {
    std::string bytes(std::strtoul(argv[4], nullptr, 0), '\0');
    if (kov_ReadMemory(address, bytes.data(), static_cast<uint32_t>(bytes.size()), type) != 1) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  return 2;
}
