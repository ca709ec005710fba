#pragma once
// Standard functions on whole arrays and byte images: run-time DINT arrays
// the application creates by number, the element count of an array argument,
// element copies between arrays, variables and STRINGs written into and read
// out of USINT arrays at byte offsets (how telegrams are built and taken
// apart), and bit shifts across a range of array bytes. Problems show in the
// result only: a status, 0 or FALSE.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdArrayCreate(Vmdb* vmdb, const uint16_t* operands);      // 60
uint8_t StdArrayRead(Vmdb* vmdb, const uint16_t* operands);        // 61
uint8_t StdArrayWrite(Vmdb* vmdb, const uint16_t* operands);       // 62
uint8_t StdArrayCopy(Vmdb* vmdb, const uint16_t* operands);        // 95
uint8_t StdValueToBytes(Vmdb* vmdb, const uint16_t* operands);     // 104
uint8_t StdBytesToValue(Vmdb* vmdb, const uint16_t* operands);     // 105
uint8_t StdShiftArrayBits(Vmdb* vmdb, const uint16_t* operands);   // 134
uint8_t StdBytesToStringAt(Vmdb* vmdb, const uint16_t* operands);  // 159
uint8_t StdStringToBytesAt(Vmdb* vmdb, const uint16_t* operands);  // 160
uint8_t StdArrayCount(Vmdb* vmdb, const uint16_t* operands);       // 161

inline constexpr StdFunctionRow kStdArrayFunctions[] = {
    {60, StdArrayCreate},      {61, StdArrayRead},       {62, StdArrayWrite},      {95, StdArrayCopy},
    {104, StdValueToBytes},    {105, StdBytesToValue},   {134, StdShiftArrayBits}, {159, StdBytesToStringAt},
    {160, StdStringToBytesAt}, {161, StdArrayCount},
};

}  // namespace velmora
