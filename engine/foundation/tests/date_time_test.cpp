/*
 * Checks the clock readings against an instant and a zone offset that the fixture pins, then the
 * calendar, file-time and formatting helpers that take their input as arguments. Clock tests start
 * from the state SetUp froze and may freeze again to move the instant or the zone, so the order of
 * those calls decides what is expected. Packed dates hold the year in the upper 16 bits and month
 * and day in one byte each; times of day are milliseconds since midnight.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/os_clock.h"
#include "foundation/string_value.h"
#include "vmdb_fixture.h"

namespace velmora {
namespace {

// Reads the fields as UTC through timegm, so the zone of the test machine has no influence. tm
// counts years from 1900 and months from 0, hence the two subtractions; 2024-03-15 12:05:09 gives
// 1710504309.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

// The clock stands at 2024-03-15 13:05:09.734 local time, one hour east of UTC.
class DateTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    ClockFreezeWallTime(UtcSeconds(2024, 3, 15, 12, 5, 9), 734);
    ClockFixZone(3600, ZoneState::Standard);
  }
  void TearDown() override { ClockReleaseAll(); }
};

TEST_F(DateTimeTest, CurrentDateTimeAndTexts) {
  EXPECT_EQ(CurrentDate(), 0x07E8030Fu);
  // 13 * 3600 + 5 * 60 + 9 is 47109 seconds; the frozen 734 ms are dropped.
  EXPECT_EQ(CurrentTimeOfDay(), 47109000u);

  char text[kFormatDateTimeSize];
  EXPECT_EQ(FormatDateTime(1, text), 8);
  EXPECT_STREQ(text, "13:05:09");
  EXPECT_EQ(FormatDateTime(2, text), 6);
  EXPECT_STREQ(text, "Friday");
  EXPECT_EQ(FormatDateTime(3, text), 10);
  EXPECT_STREQ(text, "2024/03/15");
  // A selector of -7 falls back to the date, as selector 3 gives it.
  EXPECT_EQ(FormatDateTime(-7, text), 10);
  EXPECT_STREQ(text, "2024/03/15");
}

TEST_F(DateTimeTest, LocalAndUtcParts) {
  // The pointer has to be non-null, but its value is not the time converted: 0 would be 1970,
  // while the parts below are those of the frozen clock.
  const int32_t seconds = 0;
  EXPECT_EQ(GetLocalTimeParts(nullptr), nullptr);
  EXPECT_EQ(GetUtcTimeParts(nullptr), nullptr);

  const TimeParts* local = GetLocalTimeParts(&seconds);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->second, 9);
  EXPECT_EQ(local->minute, 5);
  EXPECT_EQ(local->hour, 13);
  EXPECT_EQ(local->day, 15);
  // Months count from 0, years from 1900, weekdays from Sunday as 0 and days of the year from 0:
  // 31 + 29 + 14 = 74.
  EXPECT_EQ(local->month, 2);
  EXPECT_EQ(local->year, 124);
  EXPECT_EQ(local->weekday, 5);
  EXPECT_EQ(local->day_of_year, 74);
  EXPECT_EQ(local->daylight, 0);

  ClockFixZone(7200, ZoneState::Daylight);
  const TimeParts* utc = GetUtcTimeParts(&seconds);
  EXPECT_EQ(utc->hour, 12);
  EXPECT_EQ(utc->daylight, 1) << "daylight comes from the local zone";

  uint32_t date = 0;
  uint32_t time_of_day = 0;
  // Starts at 9, so the 0 expected below must come from the call. With a first argument of 0 the
  // time is UTC and the flag is 0, although the zone is now in daylight time.
  uint8_t flag = 9;
  CurrentDateTime(0, &date, &time_of_day, &flag);
  EXPECT_EQ(date, 0x07E8030Fu);
  EXPECT_EQ(time_of_day, (12u * 3600 + 5 * 60 + 9) * 1000);
  EXPECT_EQ(flag, 0);
  CurrentDateTime(1, &date, nullptr, nullptr);
  EXPECT_EQ(date, 0x07E8030Fu);
}

TEST_F(DateTimeTest, TheZoneOffsetCanChangeTheDate) {
  // 23:30 UTC plus one hour is 00:30 on 2025-01-01, so day, month and year all change; minus one
  // hour it is 22:30, still 2024-12-31.
  ClockFreezeWallTime(UtcSeconds(2024, 12, 31, 23, 30, 0), 0);
  EXPECT_EQ(CurrentDate(), 0x07E90101u);
  EXPECT_EQ(CurrentTimeOfDay(), 30u * 60 * 1000);
  ClockFixZone(-3600, ZoneState::Standard);
  EXPECT_EQ(CurrentDate(), 0x07E80C1Fu);
}

TEST_F(DateTimeTest, DaylightFieldFollowsTheZoneState) {
  const int32_t seconds = 0;
  // The order of the cases matters: Invalid keeps the daylight value of the last valid state, so
  // an Invalid case expects what the case before it set.
  const struct {
    ZoneState state;
    int32_t daylight;
  } cases[] = {{ZoneState::Daylight, 1}, {ZoneState::Invalid, 1}, {ZoneState::Unknown, -1},
               {ZoneState::Invalid, -1}, {ZoneState::Standard, 0}, {ZoneState::Invalid, 0}};
  for (const auto& c : cases) {
    ClockFixZone(0, c.state);
    EXPECT_EQ(GetLocalTimeParts(&seconds)->daylight, c.daylight) << static_cast<int>(c.state);
  }
}

TEST_F(DateTimeTest, EachThreadHasItsOwnRecord) {
  const int32_t seconds = 0;
  const TimeParts* mine = GetLocalTimeParts(&seconds);
  const TimeParts* theirs = nullptr;
  std::thread other([&] {
    ClockFreezeWallTime(UtcSeconds(2030, 7, 1, 0, 0, 0), 0);
    // The record is read inside the thread that obtained it; after the join its address is
    // compared but not followed, since a per-thread record may end with its thread.
    theirs = GetUtcTimeParts(&seconds);
    EXPECT_EQ(theirs->year, 130);
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->year, 124) << "another thread's reading left this one alone";
  EXPECT_EQ(mine->hour, 13);
}

TEST_F(DateTimeTest, TimeSecondsAndTheEndsOfItsRange) {
  const struct {
    int64_t utc;
    int32_t expected;
  } cases[] = {
      {0, 0},
      {-1, -1},  // 1969-12-31 23:59:59
      {UtcSeconds(2024, 3, 15, 12, 5, 9), 1710504309},
      {2147483647, 2147483647},  // 2038-01-19 03:14:07
      {2147483648LL, -1},        // 2038-01-19 03:14:08
      {-20000000000LL, -1},      // before 1601
  };
  for (const auto& c : cases) {
    // The 999 ms must not round a reading up: at -1 the instant is 1 ms before 1970, and the
    // result is -1, not 0. Times outside the range give -1 too, so the result alone does not tell
    // the two apart.
    ClockFreezeWallTime(c.utc, 999);
    int32_t out = 7;
    EXPECT_EQ(TimeSeconds(&out), c.expected) << c.utc;
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(TimeSeconds(nullptr), c.expected);
  }
}

TEST_F(DateTimeTest, TimeNowMsGivesLocalSeconds) {
  TimeNowRecord record{};
  EXPECT_EQ(TimeNowMs(&record), 0);
  EXPECT_EQ(record.seconds, 1710504309 + 3600);
  // The frozen 734 ms read back as 500, so this field is not the exact millisecond. The zone field
  // is 0 despite the offset of 3600, which is already in the seconds.
  EXPECT_EQ(record.milliseconds, 500);
  EXPECT_EQ(record.zone, 0);
  EXPECT_EQ(record.daylight, 0);
}

// Month and result count from 0, the day from 1: 1 March 2024 is 31 + 29 = 60. Of the century
// years, 2000 is a leap year and 1900 is not.
TEST(DateArithmeticTest, DayOfYear) {
  EXPECT_EQ(DayOfYear(2024, 2, 1), 60);
  EXPECT_EQ(DayOfYear(2023, 2, 1), 59);
  EXPECT_EQ(DayOfYear(2000, 11, 31), 365);
  EXPECT_EQ(DayOfYear(1900, 2, 1), 59);
  EXPECT_EQ(DayOfYear(2023, 0, 1), 0);
  EXPECT_EQ(DayOfYear(2023, 11, 31), 364);
}

TEST(DateArithmeticTest, TwoDigits) {
  char out[3] = {};
  TwoDigits(out, 7);
  EXPECT_STREQ(out, "07");
  TwoDigits(out, 2024);
  EXPECT_STREQ(out, "24");
  TwoDigits(out, 0);
  EXPECT_STREQ(out, "00");
}

TEST(DateArithmeticTest, FileTimes) {
  // File times count units of 100 ns. Fractions round down, so one unit before 1970 gives -1 and
  // 5.5 seconds give 5. Past 2147483647 FileTimeToSeconds gives -1, while LocalFileTimeToSeconds
  // keeps the low 32 bits.
  constexpr uint64_t kSecond = 10000000;
  EXPECT_EQ(FileTimeToSeconds(kFileTime1970), 0);
  EXPECT_EQ(FileTimeToSeconds(kFileTime1970 - 1), -1);
  EXPECT_EQ(FileTimeToSeconds(kFileTime1970 + 5 * kSecond + kSecond / 2), 5);
  EXPECT_EQ(FileTimeToSeconds(kFileTime1970 + 2147483647ull * kSecond), 2147483647);
  EXPECT_EQ(FileTimeToSeconds(kFileTime1970 + 2147483648ull * kSecond), -1);
  EXPECT_EQ(LocalFileTimeToSeconds(kFileTime1970 + 90 * kSecond), 90);
  EXPECT_EQ(LocalFileTimeToSeconds(kFileTime1970 - 90 * kSecond), -90);
  EXPECT_EQ(LocalFileTimeToSeconds(kFileTime1970 + 4294967296ull * kSecond), 0) << "kept to 32 bits";
}

TEST(DateArithmeticTest, BitsAndDivision) {
  EXPECT_EQ(HighestSetBit(0), -1);
  EXPECT_EQ(HighestSetBit(1), 0);
  EXPECT_EQ(HighestSetBit(0x12345), 16);
  EXPECT_EQ(HighestSetBit(0x80000000u), 31);
  uint64_t value = 0xFFFFFFFFFFFFFFFFull;
  DivideU64By32(&value, 10000000);
  EXPECT_EQ(value, 0xFFFFFFFFFFFFFFFFull / 10000000);
  // A zero divisor leaves the value as it was.
  DivideU64By32(&value, 0);
  EXPECT_EQ(value, 0xFFFFFFFFFFFFFFFFull / 10000000);
}

TEST(DateArithmeticTest, WeekdayNames) {
  const char* expected[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int32_t day = 0; day < 8; ++day) EXPECT_STREQ(WeekdayName(day), expected[day]);
  EXPECT_STREQ(WeekdayName(-1), "Sunday");
}

// A STRING of a given maximum for FormatDateTimeString.
std::vector<uint8_t> Str(uint8_t max, std::string text) {
  text.resize(std::min<size_t>(text.size(), max));
  // Maximum, length, max characters and a closing NUL make max + 3 bytes. The 0xEE fill makes a
  // missing terminator visible.
  std::vector<uint8_t> storage(max + 3u, 0xEE);
  storage[0] = max;
  storage[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), storage.begin() + 2);
  storage[2 + text.size()] = 0;
  return storage;
}

TEST(FormatDateTimeTest, FillsTheTargetFromTheFormat) {
  constexpr uint32_t kDate = 0x07E8030F;
  constexpr uint32_t kTime = 47109000;
  // With a maximum of 4, %Y still shrinks to two digits; 5 is enough for all four.
  const struct {
    const char* format;
    uint8_t max;
    std::string expected;  // with any NUL the format writes
  } cases[] = {
      {"Date %Y-%m-%d %H:%M:%S", 80, "Date 2024-03-15 13:05:09"},
      {"%y", 80, "24"},
      {"100%", 80, std::string("100%\0", 5)},
      {"%x", 80, "%x"},
      {"%Y", 3, "24"},   // no room for the century
      {"%Y", 4, "24"},
      {"%Y", 5, "2024"},
      {"%H", 1, "%"},  // no room for two characters
      {"abcdef", 3, "abc"},
      {"", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto target = Str(c.max, "old");
    const auto format = Str(255, c.format);
    FormatDateTimeString(reinterpret_cast<StringValue*>(target.data()),
                         reinterpret_cast<const StringValue*>(format.data()), kDate, kTime);
    // Compares the stored length, not a C string's, because a lone % at the end of the format
    // carries the NUL behind it into the target: "100%" gives 5.
    ASSERT_EQ(target[1], c.expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(target.data()) + 2, target[1]), c.expected);
    EXPECT_EQ(target[2 + target[1]], 0);
  }
}

TEST(FormatDateTimeTest, WorksOnVariablesByIndex) {
  VmdbShape shape;
  shape.string_max = {40, 20};
  TestVmdb vmdb(shape);
  ASSERT_NE(vmdb.get(), nullptr);
  StringAssignText(vmdb.get(), 2, "%d.%m.%Y");
  FormatDateTimeText(vmdb.get(), 1, 2, 0x07E8030F, 0);
  EXPECT_STREQ(StringChars(vmdb.get(), 1), "15.03.2024");
  // The result has 10 characters and the format it replaces 8, so the output outgrows the text it
  // is made from.
  FormatDateTimeText(vmdb.get(), 2, 2, 0x07E8030F, 0);
  EXPECT_STREQ(StringChars(vmdb.get(), 2), "15.03.2024") << "the target may be the format";
  FormatDateTimeText(vmdb.get(), 9, 2, 0x07E8030F, 0);  // no such STRING: nothing happens
}

}  // namespace
}  // namespace velmora
