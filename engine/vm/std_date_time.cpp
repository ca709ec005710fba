/*
 * Fetches clock readings and splits a packed date or a count of milliseconds into its parts. Each
 * handler writes its result through o[0] and returns 1; where it takes an argument, o[1] names the
 * variable. Nothing is kept here between calls.
 */
#include "vm/std_date_time.h"

#include "foundation/date_time.h"
#include "foundation/string_value.h"

namespace velmora {

uint8_t StdTimeOfDayNow(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], CurrentTimeOfDay());
  return 1;
}

uint8_t StdDateNow(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], CurrentDate());
  return 1;
}

uint8_t StdDayOfDate(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], StdRead32(vmdb, o[1]) & 0xFF);
  return 1;
}

uint8_t StdMonthOfDate(Vmdb* vmdb, const uint16_t* o) {
  // The date holds the day in bits 0 to 7, the month in bits 8 to 15 and the year above them:
  // 0x07E80305 gives 5, 3 and 2024.
  StdWrite32(vmdb, o[0], (StdRead32(vmdb, o[1]) >> 8) & 0xFF);
  return 1;
}

uint8_t StdYearOfDate(Vmdb* vmdb, const uint16_t* o) {
  StdWrite32(vmdb, o[0], StdRead32(vmdb, o[1]) >> 16);
  return 1;
}

// Signed and truncating: a negative time gives parts of zero or below.
uint8_t StdSecondsOfTime(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StdReadDint(vmdb, o[1]) / 1000 % 60);
  return 1;
}

uint8_t StdMinutesOfTime(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StdReadDint(vmdb, o[1]) / 60000 % 60);
  return 1;
}

uint8_t StdHoursOfTime(Vmdb* vmdb, const uint16_t* o) {
  // Not reduced to one day: 90000000 ms gives 25.
  StdWriteDint(vmdb, o[0], StdReadDint(vmdb, o[1]) / 3600000);
  return 1;
}

uint8_t StdMillisecondsOfTime(Vmdb* vmdb, const uint16_t* o) {
  StdWriteDint(vmdb, o[0], StdReadDint(vmdb, o[1]) % 1000);
  return 1;
}

uint8_t StdDateTimeText(Vmdb* vmdb, const uint16_t* o) {
  // One byte more than the text needs, for the length in front of it.
  uint8_t counted[1 + kFormatDateTimeSize];
  counted[0] = FormatDateTime(StdReadDint(vmdb, o[1]), reinterpret_cast<char*>(counted + 1));
  StringAssignCounted(vmdb, o[0], counted);
  return 1;
}

// Two clock readings, the time of day first.
uint8_t StdFormatNow(Vmdb* vmdb, const uint16_t* o) {
  const uint32_t time_of_day = CurrentTimeOfDay();
  const uint32_t date = CurrentDate();
  FormatDateTimeText(vmdb, o[0], o[1], date, time_of_day);
  return 1;
}

}  // namespace velmora
