// Refusal lines bounded against peers that retry in a loop.
#include <gtest/gtest.h>

#include <string>

#include "foundation/refusal_trace.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using testing_support::TraceCapture;
constexpr int64_t kQuiet = RefusalTrace::kQuietTimeMs;

TEST(RefusalTrace, ARetriedRefusalIsOneLineUntilTheQuietTimeThenTellsTheCount) {
  TraceCapture capture;
  RefusalTrace refusals;
  EXPECT_TRUE(refusals.trace("a", "A refused", 1000));
  for (int64_t t = 1000; t < 1000 + kQuiet; t += kQuiet / 10) EXPECT_FALSE(refusals.trace("a", "A refused", t));
  // Another refusal is not held up by the first one's quiet time.
  EXPECT_TRUE(refusals.trace("b", "B refused", 1001));
  EXPECT_TRUE(refusals.trace("a", "A refused", 1000 + kQuiet));
  EXPECT_FALSE(refusals.trace("a", "A refused", 1000 + kQuiet));
  EXPECT_EQ(TraceCapture::Take(), "A refused\nB refused\nA refused [10 more like it not traced]\n");

  // A clock set back does not open the gate.
  EXPECT_FALSE(refusals.trace("a", "A refused", 0));
  EXPECT_FALSE(refusals.trace("a", "A refused", kQuiet - 1));
  EXPECT_TRUE(refusals.trace("a", "A refused", kQuiet));
  EXPECT_EQ(TraceCapture::Take(), "A refused [3 more like it not traced]\n");
}

// A peer that varies what it is refused for gets no more lines than there are
// keys; what it sent beyond them is counted and told once the quiet time passed.
TEST(RefusalTrace, ManyDifferentRefusalsAreBoundedAndCounted) {
  TraceCapture capture;
  RefusalTrace refusals;
  int traced = 0;
  for (int i = 0; i < 100; ++i) traced += refusals.trace("user" + std::to_string(i), "refused", 5000 + i);
  EXPECT_EQ(traced, static_cast<int>(RefusalTrace::kMaxKeys));
  TraceCapture::Clear();
  EXPECT_TRUE(refusals.trace("late", "late refused", 5000 + kQuiet));
  EXPECT_EQ(TraceCapture::Take(),
            "late refused [" + std::to_string(100 - RefusalTrace::kMaxKeys) + " other refusals not traced]\n");
}

// A clock that went back (a tick that wrapped, a wall clock set back) with
// every entry taken: the entries wait one quiet time from the new time, not
// until the clock is where it was, and then make room for new refusals.
TEST(RefusalTrace, EntriesOfAClockThatWentBackMakeRoomAfterOneQuietTime) {
  TraceCapture capture;
  RefusalTrace refusals;
  constexpr int64_t kBeforeTheWrap = 0xFFFFFFFFll - 1000;
  for (size_t i = 0; i < RefusalTrace::kMaxKeys; ++i) {
    EXPECT_TRUE(refusals.trace("name" + std::to_string(i), "refused", kBeforeTheWrap));
  }
  TraceCapture::Clear();
  EXPECT_FALSE(refusals.trace("late", "late refused", 5));
  EXPECT_FALSE(refusals.trace("late", "late refused", 5 + kQuiet - 1));
  EXPECT_TRUE(refusals.trace("late", "late refused", 5 + kQuiet));
  EXPECT_EQ(TraceCapture::Take(), "late refused [2 other refusals not traced]\n");
}

}  // namespace
}  // namespace velmora
