// Framing, request kinds, discovery and connection limits of the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/object_table.h"
#include "foundation/os_clock.h"
#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "held_port.h"
#include "trace_capture.h"
#include "workbench/download_request.h"
#include "workbench_client/workbench_client.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using wbclient::Bytes;

// Feeds bytes to a slot the way the receive step does: only what it asks for.
struct Collected {
  // Value-initialised, so a collected stream starts with nothing received and no flags but the two
  // Feed sets.
  CommSlot slot{};
  size_t consumed = 0;
};

// Stops at the first whole request or at the end of the stream, so consumed also counts bytes the
// collector dropped on the way. The rest of the stream is narrowed to 16 bits for each step: with
// exactly 65536 bytes left the step would be 0 and the loop would never end, so keep test streams
// shorter than that.
Collected Feed(const Bytes& stream) {
  Collected c;
  c.slot.flags = kSlotInUse | kSlotTcp;
  while (c.consumed < stream.size() && (c.slot.flags & kSlotRequestComplete) == 0) {
    const uint16_t take = std::min<uint16_t>(CommSlotWanted(&c.slot), static_cast<uint16_t>(stream.size() - c.consumed));
    std::memcpy(c.slot.receive + c.slot.received, stream.data() + c.consumed, take);
    // The collector judges the bytes counted in received, so the copy and the new count come
    // before the call. It may take bytes back out when it drops a header, which is why the write
    // position is read from the slot again in each round.
    c.slot.received = static_cast<uint16_t>(c.slot.received + take);
    c.consumed += take;
    CollectTcpBytes(&c.slot);
  }
  return c;
}

using testing_support::TraceCapture;

