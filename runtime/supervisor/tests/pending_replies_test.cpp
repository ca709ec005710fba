// The workbench requests the runtime main thread holds while the life-cycle
// owner runs them, on a workbench server record whose connections the test
// opens and drops as the server does: an answer goes to the connection that
// asked; one whose connection went is forgotten at once, and the connection
// that takes its slot next meets nothing of it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "held_request.h"
#include "stepped_clock.h"
#include "supervisor/pending_replies.h"
#include "workbench/workbench_services.h"

namespace velmora {
namespace {

class PendingRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = &Network();
    InstallNetworkServices(&services_);
    std::memset(server_.get(), 0, sizeof *server_);
  }
  void TearDown() override {
    replies_.Clear();
    InstallNetworkServices(saved_ == &AbsentNetwork() ? nullptr : saved_);
  }

  // A connection in `slot` whose whole request of `kind` has come.
  void Connect(int slot, uint8_t kind) {
    CommSlot& s = server_->slots[slot - 1];
    std::memset(&s, 0, sizeof s);
    s.number = static_cast<uint16_t>(slot);
    s.flags = kSlotInUse | kSlotTcp | kSlotRequestComplete;
    const uint8_t frame[] = {'J', '8', 0, 1, kind};
    std::memcpy(s.receive, frame, sizeof frame);
    s.received = sizeof frame;
  }
  // The connection went: the server frees its slot.
  void Drop(int slot) { std::memset(&server_->slots[slot - 1], 0, sizeof(CommSlot)); }
  const CommSlot& Slot(int slot) const { return server_->slots[slot - 1]; }

  // A start whose work holds `token` and answers its value.
  static LifeCycleWork Start(const std::shared_ptr<int>& token) {
    LifeCycleWork work;
    work.kind = LifeCycleKind::kStart;
    work.what = "Cold start";
    work.run = [token] { return static_cast<uint16_t>(*token); };
    return work;
  }

  SteppedClock clock_;  // stands still: no bound passes in this test
  const UseClock use_clock_{&clock_};
  WorkbenchServices services_;
  NetworkServices* saved_ = nullptr;
  std::unique_ptr<CommServer> server_ = std::make_unique<CommServer>();
  PendingReplies replies_;
};

TEST_F(PendingRepliesTest, AnAnswerGoesToItsOwnConnectionNeverToTheNextOneInTheSlotOfOneThatWent) {
  HeldRequest held;
  ASSERT_TRUE(held.AwaitBegun());
  Connect(2, kKindColdStart);
  Connect(3, kKindColdStart);
  auto stays = std::make_shared<int>(0);
  auto goes = std::make_shared<int>(0);
  const std::weak_ptr<int> gone_work = goes;
  replies_.Post(server_.get(), 2, Start(stays));
  replies_.Post(server_.get(), 3, Start(goes));
  goes.reset();
  replies_.Answer(server_.get());
  EXPECT_EQ(Slot(2).flags & kSlotReplyQueued, 0) << "no answer before the owner has run it";

  Drop(3);
  Connect(3, kKindExtended);  // a new connection's own request, not yet served
  replies_.Answer(server_.get());
  held.Release();
  ASSERT_EQ(held.Wait(), 0);
  ASSERT_EQ(PassTheOwner(), 0);
  replies_.Answer(server_.get());

  EXPECT_NE(Slot(2).flags & kSlotReplyQueued, 0) << "the connection that stayed has its answer";
  EXPECT_EQ(Slot(2).send[4], kKindColdStart);
  EXPECT_EQ(Slot(2).send[5] << 8 | Slot(2).send[6], 0);
  EXPECT_EQ(Slot(2).flags & kSlotRequestComplete, 0) << "and its request is released";
  EXPECT_EQ(Slot(3).flags & kSlotReplyQueued, 0) << "the new connection in the slot got the answer of the one that went";
  EXPECT_NE(Slot(3).flags & kSlotRequestComplete, 0) << "the new connection's request was released unanswered";
  EXPECT_TRUE(gone_work.expired()) << "the request of the connection that went is still kept";
}

}  // namespace
}  // namespace velmora
