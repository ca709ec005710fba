// The connections over loopback TCP against a producer the test drives, with
// the cycle's clock driven by the test: frames answered with the request,
// values taken, refused and silent producers, pending connections, frames
// too long or of another tag, names looked up once, and the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include "binding_fixture.h"
#include "missing_tool.h"

namespace velmora {
namespace {

using tools::BindingSectionWriter;

// The cycle takes its time as an argument, so the tests pass a limit by adding to this value
// instead of waiting.
constexpr uint32_t kStart = 1000;

// One producer on `port` of `host`: DINT 2 shows the status, UDINT 6 the
// error bits, DINT 1 takes key 7.
BindingSectionWriter OneProducer(uint16_t port, const std::string& host = "127.0.0.1") {
  BindingSectionWriter binding;
  binding.Producer(host, port).Bind(kTypeDint, 2, 2).Bind(kTypeUdint, 3, 6).Bind(kTypeDint, 1, 1, 7);
  return binding;
}

// Runs one consumer against a FakeProducer on the same thread. Open builds the consumer and starts
// its connections, Connect brings the first one to receiving, and Exchange sends a frame and waits
// for the answer. Nothing moves on the consumer's side unless a test runs a cycle.
class BindingConnectionTest : public ::testing::Test {
 protected:
  void Open(const BindingSectionWriter& binding) {
    // Destroys the old consumer before the new one is built; the assignment alone would have both
    // alive during the construction.
    consumer_.reset();
    consumer_ = std::make_unique<Consumer>(binding);
    // A failed ASSERT leaves only this helper, not the test that called it, so the connections are
    // then not opened.
    ASSERT_TRUE(consumer_->ok());
    OpenBindingConnections(vmdb());
  }
  Vmdb* vmdb() const { return consumer_->vmdb(); }
  BindingConnection& connection() const { return consumer_->connection(0); }
  int32_t Status() const { return consumer_->Get<int32_t>(kTypeDint, 2); }
  uint32_t ErrorBits() const { return consumer_->Get<uint32_t>(kTypeUdint, 6); }
  bool Cycle(uint32_t now, const std::function<bool()>& done) { return CycleUntil(vmdb(), now, done); }
  bool InState(uint16_t state) const { return connection().state == state; }

  // Accepted and established, at `now`.
  void Connect(FakeProducer& producer, uint32_t now = kStart) {
    // The accept comes first because the consumer can only reach the receiving state once its TCP
    // connection is established.
    ASSERT_TRUE(producer.Accept(5000));
    ASSERT_TRUE(Cycle(now, [&] { return InState(kBindingReceiving); }));
  }
  // The producer's frame goes out; true once the consumer's answer is in.
  bool Exchange(FakeProducer& producer, const Bytes& frame, uint32_t now = kStart) {
    if (!producer.Send(frame)) return false;
    Bytes answer;
    // The result of the wait is not needed: if the answer never arrives, the bytes gathered so far
    // differ from the request and the comparison fails. Bytes beyond one request make it fail as
    // well.
    Cycle(now, [&] {
      const Bytes got = producer.Receive(0);
      answer.insert(answer.end(), got.begin(), got.end());
      return answer.size() >= BindingRequest().size();
    });
    return answer == BindingRequest();
  }

