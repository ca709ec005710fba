#pragma once
// Standard functions that read the controller's local clock and take dates
// (EncodedDate in a DINT) and times of day (milliseconds in a DINT) apart.
// None sets the clock and none fails.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdDateTimeText(Vmdb* vmdb, const uint16_t* operands);        // 63
uint8_t StdTimeOfDayNow(Vmdb* vmdb, const uint16_t* operands);        // 118
uint8_t StdDateNow(Vmdb* vmdb, const uint16_t* operands);             // 119
uint8_t StdDayOfDate(Vmdb* vmdb, const uint16_t* operands);           // 120
uint8_t StdMonthOfDate(Vmdb* vmdb, const uint16_t* operands);         // 121
uint8_t StdYearOfDate(Vmdb* vmdb, const uint16_t* operands);          // 122
uint8_t StdSecondsOfTime(Vmdb* vmdb, const uint16_t* operands);       // 123
uint8_t StdMinutesOfTime(Vmdb* vmdb, const uint16_t* operands);       // 124
uint8_t StdHoursOfTime(Vmdb* vmdb, const uint16_t* operands);         // 125
uint8_t StdMillisecondsOfTime(Vmdb* vmdb, const uint16_t* operands);  // 126
uint8_t StdFormatNow(Vmdb* vmdb, const uint16_t* operands);           // 171

inline constexpr StdFunctionRow kStdDateTimeFunctions[] = {
    {63, StdDateTimeText},   {118, StdTimeOfDayNow},  {119, StdDateNow},          {120, StdDayOfDate},
    {121, StdMonthOfDate},   {122, StdYearOfDate},    {123, StdSecondsOfTime},    {124, StdMinutesOfTime},
    {125, StdHoursOfTime},   {126, StdMillisecondsOfTime}, {171, StdFormatNow},
};

}  // namespace velmora
