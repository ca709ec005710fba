#pragma once
// The byte work behind the array and byte-image standard functions: copying
// element ranges between two arrays of one type, writing a variable's bytes
// into a USINT array and reading them back (optionally most significant byte
// first), and a STRING at a byte offset of a USINT array as a fixed field, a
// zero-ended text or a counted text. Applications build and take apart their
// telegrams with them.
//
// Every range test is made on the full values without wrap-around, before a
// byte is touched: a failing call changes nothing and gives 0. An array is
// used only when all of its elements lie inside its own table.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Bytes per element: 1 BOOL, SINT, USINT; 2 INT, UINT; 4 DINT, REAL, UDINT,
// TIME; 8 LINT, LREAL, ULINT; 0 for every other type (STRING included).
uint32_t ValueWidth(uint16_t type_code);

// 1 when n elements were copied from source[source_start] to
// target[target_start]; overlapping ranges come out as if copied through a
// temporary.
uint8_t CopyTypedArray(Vmdb* vmdb, uint16_t type_code, uint16_t source, uint16_t source_count, uint16_t target,
                       uint16_t target_count, int32_t source_start, int32_t target_start, int32_t n);

// The variable's bytes to and from array[offset ...]; offset + width, or 0.
// Loading writes a locked variable too.
uint32_t StoreValueBytes(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint16_t count, uint16_t variable,
                         uint32_t offset, bool swap);
uint32_t LoadValueBytes(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint16_t count, uint16_t variable,
                        uint32_t offset, bool swap);

// A plain copy, or the bytes in reverse order.
void CopyBytesSwapped(void* target, const void* source, uint16_t count, bool swap);

// The first mode that applies: n non-zero (a fixed field of n bytes), else
// zero-ended, else counted; none gives 0. The offset behind what was read or
// written, or 0.
uint32_t ReadStringFromBytes(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t offset,
                             uint32_t n, bool zero_ended, bool counted);
uint32_t WriteStringToBytes(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t offset,
                            uint32_t n, bool zero_ended, bool counted);

}  // namespace velmora
