/*
 * Turns readings of the wall clock into broken-down parts, packed date and time stamps, second
 * counts and texts. LocalParts and UtcParts read the clock and the zone and pass zoned seconds to
 * FillParts, which fills one record per thread; the stamp encoders and FormatDateTime work from
 * that record. The second counts take another path, through a file time and back, which sets their
 * limits. FormatDateTimeString reads no clock: it unpacks stamps handed in by its caller.
 */
#include "foundation/date_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/os_clock.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

// CurrentDate, CurrentTimeOfDay, CurrentDateTime and FormatDateTime overwrite this record too, so
// a pointer from GetLocalTimeParts or GetUtcTimeParts shows new values after any of them runs on
// the same thread.
thread_local TimeParts t_parts{};

constexpr int64_t kFileTicksPerSecond = 10000000;
// 1601-01-01 lies this many seconds before 1970-01-01.
constexpr int64_t kSeconds1601To1970 = 11644473600;

// Needs the full year, not years since 1900: 2000 and 2024 are leap years, 1900 is not.
bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Fills the calling thread's record from a moment given as seconds in the
// wanted zone and the daylight state of the local zone.
TimeParts* FillParts(int64_t zoned_seconds, ZoneState state) {
  // The zone offset is already in the seconds, so the UTC conversion is used for local time as
  // well; localtime_r would apply the offset twice.
  const time_t t = static_cast<time_t>(zoned_seconds);
  tm broken{};
  gmtime_r(&t, &broken);
  TimeParts& p = t_parts;
  p.second = broken.tm_sec;
  p.minute = broken.tm_min;
  p.hour = broken.tm_hour;
  p.day = broken.tm_mday;
  p.month = broken.tm_mon;
  p.year = broken.tm_year;
  p.weekday = broken.tm_wday;
  p.day_of_year = DayOfYear(broken.tm_year + 1900, broken.tm_mon, broken.tm_mday);
  switch (state) {
    case ZoneState::Unknown: p.daylight = -1; break;
    case ZoneState::Standard: p.daylight = 0; break;
    case ZoneState::Daylight: p.daylight = 1; break;
    // Leaves the daylight value of this thread's previous reading in place.
    case ZoneState::Invalid: break;
  }
  return &p;
}

// The offset is looked up for the same moment that is converted, so both sides of a daylight
// change come out right.
TimeParts* LocalParts() {
  const WallTime now = ClockWallTime();
  const ZoneInfo zone = ClockZoneAt(now.seconds);
  return FillParts(now.seconds + zone.offset_seconds, zone.state);
}

// The fields are UTC, but the daylight value still describes the local zone.
TimeParts* UtcParts() {
  const WallTime now = ClockWallTime();
  return FillParts(now.seconds, ClockZoneAt(now.seconds).state);
}

// Year, month and day sit in separate bit fields, so stamps compare in date order: 2024-03-15
// gives 0x07E8030F.
uint32_t EncodeDate(const TimeParts& p) {
  return (static_cast<uint32_t>(p.year + 1900) << 16) + (static_cast<uint32_t>(p.month + 1) << 8) +
         static_cast<uint32_t>(p.day);
}

// Whole seconds only, as milliseconds: 13:45:30 is 49530 seconds and gives 49530000.
uint32_t EncodeTimeOfDay(const TimeParts& p) {
  return static_cast<uint32_t>(p.hour * 3600 + p.minute * 60 + p.second) * 1000u;
}

// The platform's conversion of a broken-down time with milliseconds to a file
// time: fails for moments before 1601.
bool ToFileTime(int64_t seconds, int32_t milliseconds, uint64_t* file_time) {
  // The sum below is cast to unsigned, so an earlier moment would turn into a huge file time.
  if (seconds < -kSeconds1601To1970) return false;
  *file_time = static_cast<uint64_t>(seconds + kSeconds1601To1970) * kFileTicksPerSecond +
               static_cast<uint64_t>(milliseconds) * 10000u;
  return true;
}

}  // namespace

