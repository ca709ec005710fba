/*
 * Keeps the single identification record behind one lock. A set replaces the texts as a group and
 * a snapshot copies the record whole, so a reader never gets a mix of two sets. An empty text is
 * stored as empty and gets its built-in text only in the snapshot's copy.
 */
#include "modbus/modbus_identity.h"

#include <cstring>

#include "sync/annotated_mutex.h"

namespace velmora {
namespace {

constexpr const char* kDefaultTexts[3] = {"Corvath France", "J8", "9.4.200210"};

Mutex identity_lock;
ModbusDeviceIdentity identity TSA_GUARDED_BY(identity_lock){};

// Clearing the whole field first leaves a NUL behind even the longest text and no remains of an
// older one.
void StoreText(char (&target)[kModbusIdentityTextSize], const char* text) {
  std::memset(target, 0, sizeof target);
  if (text != nullptr) std::memcpy(target, text, strnlen(text, sizeof target - 1));
}

}  // namespace

int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision, const uint16_t* values,
                            uint16_t count) {
  MutexLock lock(identity_lock);
  StoreText(identity.texts[0], vendor);
  StoreText(identity.texts[1], product);
  StoreText(identity.texts[2], revision);
  if (values == nullptr) {
    std::memset(identity.values, 0, sizeof identity.values);
  } else {
    // A count below eight replaces just the first values; the others keep what an earlier call
    // stored.
    const uint32_t n = count < kModbusIdentityValues ? count : kModbusIdentityValues;
    std::memcpy(identity.values, values, n * sizeof values[0]);
  }
  return 1;
}

ModbusDeviceIdentity ModbusIdentitySnapshot() {
  ModbusDeviceIdentity copy;
  {
    MutexLock lock(identity_lock);
    copy = identity;
  }
  for (int i = 0; i < 3; ++i) {
    if (copy.texts[i][0] == '\0') StoreText(copy.texts[i], kDefaultTexts[i]);
  }
  return copy;
}

}  // namespace velmora
