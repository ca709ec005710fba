/*
 * Maps a type code to its storage size and lock group, and checks that a variable's storage fits
 * between its address and the end of the block. LocalStorage relies on StorageNeed, which in turn
 * relies on LocalTypeOf.
 */
#include "binding/binding_storage.h"

#include "foundation/type_code.h"

namespace velmora {

LocalType LocalTypeOf(uint8_t type) {
  switch (type & 0x7F) {
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint:
      return {1, kLock8Bit, false};
    case kTypeInt:
    case kTypeUint:
      return {2, kLock16Bit, false};
    case kTypeDint:
    case kTypeReal:
    case kTypeUdint:
      return {4, kLock32Bit, false};
    case kTypeLint:
    case kTypeLreal:
    case kTypeUlint:
      return {8, kLock64Bit, false};
    case kTypeTime:
      return {4, kLockTime, false};
    case kTypeString:
      return {0, kLockString, true};
    default:
      return {};
  }
}

uint32_t StorageNeed(uint8_t type, const uint8_t* p, uint64_t room) {
  const LocalType local = LocalTypeOf(type);
  // With fewer than 3 bytes left the answer 3 exceeds the room, so LocalStorage refuses without
  // p[0] being read here. A maximum length of 80 needs 83 bytes.
  if (local.string) return room < 3 ? 3 : p[0] + 3u;
  return local.size != 0 ? local.size : 1;
}

uint8_t* LocalStorage(Vmdb* vmdb, EngineAddr address, uint8_t type) {
  auto* head = static_cast<uint8_t*>(FromEngine(vmdb, address, 1));
  if (head == nullptr) return nullptr;
  const uint32_t room = VmdbSize(vmdb) - address;
  const uint32_t need = StorageNeed(type, head, room);
  return need <= room ? head : nullptr;
}

}  // namespace velmora