TimeParts* GetLocalTimeParts(const int32_t* seconds) { return seconds == nullptr ? nullptr : LocalParts(); }

TimeParts* GetUtcTimeParts(const int32_t* seconds) { return seconds == nullptr ? nullptr : UtcParts(); }

int32_t TimeSeconds(int32_t* out) {
  uint64_t file_time = 0;
  // The fixed 500 ms do not show in the result, because FileTimeToSeconds drops the fraction.
  const int32_t result = ToFileTime(ClockWallTime().seconds, 500, &file_time) ? FileTimeToSeconds(file_time) : -1;
  if (out != nullptr) *out = result;
  return result;
}

// Needs a non-null record, unlike TimeSeconds. A second count outside 32 bits wraps here instead
// of becoming -1.
int32_t TimeNowMs(TimeNowRecord* record) {
  const WallTime now = ClockWallTime();
  const int64_t local = now.seconds + ClockZoneAt(now.seconds).offset_seconds;
  uint64_t file_time = 0;
  record->seconds = ToFileTime(local, 500, &file_time) ? LocalFileTimeToSeconds(file_time) : -1;
  record->milliseconds = 500;
  record->zone = 0;
  record->daylight = 0;
  return 0;
}

uint32_t CurrentDate() { return EncodeDate(*LocalParts()); }

uint32_t CurrentTimeOfDay() { return EncodeTimeOfDay(*LocalParts()); }

void CurrentDateTime(uint8_t local, uint32_t* date, uint32_t* time_of_day, uint8_t* flag) {
  // Both stamps come from one reading, so they agree across midnight; separate calls of
  // CurrentDate and CurrentTimeOfDay may fall on different days.
  const TimeParts& p = local != 0 ? *LocalParts() : *UtcParts();
  if (date != nullptr) *date = EncodeDate(p);
  if (time_of_day != nullptr) *time_of_day = EncodeTimeOfDay(p);
  if (flag != nullptr) *flag = 0;
}

uint8_t FormatDateTime(int32_t kind, char* buffer) {
  const TimeParts& p = *LocalParts();
  int length = 0;
  if (kind == 1) {
    length = std::snprintf(buffer, kFormatDateTimeSize, "%02u:%02u:%02u", static_cast<unsigned>(p.hour),
                           static_cast<unsigned>(p.minute), static_cast<unsigned>(p.second));
  } else if (kind == 2) {
    length = std::snprintf(buffer, kFormatDateTimeSize, "%s", WeekdayName(p.weekday));
  } else {
    length = std::snprintf(buffer, kFormatDateTimeSize, "%04u/%02u/%02u", static_cast<unsigned>(p.year + 1900),
                           static_cast<unsigned>(p.month + 1), static_cast<unsigned>(p.day));
  }
  if (length < 0) length = 0;
  // snprintf returns the length the full text would have had, so a cut text is reported as the 15
  // characters that fit.
  if (static_cast<uint32_t>(length) >= kFormatDateTimeSize) length = kFormatDateTimeSize - 1;
  return static_cast<uint8_t>(length);
}

void FormatDateTimeText(Vmdb* vmdb, uint16_t target, uint16_t format, uint32_t date, uint32_t time_of_day) {
  StringValue* to = StringValueAt(vmdb, target);
  const StringValue* from = StringValueAt(vmdb, format);
  if (to != nullptr && from != nullptr) FormatDateTimeString(to, from, date, time_of_day);
}

