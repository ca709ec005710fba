/*
 * Turns a type code and index into an address inside a VMDB block, or null when there is none.
 * GroupOf picks the table, Element checks the index against it, and StringAtSlot follows a STRING
 * slot to its storage. The array functions take a second route when the block has a raw area: the
 * 32-bit variable at the index then holds a byte offset into that area.
 */
#include "foundation/typed_access.h"

#include <initializer_list>

#include "foundation/byte_order.h"
#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// What a type code selects: the table, the element width and the bit tested in the shared
// LockFlags byte.
struct Group {
  int table;
  uint8_t width;  // element width; 0 for the STRING pointer table
  uint8_t lock_bit;
};

// The type code chooses the table only, never a conversion.
bool GroupOf(uint16_t type_code, Group* group) {
  switch (type_code) {
    case kTypeBool:
    case kTypeSint:
    case kTypeUsint:
      *group = {kTable8Bit, 1, kLock8Bit};
      return true;
    case kTypeInt:
    case kTypeUint:
      *group = {kTable16Bit, 2, kLock16Bit};
      return true;
    case kTypeDint:
    case kTypeReal:
    case kTypeUdint:
      *group = {kTable32Bit, 4, kLock32Bit};
      return true;
    case kTypeLint:
    case kTypeLreal:
    case kTypeUlint:
      *group = {kTable64Bit, 8, kLock64Bit};
      return true;
    case kTypeTime:
      *group = {kTableTime, 4, kLockTime};
      return true;
    case kTypeString:
      *group = {kTableStringPointers, 0, kLockString};
      return true;
    default:
      return false;
  }
}

// Element `index` of a table, or null when the index is at or beyond the
// table's capacity or the element would leave the table.
uint8_t* Element(Vmdb* vmdb, int table, uint16_t index, uint32_t width) {
  if (vmdb == nullptr || index >= vmdb->tables[table].capacity) return nullptr;
  uint8_t* data = VmdbTableData(vmdb, table);
  // Computed in 64 bits so that the product cannot wrap. Index 3 of width 4 needs 16 bytes in the
  // table.
  if (data == nullptr || (uint64_t{index} + 1) * width > VmdbTableBytes(vmdb, table)) return nullptr;
  return data + uint32_t{index} * width;
}

// A StringValue is trusted only when its whole storage lies inside the block.
StringValue* StringAtSlot(Vmdb* vmdb, const uint8_t* slot) {
  if (slot == nullptr) return nullptr;
  const EngineAddr address = LoadU32(slot);
  // Two steps, because the size is stored in the value: three bytes are checked before the maximum
  // is read, then the whole extent. A maximum of 10 means 13 bytes.
  auto* head = static_cast<uint8_t*>(FromEngine(vmdb, address, 3));
  if (head == nullptr || FromEngine(vmdb, address, head[0] + 3u) == nullptr) return nullptr;
  return reinterpret_cast<StringValue*>(head);
}

// With a raw area of 64 bytes an offset of 63 is accepted; 64 and negative offsets give null. This
// bounds the first byte only; ArrayInTable checks a whole extent.
uint8_t* RawElement(Vmdb* vmdb, uint16_t index) {
  const uint8_t* offset_slot = Element(vmdb, kTable32Bit, index, 4);
  if (offset_slot == nullptr) return nullptr;
  const auto offset = static_cast<int32_t>(LoadU32(offset_slot));
  if (offset < 0 || static_cast<uint32_t>(offset) >= vmdb->tables[kTableRawArea].byte_size) return nullptr;
  uint8_t* raw = VmdbTableData(vmdb, kTableRawArea);
  return raw != nullptr ? raw + offset : nullptr;
}

uint8_t* GroupArrayAddress(Vmdb* vmdb, int table, uint16_t index, uint32_t width) {
  if (VmdbHasRawArea(vmdb)) return RawElement(vmdb, index);
  return Element(vmdb, table, index, width);
}

}  // namespace

