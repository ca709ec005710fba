// Date and time functions on a driven clock: 2024-03-15 13:05:09 local time,
// one hour east of UTC, with every text checked against what the system's
// `date` prints for that moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/os_clock.h"
#include "std_resource_fixture.h"

namespace velmora::testing {
namespace {

constexpr uint16_t kOut = 3, kShort = 4, kFormat = 1;  // STRINGs
constexpr uint16_t kR = 1, kIn = 2;                   // DINTs

// timegm reads the fields as UTC, so this is the local time of day counted as if it were UTC. It
// is not the real moment, which lies 3600 seconds earlier. Months count from 0, so 2 is March.
int64_t LocalSeconds() {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  return static_cast<int64_t>(timegm(&t));
}

// What `date` prints for the local moment in the given format.
std::string Date(const std::string& format) {
  // With -u the zone of the test machine stays out of it and `date` prints the fields of
  // LocalSeconds() unchanged.
  const std::string command = "date -u -d @" + std::to_string(LocalSeconds()) + " '+" + format + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no date>";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string text = read ? line : "<no output>";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// std::stoi throws on the placeholder texts Date returns when the command fails, so a missing
// `date` ends the test instead of giving a number.
int32_t DateNumber(const std::string& format) { return std::stoi(Date(format), nullptr, 10); }

class StdDateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock takes UTC, hence the hour less; the fixed zone adds it again and gives
    // 13:05:09 local time.
    ClockFreezeWallTime(LocalSeconds() - 3600, 734);
    ClockFixZone(3600, ZoneState::Standard);
    ASSERT_TRUE(t.ok());
  }
  // The clock is set through free functions and not through the fixture, so it has to be released
  // here for the tests that follow.
  void TearDown() override { ClockReleaseAll(); }

  int32_t Call(uint16_t number, int32_t input) {
    t.Set<int32_t>(kTypeDint, kIn, input);
    EXPECT_EQ(t.Call(number, {kR, kIn}), 1);
    return t.Get<int32_t>(kTypeDint, kR);
  }

  TestVmdb t{ResourceImage()};
};

TEST_F(StdDateTime, ClockReadings) {
  ASSERT_EQ(t.Call(118, {kR}), 1);
  const int32_t time_of_day = t.Get<int32_t>(kTypeDint, kR);
  // (13 * 60 + 5) * 60 + 9 = 47109 seconds, times 1000.
  EXPECT_EQ(time_of_day, 47109000) << "whole seconds: the clock's 734 ms are not seen";
  EXPECT_EQ(time_of_day, ((DateNumber("%-H") * 60 + DateNumber("%-M")) * 60 + DateNumber("%-S")) * 1000);
  ASSERT_EQ(t.Call(119, {kR}), 1);
  const int32_t date = t.Get<int32_t>(kTypeDint, kR);
  // The year sits in the upper 16 bits, then one byte each for month and day: 0x07E8 is 2024, 0x03
  // March and 0x0F the 15th.
  EXPECT_EQ(date, 0x07E8030F);
  EXPECT_EQ(Call(120, date), DateNumber("%-d"));
  EXPECT_EQ(Call(121, date), DateNumber("%-m"));
  EXPECT_EQ(Call(122, date), DateNumber("%Y"));
}

TEST_F(StdDateTime, PartsOfDatesAndTimes) {
  struct Case {
    uint16_t number;
    int32_t input, expected;
  };
  // 100000000 ms are 27.8 hours and give 27. -1500 ms split into -1 second and -500 ms, rounding
  // toward zero. The date parts are unsigned: all bits set give year 65535 and month 255.
  const Case cases[] = {
      {123, 47109734, 9},  {124, 47109734, 5}, {125, 47109734, 13}, {126, 47109734, 734},
      {125, 100000000, 27},  // more than a day: no remainder by 24
      {123, -1500, -1},    {126, -1500, -500},  // signed and truncating
      {122, -1, 65535},    {121, -1, 255},     {120, 0x07E8030F, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.number, c.input), c.expected) << c.number << " on " << c.input;
}

TEST_F(StdDateTime, TextsOfTheCurrentTime) {
  struct Case {
    int32_t kind;
    std::string expected;
  };
  // Kind 1 is the time and 2 the weekday; 0 and 7 both give the date.
  const Case cases[] = {{1, Date("%H:%M:%S")}, {2, Date("%A")}, {0, Date("%Y/%m/%d")}, {7, Date("%Y/%m/%d")}};
  for (const Case& c : cases) {
    t.Set<int32_t>(kTypeDint, kIn, c.kind);
    ASSERT_EQ(t.Call(63, {kOut, kIn}), 1);
    EXPECT_EQ(t.Text(kOut), c.expected) << "kind " << c.kind;
  }
  // The weekday's name depends on the locale `date` runs in, so this pins it to the English one.
  EXPECT_EQ(Date("%A"), "Friday");
  t.Set<int32_t>(kTypeDint, kIn, 1);
  ASSERT_EQ(t.Call(63, {kShort, kIn}), 1);
  EXPECT_EQ(t.Text(kShort), "13:05") << "cut to STRING[5]";

  for (const char* format : {"%H:%M", "%Y-%m-%d %H:%M:%S", "day %d of %m/%y"}) {
    t.SetText(kFormat, format);
    ASSERT_EQ(t.Call(171, {kOut, kFormat}), 1);
    EXPECT_EQ(t.Text(kOut), Date(format)) << format;
  }
}

}  // namespace
}  // namespace velmora::testing