// An engine frame is 'J', '8', a big-endian 16-bit length, then that many bytes with the kind
// first. The largest row has 1 kind byte and 1023 data bytes, so length 1024 and 1028 bytes in
// all. With length 0 the same start reads as an MBAP header: transaction 'J8', protocol 0, length
// 2, hence 6 + 2 = 8 bytes.
TEST(FrameCollector, HeadersDecideWhatIsRead) {
  struct Case {
    const char* what;
    Bytes stream;
    bool complete;
    uint16_t received;  // when complete: the request's size
    size_t consumed;    // bytes taken from the stream
  };
  const Bytes mbap = wbclient::MbapFrame(9, 1, {3, 0, 0, 0, 2});
  Bytes mbap_proto1 = mbap;
  // Bytes 2 and 3 of an MBAP header are the protocol id, which is 0 for Modbus.
  mbap_proto1[3] = 1;
  Bytes mbap_300 = wbclient::MbapFrame(9, 1, {3});
  // Bytes 4 and 5 are the MBAP length: 0x012C is 300, above the 254 (unit id and a 253-byte PDU)
  // that Modbus TCP allows.
  mbap_300[4] = 0x01;
  mbap_300[5] = 0x2C;
  const Case cases[] = {
      {"engine frame", wbclient::AliveFrame(), true, 15, 15},
      {"length 1 is only the kind", {'J', '8', 0, 1, 5}, true, 5, 5},
      {"length 1024 is the largest", wbclient::Frame(3, Bytes(1023, 7)), true, 1028, 1028},
      {"J8 with length 0 is an MBAP header", {'J', '8', 0, 0, 0, 2, 1, 3}, true, 8, 8},
      {"modbus tcp frame", mbap, true, static_cast<uint16_t>(mbap.size()), mbap.size()},
      {"protocol id 1 loses 4 bytes", mbap_proto1, false, 0, mbap_proto1.size()},
      {"MBAP length 300 loses 6 bytes", mbap_300, false, 0, mbap_300.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Collected got = Feed(c.stream);
    EXPECT_EQ((got.slot.flags & kSlotRequestComplete) != 0, c.complete);
    // In the rows that never complete, the table's received value is only a filler; what must hold
    // there is that the stream was used up without a request.
    if (c.complete) {
      EXPECT_EQ(got.slot.received, c.received);
    }
    EXPECT_EQ(got.consumed, c.consumed);
  }
}

TEST(FrameCollector, OversizeEngineHeaderIsTracedAndTheNextHeaderRead) {
  const TraceCapture capture;
  Bytes stream{'J', '8', 0x04, 0x01};  // 1025
  const Bytes next = wbclient::AliveFrame();
  stream.insert(stream.end(), next.begin(), next.end());
  // The limit is 1024, so this header is one too long. The comparison at the end starts at
  // receive[0]: it shows that the dropped header leaves nothing in front of the next request.
  const Collected got = Feed(stream);
  EXPECT_NE(TraceCapture::All().find("Invalid frame size - endianness maybe incorrect"), std::string::npos);
  ASSERT_NE(got.slot.flags & kSlotRequestComplete, 0);
  EXPECT_EQ(std::memcmp(got.slot.receive, next.data(), next.size()), 0);
}

TEST(FrameCollector, BadHeadersAreTracedOncePerRequest) {
  const TraceCapture capture;
  Bytes stream;
  // Each header claims 0x7FFF = 32767 bytes, so 100 of them are dropped before the valid frame
  // completes, and together they may leave one trace line.
  for (int i = 0; i < 100; ++i) stream.insert(stream.end(), {'J', '8', 0x7F, 0xFF});
  const Bytes alive = wbclient::AliveFrame();
  stream.insert(stream.end(), alive.begin(), alive.end());
  Collected got = Feed(stream);
  ASSERT_NE(got.slot.flags & kSlotRequestComplete, 0);
  // The next request may be traced again.
  got.slot.flags &= static_cast<uint16_t>(~kSlotRequestComplete);
  // Feed would build a new slot and lose what this one remembers about tracing, so the second
  // round is written into the same slot by hand. One line from the 100 headers and one from this
  // header make the expected 2.
  got.slot.received = 0;
  got.slot.expected = 0;
  std::memcpy(got.slot.receive, "J8\x7F\xFF", 4);
  got.slot.received = 4;
  CollectTcpBytes(&got.slot);
  const std::string traced = TraceCapture::All();
  size_t count = 0;
  for (size_t at = traced.find("Invalid frame size"); at != std::string::npos;
       at = traced.find("Invalid frame size", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

// A server driven by hand on this thread, with connected clients.
class DrivenServer : public ::testing::Test {
 protected:
  // The last 0 in the configuration means no discovery socket. A failed assertion here skips the
  // test body, but TearDown still runs, so the server is also closed after a failed open.
  void SetUp() override {
    port_ = FreePort();
    CommServerOpen(server_.get(), CommServerConfig{port_, 0, nullptr, 0});
    ASSERT_TRUE(CommServerListening(server_.get()));
  }
  void TearDown() override { CommServerClose(server_.get()); }
  // The server makes progress only inside these calls, so a test must pump after a client sends
  // and again before it expects a reply. The sleep is real time and gives the loopback connection
  // a chance to deliver, even while a test holds the tick still.
  void Pump(int passes = 20) {
    for (int i = 0; i < passes; ++i) {
      CommServerPoll(server_.get());
      std::this_thread::sleep_for(1ms);
    }
  }
  // Pumping before returning lets the server accept this client before the next one connects.
  // Tests rely on that order: on an empty server the first Connect gets slot 1, the second slot 2.
  // The check is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<wbclient::TcpLink> Connect() {
    auto link = std::make_unique<wbclient::TcpLink>();
    EXPECT_TRUE(link->Connect(port_));
    Pump(5);
    return link;
  }
  uint16_t port_ = 0;
  std::unique_ptr<CommServer> server_ = std::make_unique<CommServer>();
};

TEST_F(DrivenServer, SlotsAreServedInOrderAndInsideAnswersRestartTheSearch) {
  auto one = Connect();
  auto two = Connect();
  two->Send(wbclient::StartFrame(6, false, false, "B"));
  one->Send(wbclient::AliveFrame());
  Pump();
  int slot = 0;
  // Slot numbers given out here are 1-based, while the slots array is 0-based: slot 2 is slots[1].
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), kKindColdStart) << "kind 21 on slot 1 is answered inside";
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), kKindColdStart) << "not released: still there";
  CommServerReleaseRequest(server_.get(), slot);
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), 0);
  // The alive reply was only queued by CommServerNextRequest; without these passes it would not be
  // sent and Receive would time out.
  Pump();
  EXPECT_EQ(one->Receive(1s).has_value(), true);
}