// `lock` and `size` may be null, and are written only when an address is returned.
void* VarAddress(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint8_t* lock, uint16_t* size) {
  Group group;
  if (!GroupOf(type_code, &group)) return nullptr;
  void* address;
  uint16_t bytes;
  if (group.width == 0) {
    StringValue* value = StringAtSlot(vmdb, Element(vmdb, group.table, index, 4));
    if (value == nullptr) return nullptr;
    address = value;
    // At most 255 + 3 = 258, which is why the size is wider than a byte.
    bytes = static_cast<uint16_t>(value->max + 3);
  } else {
    address = Element(vmdb, group.table, index, group.width);
    if (address == nullptr) return nullptr;
    bytes = group.width;
  }
  if (lock != nullptr) {
    // An index beyond the LockFlags table has no lock byte: it reads as unlocked.
    const uint8_t* flags = Element(vmdb, kTableLockFlags, index, 1);
    *lock = flags != nullptr && (*flags & group.lock_bit) != 0 ? 1 : 0;
  }
  if (size != nullptr) *size = bytes;
  return address;
}

StringValue* StringValueAt(Vmdb* vmdb, uint16_t index) {
  return StringAtSlot(vmdb, Element(vmdb, kTableStringPointers, index, 4));
}

bool VmdbHasRawArea(const Vmdb* vmdb) {
  return vmdb != nullptr && vmdb->tables[kTableRawArea].byte_size != 0;
}

// With a raw area the type code is ignored. Without one a STRING yields its StringValue, whereas
// StringArrayAddress yields the pointer slot.
void* ArrayAddress(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  if (VmdbHasRawArea(vmdb)) return RawElement(vmdb, index);
  return VarAddress(vmdb, type_code, index);
}

uint8_t* ByteArrayAddress(Vmdb* vmdb, uint16_t index) { return GroupArrayAddress(vmdb, kTable8Bit, index, 1); }
uint8_t* WordArrayAddress(Vmdb* vmdb, uint16_t index) { return GroupArrayAddress(vmdb, kTable16Bit, index, 2); }
uint8_t* DwordArrayAddress(Vmdb* vmdb, uint16_t index) { return GroupArrayAddress(vmdb, kTable32Bit, index, 4); }
uint8_t* TimeArrayAddress(Vmdb* vmdb, uint16_t index) { return GroupArrayAddress(vmdb, kTableTime, index, 4); }
uint8_t* LwordArrayAddress(Vmdb* vmdb, uint16_t index) { return GroupArrayAddress(vmdb, kTable64Bit, index, 8); }

// Finds the table that holds `first` and returns it only if `count` elements end inside that same
// table. In a table at address 1000 with 40 bytes, five 4-byte elements from 1020 end at 1040 and
// pass; six do not.
uint8_t* ArrayInTable(Vmdb* vmdb, void* first, uint64_t count, uint32_t width) {
  const EngineAddr at = ToEngine(vmdb, first);
  if (at == 0) return nullptr;
  for (int table : {kTable8Bit, kTable16Bit, kTable32Bit, kTable64Bit, kTableTime, kTableRawArea}) {
    const uint64_t start = vmdb->tables[table].address;
    if (at < start) continue;
    const uint64_t end = start + VmdbTableBytes(vmdb, table);
    // An empty table has its start equal to its end, so it is skipped here.
    if (at >= end) continue;
    // Both factors below 2^32: the product cannot wrap.
    if (count > UINT32_MAX || at + count * width > end) return nullptr;
    return static_cast<uint8_t*>(first);
  }
  return nullptr;
}

uint8_t* RawArrayAddress(Vmdb* vmdb, uint16_t index) {
  return VmdbHasRawArea(vmdb) ? RawElement(vmdb, index) : nullptr;
}

// `flag` tells the caller how to read the result: 1 for raw data, 0 for a slot of the STRING
// pointer table. It is set even when the result is null.
void* StringArrayAddress(Vmdb* vmdb, uint16_t index, uint8_t* flag) {
  const bool raw = VmdbHasRawArea(vmdb);
  if (flag != nullptr) *flag = raw ? 1 : 0;
  if (raw) return RawElement(vmdb, index);
  return Element(vmdb, kTableStringPointers, index, 4);
}

}  // namespace velmora
