#pragma once
// Standard functions through which the application talks to the runtime
// around it: trace lines, its own engine errors, pausing itself, runtime
// figures, the event server's value events, recipes, string tables and
// signals of the code image, the CSV characters and the Modbus device
// identification. The halt (135) and the refused numbers live with the
// dispatcher. None of these fails.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdTracePrint(Vmdb* vmdb, const uint16_t* operands);             // 80
uint8_t StdPostError(Vmdb* vmdb, const uint16_t* operands);              // 94
uint8_t StdSystemInfo(Vmdb* vmdb, const uint16_t* operands);             // 113
uint8_t StdPauseIf(Vmdb* vmdb, const uint16_t* operands);                // 136
uint8_t StdSetVariableEvents(Vmdb* vmdb, const uint16_t* operands);      // 156
uint8_t StdApplyRecipe(Vmdb* vmdb, const uint16_t* operands);            // 158
uint8_t StdSelectStringTable(Vmdb* vmdb, const uint16_t* operands);      // 175
uint8_t StdLoadString(Vmdb* vmdb, const uint16_t* operands);             // 176
uint8_t StdSignalValue(Vmdb* vmdb, const uint16_t* operands);            // 177
uint8_t StdSetCsvCharacters(Vmdb* vmdb, const uint16_t* operands);       // 198
uint8_t SetModbusIdentityFunction(Vmdb* vmdb, const uint16_t* operands);  // 218

inline constexpr StdFunctionRow kStdRuntimeControlFunctions[] = {
    {80, StdTracePrint},         {94, StdPostError},           {113, StdSystemInfo},
    {136, StdPauseIf},           {156, StdSetVariableEvents},  {158, StdApplyRecipe},
    {175, StdSelectStringTable}, {176, StdLoadString},         {177, StdSignalValue},
    {198, StdSetCsvCharacters},  {218, SetModbusIdentityFunction},
};

}  // namespace velmora