TEST_F(DrivenServer, AliveRequestStatusFollowsItsData) {
  auto link = Connect();
  const struct {
    Bytes frame;
    uint16_t status;
  } cases[] = {
      {wbclient::AliveFrame(0, 1), 0},
      {wbclient::Frame(21, {1, 1}), 1},
      {wbclient::Frame(21, {0}), 1},
      {wbclient::Frame(21, {}), 1},
  };
  // All cases share one connection, so each also shows that a refused alive request leaves the
  // connection usable for the next one.
  for (const auto& c : cases) {
    link->Send(c.frame);
    Pump();
    int slot = 0;
    EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), 0);
    Pump();
    const auto reply = link->Receive(1s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, 21);
    EXPECT_EQ(wbclient::StatusOf(*reply), c.status);
  }
}

TEST_F(DrivenServer, ModbusFrameNeverGetsAStatusReply) {
  auto link = Connect();
  link->Send(wbclient::MbapFrame(1, 1, {3, 0, 0, 0, 1}));
  Pump();
  int slot = 0;
  ASSERT_EQ(CommServerNextRequest(server_.get(), &slot), kKindModbusTcp);
  CommServerSendStatus(server_.get(), slot, 1);
  // A status reply is an engine frame, which a Modbus client could not parse, so the call must
  // leave nothing queued on this slot.
  EXPECT_EQ(server_->slots[slot - 1].flags & kSlotReplyQueued, 0);
  CommServerReleaseRequest(server_.get(), slot);
}

TEST_F(DrivenServer, EightConnectionsServedAndANinthClosed) {
  std::vector<std::unique_ptr<wbclient::TcpLink>> links;
  for (int i = 0; i < 8; ++i) links.push_back(Connect());
  // The kernel completes the handshake from the listen backlog, so Connect succeeds even for a
  // client the server then turns away. The refusal shows only as a close by the peer.
  auto ninth = Connect();
  EXPECT_TRUE(ninth->ClosedByPeer(1s));
  for (auto& link : links) link->Send(wbclient::AliveFrame());
  Pump(40);
  int slot = 0;
  // One call answers all eight alive requests, since the search goes on after each inside answer,
  // and returns 0 when no request is left for the caller.
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), 0);
  Pump(20);
  for (auto& link : links) {
    const auto reply = link->Receive(1s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wbclient::StatusOf(*reply), 0);
  }
}

TEST_F(DrivenServer, GarbageOnOneConnectionDoesNotStallTheOthers) {
  auto noisy = Connect();
  auto quiet = Connect();
  auto gone = Connect();
  Bytes garbage(5000);
  // Neighbouring bytes always differ by 131 modulo 256. Two zeros therefore never meet, which an
  // MBAP protocol id of 0 needs, and 'J' (74) is never followed by '8' (56, a step of 238). The
  // pattern holds no valid header of either kind and is the same in every run.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  noisy->Send(garbage);
  noisy->Send({'J', '8', 0x7F, 0xFF});             // oversize
  noisy->Send({'J', '8', 0x00, 0x10, 0x01, 0x02});  // truncated: never completes
  // Three bytes are not even a whole header; the slot must come free although no request was ever
  // started properly.
  gone->Send({'J', '8', 0x00});
  gone->Close();
  quiet->Send(wbclient::AliveFrame());
  Pump(40);
  int slot = 0;
  // Releasing is what lets this loop end: a request not released is returned again by the next
  // call.
  while (int kind = CommServerNextRequest(server_.get(), &slot)) {
    CommServerSendStatus(server_.get(), slot, 1);
    CommServerReleaseRequest(server_.get(), slot);
    (void)kind;
    Pump(2);
  }
  Pump(10);
  const auto reply = quiet->Receive(1s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(wbclient::StatusOf(*reply), 0);
  EXPECT_EQ(server_->slots[2].flags, 0) << "a closed peer frees its slot";
}

TEST_F(DrivenServer, KindZeroIsRefusedAndTheConnectionServesOn) {
  auto link = Connect();
  link->Send({'J', '8', 0, 1, 0});
  Pump();
  int slot = 0;
  // The return value 0 means that no request is waiting, so a request of kind 0 could not be told
  // apart by the caller. The server answers it with status 1 itself.
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), 0) << "answered inside";
  Pump();
  const auto refused = link->Receive(1s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, 0);
  EXPECT_EQ(wbclient::StatusOf(*refused), 1);
  link->Send(wbclient::StartFrame(6, false, false, "A"));
  Pump();
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), kKindColdStart) << "the slot receives again";
  CommServerReleaseRequest(server_.get(), slot);
}

