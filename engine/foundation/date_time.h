#pragma once
// Wall-clock dates and times in the engine's forms: the broken-down TimeParts,
// seconds since 1970, EncodedDate and TimeOfDayMs stamps, fixed texts and a
// STRING filled from a format. The clock comes from os_clock.h.
//
// Each thread has its own TimeParts record: GetLocalTimeParts and
// GetUtcTimeParts overwrite the calling thread's record and return its address,
// so a reading on the cycle thread never changes one taken on another thread.
#include <cstdint>

namespace velmora {

struct Vmdb;
struct StringValue;

struct TimeParts {
  int32_t second;       // 0-59
  int32_t minute;       // 0-59
  int32_t hour;         // 0-23
  int32_t day;          // 1-31
  int32_t month;        // 0-11
  int32_t year;         // years since 1900
  int32_t weekday;      // 0-6, 0 is Sunday
  int32_t day_of_year;  // 0-365
  int32_t daylight;     // -1 unknown, 0 standard, 1 daylight time
};
static_assert(sizeof(TimeParts) == 36);

struct TimeNowRecord {
  int32_t seconds;        // local time as seconds since 1970
  uint16_t milliseconds;  // always 500
  int16_t zone;           // always 0
  int16_t daylight;       // always 0
};

// File time: 100-nanosecond units since 1601-01-01 00:00:00.
constexpr uint64_t kFileTime1970 = 116444736000000000ull;

// Both return null for a null pointer; the seconds value itself is not read:
// the record always describes the moment of the call.
TimeParts* GetLocalTimeParts(const int32_t* seconds);
TimeParts* GetUtcTimeParts(const int32_t* seconds);

// Current UTC seconds since 1970, also stored through out when not null; -1
// before 1970 and from 2038-01-19 03:14:08 on.
int32_t TimeSeconds(int32_t* out);
int32_t TimeNowMs(TimeNowRecord* record);

uint32_t CurrentDate();       // EncodedDate of the local date
uint32_t CurrentTimeOfDay();  // TimeOfDayMs of the local time
// One clock reading, local (non-zero) or UTC, to the outputs that are not null;
// the byte output is set to 0.
void CurrentDateTime(uint8_t local, uint32_t* date, uint32_t* time_of_day, uint8_t* flag);

// Buffer size FormatDateTime needs at most (text and NUL).
constexpr uint32_t kFormatDateTimeSize = 16;
// Kind 1 "hh:mm:ss", kind 2 the weekday name, any other "yyyy/mm/dd" of the
// current local time; returns the text's length.
uint8_t FormatDateTime(int32_t kind, char* buffer);

// Fills the target STRING from the format STRING: %H %M %S from the time of
// day, %Y %y %d %m from the EncodedDate, anything else copied; cut to the
// target's maximum length. An index that names no STRING does nothing.
void FormatDateTimeText(Vmdb* vmdb, uint16_t target, uint16_t format, uint32_t date, uint32_t time_of_day);
void FormatDateTimeString(StringValue* target, const StringValue* format, uint32_t date, uint32_t time_of_day);

int32_t DayOfYear(int32_t year, int32_t month, int32_t day);
void TwoDigits(char* buffer, uint32_t value);
int32_t FileTimeToSeconds(uint64_t file_time);
int32_t LocalFileTimeToSeconds(uint64_t file_time);
int32_t HighestSetBit(uint32_t value);
// Replaces *value by its quotient; a divisor of 0 leaves it unchanged.
void DivideU64By32(uint64_t* value, uint32_t divisor);

// "Monday" to "Saturday" for 1-6, "Sunday" for 0 and any other number.
const char* WeekdayName(int32_t weekday);

}  // namespace velmora
