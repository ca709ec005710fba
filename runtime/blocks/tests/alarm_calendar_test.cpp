// Alarm blocks and the date and time blocks, on the bench with its clock.
#include <array>
#include <vector>

#include "block_test_support.h"

namespace velmora {
namespace {

using testing::Bench;

struct AlarmStep {
  int condition, acknowledge, release;
  int active, acknowledged;
};

// ALARM_M: 0 condition; 1 acknowledge; 2 release; 3 active; 4 acknowledged.
TEST(AlarmBlocks, ManualAlarmNeedsAReleaseAfterTheConditionWent) {
  const AlarmStep steps[] = {
      {0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 0, 1, 1, 0},  // release does nothing before acknowledge
      {1, 1, 0, 0, 1}, {1, 0, 1, 0, 1},                   // release while the condition holds: nothing
      {0, 0, 0, 0, 1},                                    // gone: stays acknowledged
      {0, 0, 1, 0, 0}, {0, 1, 0, 0, 0},
  };
  Bench b("ALARM_M", 5);
  for (const AlarmStep& s : steps) {
    b.In(0, s.condition != 0);
    b.In(1, s.acknowledge != 0);
    b.In(2, s.release != 0);
    b.Run();
    EXPECT_EQ(b.OutBool(3), s.active != 0);
    EXPECT_EQ(b.OutBool(4), s.acknowledged != 0);
  }
}

// ALARM_A: 0 condition; 1 acknowledge; 2 active; 3 acknowledged.
TEST(AlarmBlocks, AutomaticAlarmReturnsToIdleByItself) {
  const AlarmStep steps[] = {
      {1, 0, 0, 1, 0}, {0, 0, 0, 1, 0},  // the alarm stays until acknowledged
      {0, 1, 0, 0, 0},                   // acknowledged after the condition went: idle at once
      {1, 0, 0, 1, 0}, {1, 1, 0, 0, 1}, {1, 0, 0, 0, 1}, {0, 0, 0, 0, 0},
  };
  Bench b("ALARM_A", 4);
  for (const AlarmStep& s : steps) {
    b.In(0, s.condition != 0);
    b.In(1, s.acknowledge != 0);
    b.Run();
    EXPECT_EQ(b.OutBool(2), s.active != 0);
    EXPECT_EQ(b.OutBool(3), s.acknowledged != 0);
  }
  b.instance()[0] = 9;  // a damaged state counts as idle
  b.In(0, true);
  b.Run();
  EXPECT_TRUE(b.OutBool(2));
}

// DTAT: 0 year; 1 month; 2 day; 3 time of day; 4 load; 5 pulse; 6 reached.
struct DtatCase {
  const char* what;
  int32_t year, month, day;
  uint32_t time_of_day;
  // Local times at which it runs, and whether each gives the pulse.
  std::vector<std::array<int, 7>> runs;  // y, m, d, h, min, s, pulse
};

TEST(CalendarBlocks, DateAndTimeTriggerFiresOnce) {
  const uint32_t eight = 8 * 3600000;
  const uint32_t ten = 10 * 3600000;
  const DtatCase cases[] = {
      {"year, month and day 0: at the first execution at or after 08:00", 0, 0, 0, eight,
       {{2024, 6, 1, 7, 59, 59, 0}, {2024, 6, 1, 8, 0, 0, 1}, {2024, 6, 1, 9, 0, 0, 0}, {2024, 6, 2, 8, 0, 0, 0}}},
      {"15 March 10:00: not earlier in the day, also on a later date", 2024, 3, 15, ten,
       {{2024, 3, 14, 11, 0, 0, 0}, {2024, 3, 15, 9, 59, 59, 0}, {2024, 3, 16, 9, 0, 0, 0},
        {2024, 3, 16, 10, 0, 0, 1}}},
      {"year 0: month and day of any year", 0, 3, 15, 0,
       {{2025, 3, 14, 23, 0, 0, 0}, {2025, 3, 15, 0, 0, 1, 1}}},
      {"year and month 0: the day of any month", 0, 0, 20, 0, {{2025, 7, 19, 12, 0, 0, 0}, {2025, 8, 20, 0, 0, 0, 1}}},
      {"a month no clock reaches never fires", 0, 13, 1, 0, {{2099, 12, 31, 23, 59, 59, 0}}},
  };
  for (const DtatCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b("DTAT", 7);
    b.InDint(0, c.year);
    b.InDint(1, c.month);
    b.InDint(2, c.day);
    b.InTime(3, c.time_of_day);
    b.SetLocalTime(2000, 1, 1, 0, 0, 0, 3600);
    b.Run();  // the first execution loads the target
    EXPECT_FALSE(b.OutBool(5));
    bool reached = false;
    for (const auto& r : c.runs) {
      b.SetLocalTime(r[0], r[1], r[2], r[3], r[4], r[5], 3600);
      b.Run();
      EXPECT_EQ(b.OutBool(5), r[6] != 0) << r[0] << "-" << r[1] << "-" << r[2] << " " << r[3] << ":" << r[4];
      reached = reached || r[6] != 0;
      EXPECT_EQ(b.OutBool(6), reached);
    }
  }
}

TEST(CalendarBlocks, DateAndTimeTriggerFiresAgainAfterLoad) {
  Bench b("DTAT", 7);
  b.SetLocalTime(2024, 1, 1, 12, 0, 0);
  b.Run();
  b.Run();
  EXPECT_TRUE(b.OutBool(5));
  b.Run();
  EXPECT_FALSE(b.OutBool(5));
  EXPECT_TRUE(b.OutBool(6));
  b.In(4, true);
  b.Run();
  EXPECT_FALSE(b.OutBool(6));
  b.In(4, false);
  b.Run();
  EXPECT_TRUE(b.OutBool(5));
}

// DTEVERY: 0 run; 1 days; 2 time; 3 pulse. Elapsed-time based.
TEST(CalendarBlocks, EveryDaysAndTimeCountedFromThePreviousPulse) {
  Bench b("DTEVERY", 4);
  b.InDint(1, 1);
  b.InTime(2, 0);
  b.In(0, true);
  b.RunAt(0);
  EXPECT_TRUE(b.OutBool(3)) << "the first pulse comes at once";
  b.RunAt(10);
  EXPECT_FALSE(b.OutBool(3));
  // Hourly: exactly 86400000 ms is not yet a whole day.
  for (uint32_t k = 1; k <= 24; ++k) {
    b.RunAt(k * 3600000u);
    ASSERT_FALSE(b.OutBool(3)) << k;
  }
  b.RunAt(kDayMs + 1);
  EXPECT_TRUE(b.OutBool(3));
  b.RunAt(kDayMs + 2);
  EXPECT_FALSE(b.OutBool(3));
  for (uint32_t k = 1; k <= 24; ++k) {
    b.RunAt(kDayMs + 1 + k * 3600000u);
    ASSERT_FALSE(b.OutBool(3)) << k;
  }
  const uint32_t at = 2 * kDayMs + 2;
  b.RunAt(at);
  EXPECT_TRUE(b.OutBool(3)) << "a day after the execution of the previous pulse";
  b.In(0, false);
  b.RunAt(at + 1);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(b.instance()[i], 0);
}

// A hot restart of a block that is not running keeps its first pulse immediate.
TEST(CalendarBlocks, EveryHotRestartBeforeRunning) {
  Bench b("DTEVERY", 4);
  b.InDint(1, 1);
  b.Command(kBlockHotRestart);
  b.In(0, true);
  b.RunAt(5);
  EXPECT_TRUE(b.OutBool(3));
  b.RunAt(6);
  b.SetStamp(Bench::kStart + 9000000);
  b.Command(kBlockHotRestart);
  EXPECT_EQ(b.InstanceAt<uint32_t>(8), Bench::kStart + 9000000);
}

// DTCURDATETIME: 0 local; 1 year; 2 month; 3 day; 4 hour; 5 minute; 6 second;
// 7 millisecond; 8 time of day; 9 flag.
TEST(CalendarBlocks, CurrentDateAndTimeInParts) {
  Bench b("DTCURDATETIME", 10);
  b.SetLocalTime(2024, 2, 29, 13, 5, 9, 2 * 3600);
  b.In(0, true);
  b.SetBool(Bench::At(9), true);
  b.Run();
  const int32_t local[] = {2024, 2, 29, 13, 5, 9, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(b.OutDint(1 + i), local[i]) << i;
  EXPECT_EQ(b.OutTime(8), 47109000u);
  EXPECT_FALSE(b.OutBool(9));
  b.In(0, false);
  b.SetDint(Bench::At(6), 77);
  b.Lock(Bench::At(6), kLock32Bit);
  b.Run();
  EXPECT_EQ(b.OutDint(4), 11) << "UTC";
  EXPECT_EQ(b.OutDint(6), 77) << "locked";
  EXPECT_EQ(b.OutTime(8), 11 * 3600000u + 5 * 60000u + 9000u);
}

}  // namespace
}  // namespace velmora