void FormatDateTimeString(StringValue* target, const StringValue* format, uint32_t date, uint32_t time_of_day) {
  // A copy of the format with its NUL: the target may be the format itself.
  char in[258];
  // The format's length is taken before anything is written, since writing may change the same
  // STRING.
  const uint32_t format_length = StringValueLength(format);
  std::memcpy(in, format->chars(), format_length);
  in[format_length] = '\0';
  const uint32_t maximum = target->max;
  char* out = target->chars();
  const uint32_t year = date >> 16;
  const uint32_t month = (date >> 8) & 0xFF;
  const uint32_t day = date & 0xFF;
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < maximum && j < format_length) {
    // A selector needs two places in the target; with only one left, the '%' itself is copied and
    // the loop ends.
    if (in[j] != '%' || i >= 254 || i + 1 >= maximum) {
      out[i++] = in[j++];
      continue;
    }
    // A '%' at the end selects with the format's NUL.
    const char selector = in[j + 1];
    switch (selector) {
      case 'H': TwoDigits(out + i, time_of_day / 3600000); break;
      case 'M': TwoDigits(out + i, (time_of_day / 60000) % 60); break;
      case 'S': TwoDigits(out + i, (time_of_day / 1000) % 60); break;
      case 'Y':
        // Four digits are written only when i + 4 stays below the maximum. With a maximum of 10,
        // 2024 at place 5 gives "2024", at place 6 only "24".
        if (i <= 252 && i + 4 < maximum) {
          TwoDigits(out + i, year / 100);
          i += 2;
        }
        TwoDigits(out + i, year);
        break;
      case 'y': TwoDigits(out + i, year); break;
      case 'd': TwoDigits(out + i, day); break;
      case 'm': TwoDigits(out + i, month); break;
      default:
        // An unknown selector is kept together with its '%', so "%%" stays "%%".
        out[i] = '%';
        out[i + 1] = selector;
        break;
    }
    i += 2;
    j += 2;
  }
  target->len = static_cast<uint8_t>(i);
  // i can equal the maximum here, so the characters need one more byte than the maximum for the
  // NUL.
  out[i] = '\0';
}

// Counts from 0 and takes a month from 0: 1 March 2024 is (2024, 2, 1) and gives 0 + 31 + 29 = 60.
int32_t DayOfYear(int32_t year, int32_t month, int32_t day) {
  static constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t result = day - 1;
  for (int32_t m = 0; m < month && m < 11; ++m) {
    result += kMonthDays[m] + ((m == 1 && IsLeapYear(year)) ? 1 : 0);
  }
  return result;
}

// Writes the last two decimal digits and no NUL: 7 gives "07", 2024 gives "24".
void TwoDigits(char* buffer, uint32_t value) {
  buffer[0] = static_cast<char>('0' + (value / 10) % 10);
  buffer[1] = static_cast<char>('0' + value % 10);
}

int32_t FileTimeToSeconds(uint64_t file_time) {
  if (file_time < kFileTime1970) return -1;
  uint64_t quotient = file_time - kFileTime1970;
  DivideU64By32(&quotient, static_cast<uint32_t>(kFileTicksPerSecond));
  // The largest second count an int32_t holds; anything later reports -1 rather than wrapping.
  if (quotient > 0x7FFFFFFFu) return -1;
  return static_cast<int32_t>(quotient);
}

int32_t LocalFileTimeToSeconds(uint64_t file_time) {
  // Signed, so moments before 1970 give negative counts. The division rounds toward zero: half a
  // second before 1970 gives 0.
  const int64_t seconds = (static_cast<int64_t>(file_time) - static_cast<int64_t>(kFileTime1970)) / kFileTicksPerSecond;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

// Zero is handled apart because __builtin_clz is undefined for it; 80 (binary 1010000) gives 6.
int32_t HighestSetBit(uint32_t value) { return value == 0 ? -1 : 31 - __builtin_clz(value); }

void DivideU64By32(uint64_t* value, uint32_t divisor) {
  if (divisor != 0) *value /= divisor;
}

// Returns string literals, so the pointer stays valid and the caller frees nothing.
const char* WeekdayName(int32_t weekday) {
  switch (weekday) {
    case 1: return "Monday";
    case 2: return "Tuesday";
    case 3: return "Wednesday";
    case 4: return "Thursday";
    case 5: return "Friday";
    case 6: return "Saturday";
    default: return "Sunday";
  }
}

}  // namespace velmora
