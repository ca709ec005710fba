#include "foundation/elapsed_time.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ElapsedTime, RightAcrossTheDayWrapAndTheTickWrap) {
  struct Case {
    uint32_t then, now, elapsed;
  };
  const Case cases[] = {
      {1000, 1030, 30},
      {7, 7, 0},
      {kDayMs - 10, 10, 20},            // the day wrap of a time-of-day stamp
      {kDayMs - 1, 0, 1},
      {0xFFFFFFF0u, 0x10, 0x20},        // the 32-bit wrap of the tick
      {0xFFFFFFFFu, 0, 1},
      {5, 5 + kDayMs, 0},               // a whole day reads as none
      {5, 5 + kDayMs + 7, 7},
      {5, 5 + kDayMs - 1, kDayMs - 1},  // the longest time there is
      {10, 0, kDayMs - 10},             // a stamp just before `then` is almost a day later
  };
  for (const Case& c : cases) EXPECT_EQ(ElapsedMsFromTo(c.then, c.now), c.elapsed) << c.then << " " << c.now;
}

}  // namespace
}  // namespace velmora
