#pragma once
// The bit work behind the standard functions that shift the bits of an array
// range as one bit string, and that set or test one bit of a variable.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Shifts (or rotates) n bytes of an integer array, from element `start` on,
// `shifts` times by one bit. The bytes are taken in memory order with bit 7
// of each byte first; right moves every bit toward the end of the range.
// A shift brings in the fill bit (any non-zero fill is 1), a rotation the bit
// that leaves the other end. 1 when done; 0 and nothing changed for a type
// without an integer array, n = 0, a range beyond the array, or more than 255
// shifts. Zero shifts change nothing and give 1.
uint8_t ShiftBitString(Vmdb* vmdb, uint16_t type_code, uint16_t array, uint32_t array_count, uint32_t start,
                       uint32_t n, uint32_t shifts, bool right, bool rotate, uint8_t fill);

// Writes the result variable (which may be the source itself) in the table of
// the type: the source with bit `bit` set (value non-zero) or cleared. A bit
// number beyond the integer type copies the source unchanged, as do REAL,
// TIME and LREAL; STRING copies the string; other types write nothing.
void SetVarBit(Vmdb* vmdb, uint16_t type_code, uint16_t source, uint16_t result, uint32_t bit, uint8_t value);

// 1 when bit `bit` of an integer variable is set; 0 for a bit beyond its
// type and for every other type.
uint8_t TestVarBit(Vmdb* vmdb, uint16_t type_code, uint16_t index, uint32_t bit);

}  // namespace velmora
