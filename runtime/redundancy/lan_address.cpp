#include "redundancy/lan_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "redundancy/link_socket.h"
#include "supervisor/runtime_config.h"

namespace velmora {

void FormatLanAddress(int lan, char* buffer, size_t size, bool next) {
  if (buffer == nullptr || size == 0) return;
  uint32_t setting[2] = {0, 0};
  GetLanSetting(lan, setting);
  const uint32_t address = next ? NextLanAddress(setting[0]) : setting[0];
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  std::snprintf(buffer, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace velmora
