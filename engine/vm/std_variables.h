#pragma once
// Standard functions that reach variables as objects: a handle found by name
// or by (type, index) with its name, short text and type name; the status
// bits and date and time stamps of a variable's properties; and named
// parameters of the parameter store. A handle is its symbol entry's VMDB
// address and is accepted only where the symbol table finds an entry in use.
// None of them fails: problems show in the result (0, FALSE, the empty text).
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdStampNowUtc(Vmdb* vmdb, const uint16_t* operands);        // 13
uint8_t StdVarHandleByName(Vmdb* vmdb, const uint16_t* operands);    // 143
uint8_t StdVarHandleByIndex(Vmdb* vmdb, const uint16_t* operands);   // 144
uint8_t StdVarHandleName(Vmdb* vmdb, const uint16_t* operands);      // 145
uint8_t StdVarHandleText(Vmdb* vmdb, const uint16_t* operands);      // 146
uint8_t StdVarHandleType(Vmdb* vmdb, const uint16_t* operands);      // 147
uint8_t StdTestVarFlag(Vmdb* vmdb, const uint16_t* operands);        // 187
uint8_t StdSetVarFlag(Vmdb* vmdb, const uint16_t* operands);         // 188
uint8_t StdGetVarDate(Vmdb* vmdb, const uint16_t* operands);         // 189
uint8_t StdSetVarDate(Vmdb* vmdb, const uint16_t* operands);         // 190
uint8_t StdGetVarTime(Vmdb* vmdb, const uint16_t* operands);         // 191
uint8_t StdSetVarTime(Vmdb* vmdb, const uint16_t* operands);         // 192
uint8_t StdStampNow(Vmdb* vmdb, const uint16_t* operands);           // 193
uint8_t StdGetParameter(Vmdb* vmdb, const uint16_t* operands);       // 194
uint8_t StdSetParameter(Vmdb* vmdb, const uint16_t* operands);       // 195
uint8_t StdCopyVarProperties(Vmdb* vmdb, const uint16_t* operands);  // 220

inline constexpr StdFunctionRow kStdVariableFunctions[] = {
    {13, StdStampNowUtc},       {143, StdVarHandleByName},  {144, StdVarHandleByIndex}, {145, StdVarHandleName},
    {146, StdVarHandleText},    {147, StdVarHandleType},    {187, StdTestVarFlag},      {188, StdSetVarFlag},
    {189, StdGetVarDate},       {190, StdSetVarDate},       {191, StdGetVarTime},       {192, StdSetVarTime},
    {193, StdStampNow},         {194, StdGetParameter},     {195, StdSetParameter},     {220, StdCopyVarProperties},
};

}  // namespace velmora
