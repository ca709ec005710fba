#pragma once
// Standard functions on STRING values: length, character access, substrings,
// search and edit, hexadecimal text, CRC-16, copies between a STRING and an
// integer array, and the text of a number. Each one adapts the application's
// 1-based positions to the 0-based string routines and leaves the clamping
// and cutting to them; none fails.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdCharAt(Vmdb* vmdb, const uint16_t* operands);           // 40
uint8_t StdCharToString(Vmdb* vmdb, const uint16_t* operands);     // 41
uint8_t StdDeleteString(Vmdb* vmdb, const uint16_t* operands);     // 42
uint8_t StdFindString(Vmdb* vmdb, const uint16_t* operands);       // 43
uint8_t StdInsertString(Vmdb* vmdb, const uint16_t* operands);     // 44
uint8_t StdLeftString(Vmdb* vmdb, const uint16_t* operands);       // 45
uint8_t StdMidString(Vmdb* vmdb, const uint16_t* operands);        // 46
uint8_t StdLenString(Vmdb* vmdb, const uint16_t* operands);        // 47
uint8_t StdReplaceString(Vmdb* vmdb, const uint16_t* operands);    // 48
uint8_t StdRightString(Vmdb* vmdb, const uint16_t* operands);      // 49
uint8_t StdHexToDint(Vmdb* vmdb, const uint16_t* operands);        // 89
uint8_t StdDintToHex(Vmdb* vmdb, const uint16_t* operands);        // 90
uint8_t StdCrc16String(Vmdb* vmdb, const uint16_t* operands);      // 93
uint8_t StdStringToBytes(Vmdb* vmdb, const uint16_t* operands);    // 137
uint8_t StdBytesToString(Vmdb* vmdb, const uint16_t* operands);    // 138
uint8_t StdStringToDwords(Vmdb* vmdb, const uint16_t* operands);   // 139
uint8_t StdDwordsToString(Vmdb* vmdb, const uint16_t* operands);   // 140
uint8_t StdStringToWords(Vmdb* vmdb, const uint16_t* operands);    // 141
uint8_t StdWordsToString(Vmdb* vmdb, const uint16_t* operands);    // 142
uint8_t StdFormatValue(Vmdb* vmdb, const uint16_t* operands);      // 196
uint8_t StdLenStringInt(Vmdb* vmdb, const uint16_t* operands);     // 205

inline constexpr StdFunctionRow kStdStringFunctions[] = {
    {40, StdCharAt},         {41, StdCharToString},   {42, StdDeleteString},   {43, StdFindString},
    {44, StdInsertString},   {45, StdLeftString},     {46, StdMidString},      {47, StdLenString},
    {48, StdReplaceString},  {49, StdRightString},    {89, StdHexToDint},      {90, StdDintToHex},
    {93, StdCrc16String},    {137, StdStringToBytes}, {138, StdBytesToString}, {139, StdStringToDwords},
    {140, StdDwordsToString}, {141, StdStringToWords}, {142, StdWordsToString}, {196, StdFormatValue},
    {205, StdLenStringInt},
};

}  // namespace velmora
