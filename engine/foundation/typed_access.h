#pragma once
// Typed variable access: the one mapping from (type code, variable index) to a
// variable's storage, its lock flag and its size, and from an array variable to
// its first element. The interpreter, the drivers, the standard functions and
// the block libraries all reach variables through here.
//
// Only the elementary type codes resolve; by-pointer (0x80) and complex (127)
// variables go through their symbol records instead.
//
// Every routine gives null for a variable it cannot place: a type code outside
// the elementary set, an index at or beyond its table's capacity, a STRING slot
// whose address does not lie inside the block, or a raw-area offset outside the
// raw area. Callers take null as a missing variable and skip the operation.
//
// Addresses into the raw data area may be unaligned: read and write them with
// the loads and stores of byte_order.h.
#include <cstdint>

namespace velmora {

struct Vmdb;
struct StringValue;

// Address of the variable. When given, `lock` receives 1 if the variable's
// group bit is set in its LockFlags byte (else 0) and `size` its byte size
// (for a STRING its whole storage, maximum length + 3). Neither output is
// written when the result is null. An index beyond the LockFlags table has no
// lock byte and reads as unlocked.
void* VarAddress(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint8_t* lock = nullptr,
                 uint16_t* size = nullptr);

// The STRING variable of an index: the StringValue its pointer-table slot names.
StringValue* StringValueAt(Vmdb* vmdb, uint16_t index);

// True when the block has a raw data area; every array then lives in it and the
// 32-bit value at the array's index holds the array's offset into the area.
bool VmdbHasRawArea(const Vmdb* vmdb);

// First element of an array. With a raw data area the type code is not looked at.
void* ArrayAddress(Vmdb* vmdb, uint16_t type_code, uint16_t index);

// First element of an array of a fixed group.
uint8_t* ByteArrayAddress(Vmdb* vmdb, uint16_t index);
uint8_t* WordArrayAddress(Vmdb* vmdb, uint16_t index);
uint8_t* DwordArrayAddress(Vmdb* vmdb, uint16_t index);
uint8_t* TimeArrayAddress(Vmdb* vmdb, uint16_t index);
uint8_t* LwordArrayAddress(Vmdb* vmdb, uint16_t index);

// `first` (an element address from the routines above) when `count` elements
// of `width` bytes from it lie inside the one table that holds it: a value
// table or the raw area. Null otherwise. The element count of an array comes
// from the code; this keeps a wrong count inside the array's own table.
uint8_t* ArrayInTable(Vmdb* vmdb, void* first, uint64_t count, uint32_t width);
// A USINT array of `count` elements, wholly inside its table, or null.
inline uint8_t* ByteArrayInTable(Vmdb* vmdb, uint16_t index, uint64_t count) {
  return ArrayInTable(vmdb, ByteArrayAddress(vmdb, index), count, 1);
}

// The raw area plus the offset held at the index; null without a raw area.
uint8_t* RawArrayAddress(Vmdb* vmdb, uint16_t index);

// With a raw area: the array's first element there, `flag` 1. Without one: the
// index's slot of the STRING pointer table (the slot, not the StringValue it
// names), `flag` 0.
void* StringArrayAddress(Vmdb* vmdb, uint16_t index, uint8_t* flag = nullptr);

}  // namespace velmora