TEST_F(DrivenServer, ConnectionsAreKeptAliveSoThatVanishedPeersAreFound) {
  auto link = Connect();
  ASSERT_NE(server_->slots[0].flags, 0);
  intptr_t fd = -1;
  // The options are read from the server's end of the connection, so the slot's socket handle is
  // first turned into its file descriptor.
  ASSERT_TRUE(ObjectGet(server_->slots[0].socket, ObjectKind::Socket, nullptr, &fd));
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
  EXPECT_EQ(value, 1);
  // On Linux this is in seconds. Without a value of its own the connection would use the system's
  // idle time, by default two hours.
  ASSERT_EQ(getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
  EXPECT_EQ(value, static_cast<int>(kKeepAliveIdleS));
}

TEST_F(DrivenServer, ARequestNotWholeInTimeIsDroppedWithItsConnection) {
  ClockFreezeTick(1000);
  auto slow = Connect();
  auto garbage = Connect();
  auto idle = Connect();
  slow->Send({'J', '8', 0, 10, 1, 0});  // 6 of 14 bytes
  garbage->Send({1, 2, 3, 4});          // a header that is dropped
  Pump();
  // One millisecond short of the limit both connections must still be open; the single step
  // further down reaches the limit exactly and closes both. The limit itself therefore already
  // counts as too late.
  ClockStepTick(kRequestCompleteMs - 1);
  garbage->Send({5, 6, 7, 8});  // more garbage does not restart the clock
  Pump();
  EXPECT_NE(server_->slots[0].flags, 0);
  EXPECT_NE(server_->slots[1].flags, 0);
  ClockStepTick(1);
  Pump();
  ClockReleaseAll();
  EXPECT_EQ(server_->slots[0].flags, 0);
  EXPECT_EQ(server_->slots[1].flags, 0);
  EXPECT_TRUE(slow->ClosedByPeer(1s));
  EXPECT_TRUE(garbage->ClosedByPeer(1s));
  EXPECT_NE(server_->slots[2].flags, 0) << "a connection between requests is not timed";
  idle->Send(wbclient::AliveFrame());
  Pump();
  int slot = 0;
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), 0);
  Pump();
  const auto reply = idle->Receive(1s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(wbclient::StatusOf(*reply), 0);
}

// The tick stays where a test puts it until the test ends, however it ends.
struct FrozenTick {
  explicit FrozenTick(uint32_t at) { ClockFreezeTick(at); }
  ~FrozenTick() { ClockReleaseAll(); }
};

// Answered inside the server: an alive request gets its status reply.
bool AliveAnswered(wbclient::TcpLink& link, const std::function<void()>& pump, CommServer* server) {
  link.Send(wbclient::AliveFrame());
  // The first pump brings the request in, CommServerNextRequest queues the reply, the second pump
  // sends it. The 0 expected between them means no other slot may hold a finished request for the
  // caller at that time.
  pump();
  int slot = 0;
  EXPECT_EQ(CommServerNextRequest(server, &slot), 0);
  pump();
  const auto reply = link.Receive(1s);
  return reply.has_value() && wbclient::StatusOf(*reply) == 0;
}

TEST_F(DrivenServer, EightSilentConnectionsGiveWayToANinthOnceIdleLongEnough) {
  const FrozenTick tick(1000);
  std::vector<std::unique_ptr<wbclient::TcpLink>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(Connect());
  // All eight were accepted at tick 1000 and sent nothing, so their idle time runs from there and
  // is now one short of the limit.
  ClockStepTick(kIdleSlotMs - 1);
  auto early = Connect();
  EXPECT_TRUE(early->ClosedByPeer(1s)) << "no connection has been idle long enough yet";
  ClockStepTick(1);
  auto ninth = Connect();
  EXPECT_TRUE(AliveAnswered(*ninth, [&] { Pump(); }, server_.get()));
  EXPECT_TRUE(silent[0]->ClosedByPeer(1s)) << "all idle alike: the first slot's connection gives way";
  // The ninth took over the place that was freed, so all slots are in use again.
  for (const CommSlot& slot : server_->slots) EXPECT_NE(slot.flags, 0);
}