  std::unique_ptr<Consumer> consumer_;
};

TEST_F(BindingConnectionTest, AnswersEveryFrameAndTakesTheValues) {
  FakeProducer producer;
  Open(OneProducer(producer.port()));
  Connect(producer);
  EXPECT_EQ(Status(), kBindingStatusNoValues);
  // Error bit 0 is set from the start, since an established connection alone has brought no values
  // yet.
  EXPECT_EQ(ErrorBits(), 1u);

  // A hello is answered like any other frame but carries no values, so the status does not move.
  EXPECT_TRUE(Exchange(producer, FrameBytes({Hello()})));
  EXPECT_EQ(Status(), kBindingStatusNoValues);
  EXPECT_TRUE(Exchange(producer, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{9}))})));
  EXPECT_EQ(consumer_->Get<int32_t>(kTypeDint, 1), 9);
  EXPECT_EQ(Status(), kBindingStatusOk);
  EXPECT_EQ(ErrorBits(), 0u);

  // A frame in pieces is put together; nothing is taken before its end.
  const Bytes frame = FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{10}))});
  // Three bytes end inside the four-byte header, before the frame's length is complete. The next
  // piece, up to byte 9, completes the header, so total is known while the value must still be the
  // old 9.
  ASSERT_TRUE(producer.Send(Bytes(frame.begin(), frame.begin() + 3)));
  ASSERT_TRUE(Cycle(kStart, [&] { return connection().received == 3; }));
  ASSERT_TRUE(producer.Send(Bytes(frame.begin() + 3, frame.begin() + 9)));
  ASSERT_TRUE(Cycle(kStart, [&] { return connection().received == 9; }));
  EXPECT_EQ(connection().total, frame.size());
  EXPECT_EQ(consumer_->Get<int32_t>(kTypeDint, 1), 9);
  EXPECT_TRUE(Exchange(producer, Bytes(frame.begin() + 9, frame.end())));
  EXPECT_EQ(consumer_->Get<int32_t>(kTypeDint, 1), 10);

  // The largest frame the buffer holds: 1020 bytes after the header.
  const WireItem filler{8, 1, 0, 0, Bytes(255, 'x')};
  const WireItem last{8, 1, 0, 0, Bytes(184, 'y')};
  const Bytes largest = FrameBytes({filler, filler, filler, last, Value(7, kTypeDint, BigEndian(int32_t{11}))});
  // Adds up as 6 bytes of frame start, three fillers of 12 + 255, one of 12 + 184 and the DINT
  // item of 12 + 9: 6 + 801 + 196 + 21 = 1024. The bound value stands last, so it is taken only if
  // the walk gets through all the fillers.
  ASSERT_EQ(largest.size(), 1024u);
  EXPECT_TRUE(Exchange(producer, largest));
  EXPECT_EQ(consumer_->Get<int32_t>(kTypeDint, 1), 11);

  // The producer's application stops.
  EXPECT_TRUE(Exchange(producer, FrameBytes({ProductionEnded()})));
  EXPECT_EQ(Status(), kBindingStatusNoValues);
  EXPECT_EQ(ErrorBits(), 1u);
  // Answered and acknowledged all the same: a frame of another version.
  EXPECT_TRUE(Exchange(producer, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{12}))}, 17)));
  // The 12 in the frame of the other version is not taken; the variable keeps the 11 from the
  // largest frame.
  EXPECT_EQ(consumer_->Get<int32_t>(kTypeDint, 1), 11);
}

TEST_F(BindingConnectionTest, ARefusedProducerIsTriedAgainALittleOver3000MsLater) {
  uint16_t port = 0;
  {
    // Opened only to learn a free port; once it is destroyed nobody listens there and the
    // connection is refused.
    FakeProducer gone;
    port = gone.port();
  }
  Open(OneProducer(port));
  // The timer holds the time of the cycle that noticed the refusal, and the pause before the next
  // attempt counts from there.
  ASSERT_TRUE(Cycle(kStart, [&] { return InState(kBindingIdle) && connection().timer == kStart; }));
  EXPECT_EQ(Status(), kBindingStatusIdle);
  EXPECT_EQ(ErrorBits(), 1u);

  FakeProducer back(4, port);
  ASSERT_NE(back.port(), 0) << "the port was taken meanwhile";
  // Exactly 3000 ms is not enough: the comparison is strict, so the new attempt starts at 3001.
  BindingCycle(vmdb(), kStart + 3000);
  EXPECT_FALSE(back.Accept(200));
  EXPECT_EQ(connection().socket, kNoSocket);
  BindingCycle(vmdb(), kStart + 3001);
  EXPECT_TRUE(back.Accept(5000));
  ASSERT_TRUE(Cycle(kStart + 3001, [&] { return InState(kBindingReceiving); }));
  EXPECT_EQ(Status(), kBindingStatusNoValues);
}

TEST_F(BindingConnectionTest, ASilentProducerShowsStatus3ForOneCycleThenTheConnectionIsMadeAgain) {
  FakeProducer producer;
  Open(OneProducer(producer.port()));
  Connect(producer);
  ASSERT_EQ(connection().timer, kStart);
  BindingCycle(vmdb(), kStart + 3000);
  EXPECT_EQ(Status(), kBindingStatusNoValues);
  // At 3001 ms the silence exceeds the limit. The error status stays for this one cycle, so that
  // the application can see it before the connection is made again.
  BindingCycle(vmdb(), kStart + 3001);
  EXPECT_EQ(Status(), kBindingStatusError);
  EXPECT_EQ(ErrorBits(), 1u);
  BindingCycle(vmdb(), kStart + 3002);
  EXPECT_NE(Status(), kBindingStatusError);
  EXPECT_TRUE(producer.PeerClosed(5000));
  // No cycle runs between the one at 3002 and this accept, so the new connection was already under
  // way by then, without the 3000 ms pause that follows a refusal.
  EXPECT_TRUE(producer.Accept(5000));
  ASSERT_TRUE(Cycle(kStart + 3002, [&] { return InState(kBindingReceiving); }));

  // After each frame the 3000 ms count again from the next cycle.
  EXPECT_TRUE(Exchange(producer, FrameBytes({Hello()}), kStart + 5000));
  // Exchange may return before the timer is set anew, so one more cycle at the same time restarts
  // it. The limit then lies at 5000 + 3000 = 8000, and 8001 is the first time past it.
  BindingCycle(vmdb(), kStart + 5000);
  ASSERT_EQ(connection().timer, kStart + 5000);
  BindingCycle(vmdb(), kStart + 8000);
  EXPECT_EQ(Status(), kBindingStatusNoValues);
  BindingCycle(vmdb(), kStart + 8001);
  EXPECT_EQ(Status(), kBindingStatusError);
}

