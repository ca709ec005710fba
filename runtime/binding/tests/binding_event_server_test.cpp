// The consumer against this build's own event server, each on a clock the
// test drives: a consumer that lost its connection while streaming peers that
// never read took every other place gets back in and takes values again.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "binding_fixture.h"
#include "events/tests/event_fixture.h"

namespace velmora {
namespace {

constexpr uint16_t kValueKey = 7;
// What the consumer's request asks for: system events, values, status bits.
constexpr uint16_t kConsumerMask = 0x45;

class BindingAgainstEventServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.opened());
    tools::BindingSectionWriter binding;
    // DINT 2 shows the status, DINT 1 takes the value of key 7.
    binding.Producer("127.0.0.1", server_.port()).Bind(kTypeDint, 2, 2).Bind(kTypeDint, 1, 1, kValueKey);
    consumer_ = std::make_unique<Consumer>(binding);
    ASSERT_TRUE(consumer_->ok());
    OpenBindingConnections(consumer_->vmdb());
  }

  int32_t Value() const { return consumer_->Get<int32_t>(kTypeDint, 1); }
  int32_t Status() const { return consumer_->Get<int32_t>(kTypeDint, 2); }
  uint16_t State() const { return consumer_->connection(0).state; }
  // Closed, with the time to the next attempt running.
  bool Retrying() const { return State() == kBindingIdle && consumer_->connection(0).timer == consumer_now_; }
  void Cycle() { BindingCycle(consumer_->vmdb(), consumer_now_); }
  // Server and consumer take turns until `done` holds (at most 5 s).
  bool TurnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      server_.Poll(server_now_);
      Cycle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Produce(int32_t value) {
    const Bytes data = ValueData(kValueKey, kTypeDint, 1, BigEndian(value));
    PostEvent(server_.get(), kEventValue, kCodePublicValue, static_cast<uint32_t>(data.size()), data.data());
  }

  DrivenServer server_;
  std::unique_ptr<Consumer> consumer_;
  uint32_t server_now_ = 0;
  uint32_t consumer_now_ = 1000;
};

TEST_F(BindingAgainstEventServer, AConsumerThatLostItsConnectionGetsBackInPastStreamingPeersThatNeverRead) {
  ASSERT_TRUE(TurnUntil([&] { return EventClientMask(server_.get(), 0) == kConsumerMask; }));
  Produce(41);
  ASSERT_TRUE(TurnUntil([&] { return Value() == 41; }));
  EXPECT_EQ(Status(), kBindingStatusOk);

  // Seven peers ask for streaming at tick 100 and never read.
  server_now_ = 100;
  std::vector<evclient::Link> quiet(8);
  for (int k = 1; k < 8; ++k) ASSERT_TRUE(server_.ConnectStreaming(quiet[k], k, server_now_)) << k;

  // The consumer misses its turns: the server times it out, and an eighth
  // such peer takes its place.
  server_.Poll(2001);
  server_.Poll(5002);
  server_now_ = 5002;
  ASSERT_TRUE(server_.ConnectStreaming(quiet[0], 0, server_now_));
  ASSERT_TRUE(TurnUntil([&] { return Retrying(); }));
  EXPECT_EQ(Status(), kBindingStatusIdle);

  // Its next attempt comes while the peers have been silent for 4902 ms:
  // turned away, the value frozen.
  consumer_now_ += kBindingTimeoutMs + 1;
  Cycle();
  ASSERT_NE(State(), kBindingIdle);
  ASSERT_TRUE(TurnUntil([&] { return Retrying(); }));
  Produce(42);
  EXPECT_EQ(Value(), 41);

  // The one after comes when they have been silent for 5000 ms: the peer of
  // record 1 gives way, and values flow again.
  server_now_ = 5100;
  consumer_now_ += kBindingTimeoutMs + 1;
  ASSERT_TRUE(TurnUntil([&] { return EventClientMask(server_.get(), 1) == kConsumerMask; }));
  EXPECT_TRUE(quiet[1].ClosedByPeer());
  Produce(43);
  ASSERT_TRUE(TurnUntil([&] { return Value() == 43; }));
  EXPECT_EQ(Status(), kBindingStatusOk);
  EXPECT_EQ(CountEventClients(server_.get()), 8);
}

}  // namespace
}  // namespace velmora
