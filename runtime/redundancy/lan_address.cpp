/*
 * Turns a LAN's stored address or mask into dotted text, asking for the setting on each call.
 */
#include "redundancy/lan_address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "redundancy/link_socket.h"
#include "supervisor/runtime_config.h"

namespace velmora {
namespace {

// Positions in the pair that GetLanSetting fills.
enum LanField { kLanAddress = 0, kLanMask = 1 };

uint32_t ReadLanField(int lan, LanField field) {
  // Zeroed first, so a read that fills nothing gives 0.0.0.0.
  uint32_t setting[2] = {0, 0};
  GetLanSetting(lan, setting);
  return setting[field];
}

// The value as the settings keep it (network byte order) in dotted text.
void FormatDotted(uint32_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  uint8_t b[4];
  // Copying the bytes in memory order keeps the first octet first on any host.
  std::memcpy(b, &value, 4);
  std::snprintf(buffer, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace

void FormatLanAddress(int lan, char* buffer, size_t size, bool next) {
  const uint32_t address = ReadLanField(lan, kLanAddress);
  FormatDotted(next ? NextLanAddress(address) : address, buffer, size);
}

void FormatLanMask(int lan, char* buffer, size_t size) { FormatDotted(ReadLanField(lan, kLanMask), buffer, size); }

}  // namespace velmora
