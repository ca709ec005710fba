#pragma once
// Where a bound variable's value lives and how large it is. Every store goes
// through LocalStorage, which gives the storage only when all of it lies
// inside the block.
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

struct LocalType {
  uint8_t size = 0;      // bytes of a number or BOOL; 0 for STRING and types without a value
  uint8_t lock_bit = 0;  // the LockFlags bit of the type's group
  bool string = false;
};
// Bit 0x80 (reached by pointer) is not looked at.
LocalType LocalTypeOf(uint8_t type);

// Bytes the storage at p needs: the number's size, a STRING's whole
// StringValue (maximum length + 3, read from p), 1 for a type without a
// value. `room` bytes are known to be readable at p.
uint32_t StorageNeed(uint8_t type, const uint8_t* p, uint64_t room);

// The storage of a resolved variable, or null.
uint8_t* LocalStorage(Vmdb* vmdb, EngineAddr address, uint8_t type);

}  // namespace velmora