// A connection in the middle of a request keeps its slot, however long ago
// it was accepted; an idle one gives way. Only the longest idle does.
TEST_F(DrivenServer, ARequestInProgressKeepsItsSlotAndTheLongestIdleGivesWay) {
  const FrozenTick tick(1000);
  // With L for kIdleSlotMs: slot 1 is accepted at 1000 and slots 2 to 8 at 1500; at 2000 slot 1
  // starts a request and slots 3 to 8 exchange an alive. At 1500 + L slot 2 has been idle for L
  // and slots 3 to 8 for L - 500, so only slot 2 can give way.
  auto live = Connect();  // slot 1, the oldest
  ClockStepTick(500);
  std::vector<std::unique_ptr<wbclient::TcpLink>> others;
  for (int i = 0; i < 7; ++i) others.push_back(Connect());  // slots 2-8
  ClockStepTick(500);
  live->Send({'J', '8', 0, 10, 1, 0});  // 6 of 14 bytes
  // Starts at 1 to leave others[0], on slot 2, silent. The unfinished request on slot 1 is not
  // handed out, so the alive helper still sees 0.
  for (size_t i = 1; i < others.size(); ++i) EXPECT_TRUE(AliveAnswered(*others[i], [&] { Pump(); }, server_.get()));
  Pump();
  ClockStepTick(kIdleSlotMs - 500);  // slot 2 silent for the limit; the rest moved bytes 500 ms later

  auto ninth = Connect();
  EXPECT_TRUE(AliveAnswered(*ninth, [&] { Pump(); }, server_.get()));
  EXPECT_TRUE(others[0]->ClosedByPeer(1s)) << "slot 2 was idle the longest";
  // Slot 2 now belongs to the ninth client, which has just been active, and the others are still
  // 500 ms short.
  auto tenth = Connect();
  EXPECT_TRUE(tenth->ClosedByPeer(1s)) << "no other connection has been idle long enough";

  // 6 + 8 = 14 bytes complete the frame. L - 500 ms have passed since its first bytes, so this
  // test needs kIdleSlotMs - 500 to be below kRequestCompleteMs; keep that in mind when changing
  // either constant.
  live->Send({0, 0, 0, 0, 0, 0, 0, 0});  // the rest of its request, in time
  Pump();
  int slot = 0;
  EXPECT_EQ(CommServerNextRequest(server_.get(), &slot), kKindExtended);
  EXPECT_EQ(slot, 1);
  CommServerReleaseRequest(server_.get(), slot);
}

TEST_F(DrivenServer, DecodersReadOnlyTheirKinds) {
  auto link = Connect();
  // The name has 300 characters and no terminator within its field, so a decoder that looked for
  // the end of the string would run on into the data.
  Bytes no_nul = wbclient::DownloadFrame(3, 1, std::string(300, 'n'), {0xAA, 0xBB});
  link->Send(no_nul);
  Pump();
  int slot = 0;
  ASSERT_EQ(CommServerNextRequest(server_.get(), &slot), kKindDownloadData);
  DownloadRequest download{};
  StartRequest start{};
  EXPECT_EQ(ParseStartRequest(server_.get(), slot, &start), 0);
  ASSERT_EQ(ParseDownloadRequest(server_.get(), slot, &download), 1);
  EXPECT_EQ(download.block_type, 1);
  EXPECT_EQ(download.length, 2u);
  EXPECT_EQ(reinterpret_cast<const char*>(download.data) - download.name, 256) << "data 256 bytes after the name";
  // 266 is the 256-byte name field and the 10 bytes in front of it; data_size is what the frame
  // holds after that.
  EXPECT_EQ(download.data_size, no_nul.size() - 266);
  // Valid slots are 1 to 8, so 0 and 9 are the first numbers outside at each end.
  EXPECT_EQ(ParseDownloadRequest(server_.get(), 0, &download), 0);
  EXPECT_EQ(ParseDownloadRequest(server_.get(), 9, &download), 0);
  CommServerReleaseRequest(server_.get(), slot);

  // Two mode bytes, then the name with its terminator. The 7 shows that a mode byte other than 1
  // also reads as true.
  link->Send(wbclient::Frame(kKindWarmStart, {7, 0, 'W', 0}));
  Pump();
  ASSERT_EQ(CommServerNextRequest(server_.get(), &slot), kKindWarmStart);
  EXPECT_EQ(ParseDownloadRequest(server_.get(), slot, &download), 0);
  ASSERT_EQ(ParseStartRequest(server_.get(), slot, &start), 1);
  EXPECT_TRUE(start.start_mode);
  EXPECT_FALSE(start.paused);
  EXPECT_STREQ(start.name, "W");
  CommServerReleaseRequest(server_.get(), slot);

  link->Send(wbclient::Frame(kKindStop, {}));  // no mode bytes: refused, not read past
  Pump();
  ASSERT_EQ(CommServerNextRequest(server_.get(), &slot), kKindStop);
  EXPECT_EQ(ParseStartRequest(server_.get(), slot, &start), 0);
  CommServerReleaseRequest(server_.get(), slot);
}

