#pragma once
// The tables a block call reaches, placed once for one VMDB layout: the
// fixed-width value tables, the LockFlags table and the status table.
// VarAddress and GetVmdbStatus place their table again on every call (the
// table's span, the block's size); where the layout cannot change between
// uses, as for the threaded form of the attached code, which is made for one
// layout and made again for another, the places are taken once here and a
// block's parameter is reached with one compare.
//
// The answers are VarAddress's own for the fixed-width type codes: the same
// element, the same lock bit, null for the same indexes. STRING and codes
// outside the elementary set are not covered; their callers keep using
// VarAddress.
#include <cstddef>
#include <cstdint>

#include "foundation/type_code.h"

namespace velmora {

struct Vmdb;
struct VmdbStatus;

struct PlacedTables {
  struct Table {
    uint8_t* data = nullptr;
    uint32_t count = 0;  // entries below the table's capacity that lie wholly inside its span
  };
  // Where a type code's variables live: an entry of `value`, or -1 where
  // this view does not answer (STRING, unknown codes).
  struct Group {
    int8_t table;
    uint8_t width;
    uint8_t lock_bit;
  };

  Table value[5];  // 8-bit, 16-bit, 32-bit, 64-bit, TIME
  Table lock;
  VmdbStatus* status = nullptr;  // as GetVmdbStatus gives it

  // The tables as the VMDB's directory places them now; empty for null.
  static PlacedTables Of(Vmdb* vmdb);

  static constexpr Group GroupOf(uint16_t type_code) {
    switch (type_code) {
      case kTypeBool:
      case kTypeSint:
      case kTypeUsint: return {0, 1, kLock8Bit};
      case kTypeInt:
      case kTypeUint: return {1, 2, kLock16Bit};
      case kTypeDint:
      case kTypeReal:
      case kTypeUdint: return {2, 4, kLock32Bit};
      case kTypeLint:
      case kTypeLreal:
      case kTypeUlint: return {3, 8, kLock64Bit};
      case kTypeTime: return {4, 4, kLockTime};
      default: return {-1, 0, 0};
    }
  }

  // The variable of a covered group, or null past its table; `lock` (when
  // given and the variable exists) receives 1 when its group bit is set. An
  // index beyond the LockFlags table reads as unlocked.
  void* Address(Group group, uint16_t index, uint8_t* lock) const {
    const Table& t = value[group.table];
    if (index >= t.count) return nullptr;
    if (lock != nullptr) *lock = index < this->lock.count && (this->lock.data[index] & group.lock_bit) != 0 ? 1 : 0;
    return t.data + size_t{index} * group.width;
  }
};

}  // namespace velmora