TEST_F(BindingConnectionTest, AFrameTooLongForTheBufferOrOfAnotherTagClosesTheConnection) {
  struct Case {
    const char* what;
    Bytes header;
  } cases[] = {
      {"1021 bytes after the header", {'J', '8', 0x03, 0xFD}},
      {"65535 bytes after the header", {'J', '8', 0xFF, 0xFF}},
      {"another tag", {'X', '8', 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProducer producer;
    Open(OneProducer(producer.port()));
    Connect(producer);
    // Only the header is sent, so the consumer must decide from these four bytes and not wait for
    // a body. 0x03FD is 1021, which with the header makes 1025, one byte more than the buffer
    // holds.
    ASSERT_TRUE(producer.Send(c.header));
    EXPECT_TRUE(Cycle(kStart, [&] { return InState(kBindingIdle); }));
    EXPECT_EQ(connection().socket, kNoSocket);
    EXPECT_EQ(Status(), kBindingStatusIdle);
    EXPECT_TRUE(producer.PeerClosed(5000));
  }
}

TEST_F(BindingConnectionTest, APendingConnectionIsGivenUpAfter3000Ms) {
  // A listener whose queue is full drops the consumer's SYN: its connection
  // stays pending.
  FakeProducer producer(0);
  int fillers[2];
  for (int& fd : fillers) {
    // Non-blocking, because a connect to a full queue would otherwise hold up the test.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(producer.port());
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Gives the system time to put the fillers into the queue before the consumer's own attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Open(OneProducer(producer.port()));
  if (!InState(kBindingConnecting)) {
    // The skip leaves the test at once, so the fillers are closed here first.
    for (int fd : fillers) close(fd);
    SKIP_WHERE_THE_SYSTEM_CANNOT_SHOW_IT() << "the system completed the connection at once";
  }
  // Opening takes no time argument, so this first cycle gives the wait its starting point; 3000 ms
  // later the attempt is still pending, and at 3001 it is given up.
  BindingCycle(vmdb(), kStart);
  BindingCycle(vmdb(), kStart + 3000);
  EXPECT_TRUE(InState(kBindingConnecting));
  EXPECT_EQ(Status(), kBindingStatusConnecting);
  BindingCycle(vmdb(), kStart + 3001);
  EXPECT_TRUE(InState(kBindingIdle));
  EXPECT_EQ(connection().socket, kNoSocket);
  EXPECT_EQ(Status(), kBindingStatusIdle);
  for (int fd : fillers) close(fd);
}

TEST_F(BindingConnectionTest, NamesAreLookedUpWhenTheConnectionsOpen) {
  FakeProducer producer;
  {
    TraceCapture trace;
    Open(OneProducer(producer.port(), "localhost"));
    EXPECT_EQ(trace.All(), "");
  }
  // Checked before any cycle has run: the look-up belongs to opening, and its result is kept in
  // the connection in network byte order.
  EXPECT_NE(connection().flags & kBindingHostResolved, 0);
  EXPECT_EQ(connection().host_address, htonl(INADDR_LOOPBACK));
  Connect(producer);

  TraceCapture trace;
  Open(OneProducer(producer.port(), ""));
  EXPECT_NE(trace.All().find("Cannot resolve producer host \"\""), std::string::npos);
  EXPECT_EQ(connection().socket, kNoSocket);
  BindingCycle(vmdb(), kStart);
  // Even after the 3000 ms pause no socket is opened, since a failed look-up leaves the connection
  // without an address to try.
  BindingCycle(vmdb(), kStart + 3001);
  EXPECT_EQ(connection().socket, kNoSocket);
  EXPECT_EQ(Status(), kBindingStatusIdle);
}

TEST_F(BindingConnectionTest, StopClosesTheConnectionAndLeavesTheStatusVariables) {
  FakeProducer producer;
  Open(OneProducer(producer.port()));
  Connect(producer);
  EXPECT_TRUE(Exchange(producer, FrameBytes({Value(7, kTypeDint, BigEndian(int32_t{9}))})));
  ASSERT_EQ(Status(), kBindingStatusOk);
  CloseBindingConnections(vmdb());
  EXPECT_EQ(connection().socket, kNoSocket);
  EXPECT_TRUE(InState(kBindingIdle));
  // Stopping sets the connection idle but does not write the status variable, which keeps its last
  // value, unlike a refused connection, where it changes to idle.
  EXPECT_EQ(Status(), kBindingStatusOk);
  EXPECT_TRUE(producer.PeerClosed(5000));
}

}  // namespace
}  // namespace velmora
