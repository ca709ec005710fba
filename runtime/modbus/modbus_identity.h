#pragma once
// The Modbus device identification: one per runtime, shared by every slave
// map and slave block. The application sets it on the cycle thread while the
// runtime main thread may be answering a request with it, so every access
// goes through one lock (taken with no other lock of this subsystem held;
// the callers may hold VmdbLock).
#include <cstdint>

namespace velmora {

constexpr uint32_t kModbusIdentityTextSize = 52;  // 51 characters and a NUL
constexpr uint32_t kModbusIdentityValues = 8;

struct ModbusDeviceIdentity {
  // VendorName, ProductCode, MajorMinorRevision; empty means the built-in text.
  char texts[3][kModbusIdentityTextSize];
  uint16_t values[kModbusIdentityValues];
};

// Stores the texts (each cut to 51 characters; null reads as empty) and
// min(count, 8) values, or zeroes all eight when values is null; returns 1.
int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision, const uint16_t* values,
                            uint16_t count);

// A consistent copy, with the built-in text in place of every empty one.
ModbusDeviceIdentity ModbusIdentitySnapshot();

}  // namespace velmora
