#pragma once
// Variable type codes and lock bits. Both cross every library boundary: the
// code image, the drivers and the block libraries use the same numbers.
#include <cstdint>

namespace velmora {

// The elementary codes; any other value of the 16-bit word names no
// elementary variable.
enum TypeCode : uint16_t {
  kTypeBool = 1,
  kTypeDint = 2,
  kTypeReal = 3,
  kTypeTime = 4,
  kTypeString = 5,
  kTypeSint = 10,
  kTypeInt = 11,
  kTypeLint = 12,
  kTypeLreal = 13,
  kTypeUsint = 14,
  kTypeUint = 15,
  kTypeUdint = 16,
  kTypeUlint = 17,
};

// Marks a variable reached through the pointer table.
constexpr uint16_t kTypeByPointer = 0x80;
// A complex variable in the raw data area, described by a type text.
constexpr uint16_t kTypeComplex = 127;

// Bytes of one value of an elementary type other than STRING; 0 for STRING
// (its size is in its storage) and for any code outside the set.
constexpr uint32_t ElementaryWidth(uint16_t type_code) {
  switch (type_code) {
    case kTypeBool: case kTypeSint: case kTypeUsint: return 1;
    case kTypeInt: case kTypeUint: return 2;
    case kTypeDint: case kTypeReal: case kTypeTime: case kTypeUdint: return 4;
    case kTypeLint: case kTypeLreal: case kTypeUlint: return 8;
    default: return 0;
  }
}

// One LockFlags byte per variable index, shared by the variables of that index
// in every value table; each group tests its own bit.
enum LockFlag : uint8_t {
  kLock8Bit = 0x01,
  kLock16Bit = 0x02,
  kLock32Bit = 0x04,
  kLock64Bit = 0x08,
  kLockTime = 0x10,
  kLockString = 0x20,
  kLockByPointer = 0x80,
};

}  // namespace velmora
