#pragma once
// Conversion between the elementary types, and between a typed value and text.
//
// Integers narrow by keeping the low bits (two's complement wrap, no
// saturation); they widen by their own signedness, with TIME read as unsigned.
// Floating values go to integers by truncation toward zero through an
// intermediate integer (signed 32 bits for DINT, SINT and INT; unsigned 32 for
// TIME and UDINT; signed 64 for LINT; unsigned 64 for ULINT; USINT and UINT
// through signed 32 in ConvertInstruction and unsigned 32 in ConvertValue),
// which is then cut to the destination's width.
//
// A floating value whose truncation lies outside the intermediate's range
// saturates at the intermediate's limits, and a NaN gives 0. A negative value
// through an unsigned intermediate therefore gives 0: REAL -1.0 to USINT is 0
// through ConvertValue and 255 through ConvertInstruction.
//
// Neither conversion looks at LockFlags: callers that must honour a lock test
// it before they convert.
#include <cstdint>

namespace velmora {

struct Vmdb;

// The CONVERT instruction: destination variable from source variable, by their
// tables and indexes, for every pair of elementary types, STRING included. A
// type code outside the elementary set, or a variable that does not resolve,
// leaves the destination unchanged.
void ConvertInstruction(Vmdb* vmdb, uint16_t dest_index, uint16_t source_index, uint16_t dest_type,
                        uint16_t source_type);

// Between two plain locations (any alignment) for the numeric types and BOOL;
// only the low 8 bits of the type codes count. STRING as either type, or a code
// outside the set, writes nothing.
void ConvertValue(void* dest, const void* source, uint16_t dest_type, uint16_t source_type);

// Text of a value into a buffer of at least 21 bytes; STRING, an unknown code
// or a missing variable give the empty text. TIME is written unsigned here.
void ValueToText(const void* value, uint16_t type_code, char* buffer);
void VarToText(Vmdb* vmdb, uint16_t type_code, uint16_t index, char* buffer);

// Value from a zero-terminated text; STRING, an unknown code or a missing
// variable write nothing. A text without a number gives 0.
void TextToValue(void* value, uint16_t type_code, const char* text);
void TextToVar(Vmdb* vmdb, uint16_t type_code, uint16_t index, const char* text);

}  // namespace velmora
