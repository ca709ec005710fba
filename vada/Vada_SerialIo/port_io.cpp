/*
 * Passes the port master's line calls on to the engine's serial functions, which take 16-bit
 * counts.
 */
#include "port_io.h"

#include <algorithm>

#include "foundation/os_thread.h"

namespace velmora::serialio {
namespace {
// Clamping comes before the cast: 0x10000 cast directly would become 0.
constexpr uint32_t kMostPerCall = 0xFFFF;
}

uint32_t SerialLineIo::Write(const char* bytes, uint32_t count) {
  return SerialWrite(&port_, static_cast<uint16_t>(std::min(count, kMostPerCall)), bytes);
}

uint32_t SerialLineIo::Read(char* buffer, uint32_t count) {
  return SerialRead(&port_, static_cast<uint16_t>(std::min(count, kMostPerCall)), buffer);
}

void SerialLineIo::Pause() { SleepMs(1); }

}  // namespace velmora::serialio
