// The life-cycle owner itself, on its own thread, with requests of the
// test's making: a request whose bound passed before its turn never runs and
// leaves nothing behind in the owner, however its caller meets the drop; a
// request waits for the readers of the VMDB already inside, and refuses new
// ones while it waits and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "held_request.h"
#include "stepped_clock.h"
#include "supervisor/lifecycle_owner.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using testing_support::TraceCapture;

constexpr uint32_t kBoundMs = 10000;

class LifeCycleOwnerTest : public ::testing::Test {
 protected:
  // A download step's request: its work holds a copy of the frame, as the
  // workbench's does.
  LifeCycleWork Download() {
    auto frame = std::make_shared<const std::vector<uint8_t>>(1024, 0x5A);
    frames_.push_back(frame);
    LifeCycleWork work;
    work.kind = LifeCycleKind::kStart;
    work.what = "Download";
    work.bound_ms = kBoundMs;
    work.run = [frame, ran = ran_] {
      ran->fetch_add(1);
      return static_cast<uint16_t>(frame->empty() ? 1 : 0);
    };
    return work;
  }
  // The frames some request or its owner still holds.
  long FramesHeld() const {
    return std::count_if(frames_.begin(), frames_.end(), [](const auto& frame) { return !frame.expired(); });
  }

  SteppedClock clock_;
  const UseClock use_clock_{&clock_};
  const TraceCapture traces_;
  std::shared_ptr<std::atomic<int>> ran_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::weak_ptr<const std::vector<uint8_t>>> frames_;
};

// Three ways a caller meets a drop: its connection went before the turn came,
// it looks while the owner is still held (past its bound), or it looks only
// once the owner has passed it by.
TEST_F(LifeCycleOwnerTest, RequestsDroppedBeforeTheirTurnNeverRunAndLeaveNothingHeld) {
  constexpr int kRounds = 3;
  constexpr int kPerWay = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    HeldRequest held;
    ASSERT_TRUE(held.AwaitBegun());
    std::vector<std::unique_ptr<LifeCycleCall>> looks_early, looks_late;
    for (int i = 0; i < kPerWay; ++i) {
      { const LifeCycleCall gone(Download()); }
      looks_early.push_back(std::make_unique<LifeCycleCall>(Download()));
      looks_late.push_back(std::make_unique<LifeCycleCall>(Download()));
    }
    clock_.Advance(int64_t{kBoundMs + 1} * SteppedClock::kMs);
    for (const auto& call : looks_early) {
      uint16_t status = 0;
      EXPECT_TRUE(call->Answered(&status)) << "answered once its bound has passed";
      EXPECT_EQ(status, 1);
    }
    looks_early.clear();

    held.Release();
    ASSERT_EQ(held.Wait(), 0);
    ASSERT_EQ(PassTheOwner(), 0);
    for (const auto& call : looks_late) {
      uint16_t status = 0;
      EXPECT_TRUE(call->Answered(&status));
      EXPECT_EQ(status, 1);
    }
    looks_late.clear();

    EXPECT_EQ(ran_->load(), 0) << "a request ran after its bound had passed";
    EXPECT_EQ(FramesHeld(), 0) << "the owner keeps the work of dropped requests";
  }
  EXPECT_TRUE(TraceCapture::Has("Download given up after 10000 ms: " +
                                std::string(LifeCycleRefusalText(LifeCycleRefusal::kBusy))));
}

// A reader inside when a request comes finishes before the request runs;
// a reader that comes while it waits or runs is refused at once, with the
// reason of the request's kind.
TEST_F(LifeCycleOwnerTest, ARequestWaitsForTheReadersInsideAndRefusesNewOnes) {
  const struct {
    LifeCycleKind kind;
    LifeCycleRefusal refusal;
  } cases[] = {{LifeCycleKind::kTakeOver, LifeCycleRefusal::kBusy}, {LifeCycleKind::kEnd, LifeCycleRefusal::kStopping}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    enum : int { kComing, kInside, kRefused };
    std::atomic<int> reader_state{kComing};
    std::atomic<int> inside{0};
    std::atomic<int> inside_at_begin{-1};
    std::unique_ptr<HeldRequest> request;
    std::atomic<bool> posted{false};
    std::thread reader([&] {
      const LifeCycleReader gate;
      if (!gate.held()) {
        reader_state.store(kRefused);
        return;
      }
      inside.fetch_add(1);
      reader_state.store(kInside);
      // Inside until the request has come and had time to begin, had it not
      // waited for this reader.
      while (!posted.load()) std::this_thread::yield();
      for (int i = 0; i < 300 && request != nullptr && !request->Begun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inside.fetch_sub(1);
    });
    for (int i = 0; i < 10000 && reader_state.load() == kComing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reader_state.load() != kInside) {
      posted.store(true);  // lets it go should it come in after all
      reader.join();
      FAIL() << "the reader did not get in with nothing under way";
    }
    request = std::make_unique<HeldRequest>(c.kind, [&] { inside_at_begin.store(inside.load()); });
    posted.store(true);
    {
      const LifeCycleReader waiting;
      EXPECT_FALSE(waiting.held()) << "a reader while the request waits for its turn";
      EXPECT_EQ(waiting.refusal(), c.refusal);
    }
    EXPECT_TRUE(request->AwaitBegun());
    reader.join();
    EXPECT_EQ(inside_at_begin.load(), 0) << "the request ran with a reader inside";
    {
      const LifeCycleReader running;
      EXPECT_FALSE(running.held()) << "a reader while the request runs";
      EXPECT_EQ(running.refusal(), c.refusal);
    }
    request->Release();
    EXPECT_EQ(request->Wait(), 0);
    const LifeCycleReader after;
    EXPECT_TRUE(after.held()) << "the gate opens once the request has ended";
  }
}

}  // namespace
}  // namespace velmora
