#include "common/driver_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/driver_lock.h"

namespace velmora::vada {
namespace {

std::vector<std::string>& Received() {
  static std::vector<std::string> texts;
  return texts;
}

// As the runtime's sink is typed: the first argument is the finished text.
void Sink(const char* text, ...) { Received().push_back(text); }

class DriverTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    Received().clear();
    SetTracePrintFunction(&Sink);
  }
  void TearDown() override {
    SetTracePrintFunction(nullptr);
    SetTraceOutput(&TraceToStandardError);
  }
};

TEST_F(DriverTraceTest, TextsReachTheSinkFinishedAndUnchanged) {
  DriverTracePrintf("[KOV IO] ERROR: Slot %d There are no module cards.", 3);
  DriverTracePrintf("%s", "100% done\n");
  DriverTracePrintfAt(42, "card.cpp", "state %u", 257u);
  const std::vector<std::string> expected = {"[KOV IO] ERROR: Slot 3 There are no module cards.", "100% done\n",
                                             "card.cpp(42) : ", "state 257"};
  EXPECT_EQ(Received(), expected);
}

// What the layers below the driver trace through the engine's function
// reaches the runtime's sink too, and nothing once the sink is taken away.
TEST_F(DriverTraceTest, TheEnginesTracesOfTheLibraryGoToTheSameSink) {
  TracePrint("port %u: refused\n", 4840u);
  SetTracePrintFunction(nullptr);
  TracePrint("dropped\n");
  EXPECT_EQ(Received(), std::vector<std::string>{"port 4840: refused\n"});
}

TEST_F(DriverTraceTest, LongTextsAreCutToTheBuffer) {
  DriverTracePrintf("%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], std::string(4095, 'x'));
}

TEST_F(DriverTraceTest, WithoutASinkNothingIsSent) {
  SetTracePrintFunction(nullptr);
  EXPECT_EQ(DriverTraceSink(), nullptr);
  DriverTracePrintf("dropped");
  DriverTracePrintfAt(1, "f.cpp", "dropped");
  SetTracePrintFunction(&Sink);
  DriverTracePrintf("kept");
  EXPECT_EQ(Received(), std::vector<std::string>{"kept"});
}

TEST(DriverLockTest, TheHolderMayEnterAgainWhileOthersWait) {
  DriverLock lock;
  int inside = 0;
  lock.Lock();
  {
    DriverLockGuard again(lock);  // re-entered on the same thread
    inside = 1;
  }
  std::thread other([&] {
    DriverLockGuard guard(lock);
    inside = 2;
  });
  EXPECT_EQ(inside, 1);
  lock.Unlock();
  other.join();
  EXPECT_EQ(inside, 2);
}

}  // namespace
}  // namespace velmora::vada