TEST(Discovery, AnswersExactlyDisc) {
  const uint16_t port = FreePort();
  // TCP and UDP have separate port spaces, so a free discovery port has to be looked for with a
  // datagram socket.
  const uint16_t discovery = wbclient::FreePort(SOCK_DGRAM);
  FakeRuntime runtime(port, nullptr, discovery);
  EXPECT_EQ(wbclient::Discover(discovery, "disc"), "disc:" + std::to_string(port) + ",9000,J8");
  // Only waiting can show that no answer comes, so each of these two checks costs its full 300 ms;
  // the shorter limit keeps the test quick.
  EXPECT_FALSE(wbclient::Discover(discovery, "disco", 300ms).has_value());
  EXPECT_FALSE(wbclient::Discover(discovery, "DISC", 300ms).has_value());
}

TEST(Discovery, APortThatCannotBeBoundIsTracedAndTheServerWorksOn) {
  auto held = std::make_unique<testing_support::HeldPort>(SOCK_DGRAM);
  const uint16_t discovery = held->number();

  const TraceCapture capture;
  auto server = std::make_unique<CommServer>();
  CommServerOpen(server.get(), CommServerConfig{FreePort(), 0, nullptr, discovery});
  // The port is held until the open has failed; from here on it is free again.
  held.reset();
  EXPECT_NE(TraceCapture::All().find("Cannot open discovery port " + std::to_string(discovery) +
                                     ": Address already in use\n"),
            std::string::npos)
      << TraceCapture::All();
  EXPECT_EQ(server->discovery_socket, kNoSocket);
  EXPECT_EQ(CommServerDiscoveryPort(server.get()), 0);
  EXPECT_TRUE(CommServerListening(server.get()));
  // The listen failure text covers the TCP port only; a failed discovery port shows in the trace
  // and in the port number 0.
  EXPECT_STREQ(CommServerListenFailure(server.get()), "");
  CommServerClose(server.get());

  // Port 0 is no discovery: no socket at all. A port given is the one told.
  CommServerOpen(server.get(), CommServerConfig{FreePort(), 0, nullptr, 0});
  EXPECT_EQ(server->discovery_socket, kNoSocket);
  EXPECT_EQ(CommServerDiscoveryPort(server.get()), 0);
  CommServerClose(server.get());
  const uint16_t free_discovery = wbclient::FreePort(SOCK_DGRAM);
  CommServerOpen(server.get(), CommServerConfig{FreePort(), 0, nullptr, free_discovery});
  EXPECT_EQ(CommServerDiscoveryPort(server.get()), free_discovery);
  CommServerClose(server.get());
}

TEST(Listening, APortThatCannotBeListenedOnKeepsTheReason) {
  Socket holder = kNoSocket;
  const uint16_t port = FreePort();
  // Taking the port first forces the server's own listen to fail in a known way.
  ASSERT_EQ(TcpListen(port, 1, &holder), 0);
  auto server = std::make_unique<CommServer>();
  CommServerOpen(server.get(), CommServerConfig{port, 0, nullptr, 0});
  EXPECT_FALSE(CommServerListening(server.get()));
  EXPECT_STREQ(CommServerListenFailure(server.get()), "Address already in use");
  CommServerClose(server.get());
  SocketClose(holder);
  // To the system, port 0 would mean any free port; the server refuses it instead, with a reason
  // of its own that replaces the earlier one.
  CommServerOpen(server.get(), CommServerConfig{0, 0, nullptr, 0});
  EXPECT_STREQ(CommServerListenFailure(server.get()), "no port given");
  CommServerClose(server.get());
}

}  // namespace
}  // namespace velmora::testing
