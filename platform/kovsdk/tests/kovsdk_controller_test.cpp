/*
 * Checks the range rules of the clock calls and the length limit of the serial number. The
 * simulated controller keeps its state for the whole process, so the tests first drain the
 * recorded calls or set the values they rely on.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

std::string TakeCalls() {
  char buffer[512];
  kovsim_TakeCalls(buffer, sizeof buffer);
  return buffer;
}

TEST(KovsdkController, ClockChecksEveryFieldAndRecordsWhatItTook) {
  struct Case {
    KovDateTime time;
    bool valid;
  };
  // Refused rows break one rule apiece: 29 February outside a leap year, the year 1600, months 0
  // and 13, 31 April, weekday 7, hour 24, minute 60, second 60 and millisecond 1000.
  const Case cases[] = {
      {{2024, 2, 4, 29, 23, 59, 59, 999}, true},
      {{2023, 2, 3, 29, 0, 0, 0, 0}, false},
      {{1600, 1, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 0, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 13, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 4, 0, 31, 0, 0, 0, 0}, false},
      {{2024, 4, 7, 30, 0, 0, 0, 0}, false},
      {{2024, 4, 0, 30, 24, 0, 0, 0}, false},
      {{2024, 4, 0, 30, 0, 60, 0, 0}, false},
      {{2024, 4, 0, 30, 0, 0, 60, 0}, false},
      {{2024, 4, 0, 30, 0, 0, 0, 1000}, false},
  };
  // Drops calls recorded earlier, so the text compared below holds only what this loop caused: one
  // line, as refused times are not recorded.
  TakeCalls();
  for (const Case& c : cases) {
    EXPECT_EQ(kov_SetLocalTime(&c.time), c.valid ? 1 : 0) << c.time.year << "-" << c.time.month << "-" << c.time.day;
    if (!c.valid) {
      EXPECT_EQ(kov_GetLastError(), 87u);
    }
  }
  EXPECT_EQ(TakeCalls(), "SetLocalTime 2024-02-29 4 23:59:59.999\n");
  KovDateTime local{};
  ASSERT_EQ(kovsim_GetClock(1, &local), 1);
  EXPECT_EQ(local.day, 29);
  EXPECT_EQ(kov_SetSystemTime(nullptr), 0);
}

TEST(KovsdkController, SerialNumberNeverExceedsSixteenCharacters) {
  kovsim_SetSerialNumber("0123456789ABCDEF-too-long");
  // Sixteen characters and the terminator.
  char buffer[17];
  ASSERT_EQ(kov_GetSerialNumber(buffer), 1);
  EXPECT_EQ(std::string(buffer), "0123456789ABCDEF");
  kovsim_SetNextSerialNumberRead("FFFF");
  kov_GetSerialNumber(buffer);
  EXPECT_EQ(std::string(buffer), "FFFF");
  kov_GetSerialNumber(buffer);
  EXPECT_EQ(std::string(buffer), "0123456789ABCDEF") << "the next read answers once";
  kovsim_SetSerialNumber(nullptr);
}

}  // namespace
