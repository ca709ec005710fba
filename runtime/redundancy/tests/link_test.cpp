// The redundancy links' building blocks: the alive frame's CRC, the partner
// address rule, the non-blocking link sockets on loopback and the alive part
// of the follower's two links.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address_not_owned.h"
#include "foundation/trace_print.h"
#include "redundancy/alive_frame.h"
#include "redundancy/alive_tcp.h"
#include "redundancy/link_socket.h"
#include "redundancy/pass_thread.h"
#include "redundancy/redundancy_crc.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/tests/layer_fixture.h"
#include "redundancy/tests/trace_collector.h"

namespace velmora {
namespace {

using namespace redundancy_testing;

std::string Text(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  return inet_ntoa(a);
}

TEST(RedundancyCrc, CheckValues) {
  EXPECT_EQ(Crc32("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("\x00", 1), 0u) << "start value 0 and no final XOR";
}

TEST(RedundancyCrc, AliveFrameCarriesTheLansAndItsCrcLowByteFirst) {
  const uint32_t lan1[2] = {Address("192.168.1.10"), Address("255.255.255.0")};
  const uint32_t lan2[2] = {Address("10.0.0.10"), Address("255.0.0.0")};
  AliveFrame frame = MakeAliveFrame(lan1, lan2);
  EXPECT_EQ(std::vector<uint8_t>(frame.bytes, frame.bytes + 4), (std::vector<uint8_t>{192, 168, 1, 10}));
  const uint32_t crc = Crc32(frame.bytes, 16);
  EXPECT_EQ(frame.bytes[16], crc & 0xFF);
  EXPECT_EQ(frame.bytes[19], crc >> 24);
  EXPECT_TRUE(AliveFrameCrcMatches(frame));
  uint32_t back1[2], back2[2];
  AliveFrameLans(frame, back1, back2);
  EXPECT_EQ(back1[0], lan1[0]);
  EXPECT_EQ(back2[1], lan2[1]);
  frame.bytes[5] ^= 1;
  EXPECT_FALSE(AliveFrameCrcMatches(frame));
}

TEST(LinkSocket, NextAddressRaisesTheLastOctetWithoutCarry) {
  const struct {
    const char* address;
    const char* next;
  } cases[] = {{"192.168.1.10", "192.168.1.11"}, {"127.0.0.255", "127.0.0.0"}, {"10.0.255.255", "10.0.255.0"}};
  for (const auto& c : cases) EXPECT_EQ(Text(NextLanAddress(Address(c.address))), c.next) << c.address;
}

// The links' sockets as the controller's world gives them, on loopback.
class LinkSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = world_.Listen(0, 2);
    ASSERT_NE(listener_, kNoSocket);
    port_ = world_.LocalPort(listener_);
  }
  void TearDown() override { world_.Close(listener_); }
  // Connects to `to` from the address after it, as a link does, and accepts
  // the link.
  bool Connect(const char* to, Socket* client, Socket* server) {
    bool refused = false;
    *client = world_.Connect(NextLanAddress(Address(to)), world_.LinkLocalPort(), Address(to), port_, &refused);
    if (*client == kNoSocket) return false;
    uint8_t error = 0;
    if (!WaitFor([&] { return world_.ConnectPoll(*client, &error) == 0 || error != 0; }) || error != 0) return false;
    return WaitFor([&] { return (*server = world_.Accept(listener_)) != kNoSocket; });
  }
  TestWorld world_;
  Socket listener_ = kNoSocket;
  uint16_t port_ = 0;
};

TEST_F(LinkSocketTest, ConnectsFromTheNextAddressAndReportsAClosedPartner) {
  Socket client = kNoSocket, server = kNoSocket;
  ASSERT_TRUE(Connect("127.0.0.1", &client, &server));
  EXPECT_EQ(Text(world_.PeerAddress(server)), "127.0.0.2");
  EXPECT_EQ(world_.LocalPort(client), world_.LinkLocalPort()) << "the fixed local port";

  uint8_t error = 9;
  char buffer[8];
  EXPECT_EQ(world_.Receive(server, 8, buffer, &error), 0);
  EXPECT_EQ(error, 0) << "nothing to read is no error";
  EXPECT_EQ(world_.Send(client, 4, "{S0}", &error), 4);
  uint16_t got = 0;
  EXPECT_TRUE(WaitFor([&] { return (got = world_.Receive(server, 8, buffer, &error)) != 0; }));
  EXPECT_EQ(std::string(buffer, got), "{S0}");

  world_.Close(client);
  EXPECT_TRUE(WaitFor([&] { return world_.Receive(server, 8, buffer, &error) == 0 && error == 1; }))
      << "a readable socket with no bytes is a closed partner";
  world_.Close(server);
}

TEST_F(LinkSocketTest, LastOctet255ConnectsFromOctet0) {
  Socket client = kNoSocket, server = kNoSocket;
  ASSERT_TRUE(Connect("127.0.0.255", &client, &server));
  EXPECT_EQ(Text(world_.PeerAddress(server)), "127.0.0.0");
  world_.Close(client);
  world_.Close(server);
}

TEST_F(LinkSocketTest, ALocalPortInUseDoesNotStopTheConnect) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(world_.LinkLocalPort());
  local.sin_addr.s_addr = Address("127.0.0.2");
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  Socket client = kNoSocket, server = kNoSocket;
  ASSERT_TRUE(Connect("127.0.0.1", &client, &server));
  EXPECT_EQ(Text(world_.PeerAddress(server)), "127.0.0.2") << "the address the partner tells the link by is kept";
  world_.Close(client);
  world_.Close(server);
  close(holder);
}

// A unit that does not own the address after its partner's would otherwise
// connect from an address of its own, and, holding the partner's address
// itself, reach its own server.
TEST_F(LinkSocketTest, ALocalAddressThisHostDoesNotOwnFailsTheConnect) {
  const uint32_t not_owned = test::AddressNotOwnedHere();
  ASSERT_NE(not_owned, 0u) << "this host owns every test address";
  bool refused = true;
  EXPECT_EQ(world_.Connect(not_owned, world_.LinkLocalPort(), Address("127.0.0.1"), port_, &refused), kNoSocket);
  EXPECT_FALSE(refused) << "no partner refused: the address could not be bound";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(world_.Accept(listener_), kNoSocket) << "no connection reached the listener";
}

TEST_F(LinkSocketTest, AFullSendBufferIsNoError) {
  Socket client = kNoSocket, server = kNoSocket;
  ASSERT_TRUE(Connect("127.0.0.1", &client, &server));
  std::vector<uint8_t> block(2048, 0x55);
  uint8_t error = 0;
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) full = world_.Send(client, 2048, block.data(), &error) == 0;
  EXPECT_TRUE(full);
  EXPECT_EQ(error, 0);
  world_.Close(client);
  world_.Close(server);
}

// A connect never waits: a partner whose server is not there refuses it at
// once, or its poll reports the refusal, and either says it was one (nothing
// listens there: the partner's process is gone).
TEST_F(LinkSocketTest, NoPartnerRefusesTheConnect) {
  const uint16_t free_port = port_;
  world_.Close(listener_);
  listener_ = world_.Listen(0, 2);
  bool refused = false;
  const Socket client =
      world_.Connect(Address("127.0.0.2"), world_.LinkLocalPort(), Address("127.0.0.1"), free_port, &refused);
  if (client == kNoSocket) {
    EXPECT_TRUE(refused);
  } else {
    uint8_t error = 0;
    EXPECT_TRUE(WaitFor([&] { return world_.ConnectPoll(client, &error) == 1 && error != 0; }));
    EXPECT_EQ(error, 2) << "a refusal";
    world_.Close(client);
  }
}

// The alive part of the follower's two links against a partner's port on
// loopback: LAN 1 is 127.0.0.1 (the links come from 127.0.0.2), LAN 2 is
// 127.0.0.5 (from 127.0.0.6). Both are idle links here, their passes run on
// a pass thread as the follower's do.
class AliveTcpLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.SetLan(1, "127.0.0.1");
    world_.SetLan(2, "127.0.0.5");
    ClearTraces();
    SetTraceOutput(CollectTrace);
  }
  void TearDown() override {
    passes_.Stop();
    alive_.CloseAll(world_.Now());
    SetTraceOutput(TraceToStandardError);
  }
  void Start(uint16_t server_port) {
    world_.SetServerPort(server_port);
    ASSERT_TRUE(passes_.Start(
        [this] {
          const uint32_t now = world_.Now();
          alive_.ConnectMissingLinks(now);
          alive_.KeepIdleLink(1, now);
          alive_.KeepIdleLink(2, now);
          return 1u;
        },
        kPriorityAboveNormal));
  }

  TestWorld world_;
  RoleFeed feed_;
  LanReports reports_{&feed_};
  AliveTcp alive_{&world_, &reports_};
  PassThread passes_;
  FeedLog told_{&feed_};
};

// Both links to a partner's port where connections complete but nothing is
// ever said (a listener that accepts nothing): each is given up after the
// follower time-out and connected again, never waited on.
TEST_F(AliveTcpLinks, ASilentIdleLinkIsGivenUpAfterItsTimeOutAndTriedAgain) {
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  getsockname(silent, reinterpret_cast<sockaddr*>(&any), &length);
  ASSERT_EQ(listen(silent, 64), 0);
  Start(ntohs(any.sin_port));
  EXPECT_TRUE(WaitFor([&] { return told_.Count(Seen::kLanConnected, 1) >= 2 && told_.Count(Seen::kLanConnected, 2) >= 2; }))
      << "both links connect, are lost and connect again";
  EXPECT_GE(CountTraces("C> Alive connection lost on timeout (1)"), 1);
  EXPECT_GE(CountTraces("C> Alive connection lost on timeout (2)"), 1);
  EXPECT_GE(told_.Count(Seen::kLanClosed, 1), 1u);
  EXPECT_EQ(told_.Count(Seen::kLanHeard), 0u);
  passes_.Stop();
  close(silent);
}

// A partner's server as the idle link meets it: a status when a link is
// accepted and an answer to every message. It listens on LAN 1's address
// and, once LAN 2 is up, on LAN 2's with the same port: until then a link on
// LAN 2 is refused.
class AnsweringServer {
 public:
  AnsweringServer() {
    lan1_ = Listen("127.0.0.1", 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(lan1_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~AnsweringServer() {
    stop_ = true;
    thread_.join();
    for (int fd : peers_) close(fd);
    close(lan1_);
    if (lan2_ >= 0) close(lan2_);
  }
  uint16_t port() const { return port_; }
  // False when LAN 2's address and port cannot be had.
  bool BringLan2Up() {
    lan2_ = Listen("127.0.0.5", port_);
    return lan2_ >= 0;
  }
  std::atomic<int> lan2_accepted{0};
  std::atomic<int> lan2_alive_messages{0};

 private:
  static int Listen(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = Address(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static bool OnLan2(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           peer.sin_addr.s_addr == Address("127.0.0.6");
  }
  void Run() {
    while (!stop_) {
      const int lan2 = lan2_.load();
      std::vector<pollfd> polled{{lan1_, POLLIN, 0}, {lan2, POLLIN, 0}};
      for (int fd : peers_) polled.push_back({fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 2; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Serve(polled[i].fd);
      }
      for (int i = 0; i < 2; ++i) {
        if ((polled[i].revents & POLLIN) != 0) Accept(polled[i].fd);
      }
    }
  }
  void Accept(int listener) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    if (OnLan2(fd)) ++lan2_accepted;
    peers_.push_back(fd);
    send(fd, "{MR}", 4, MSG_NOSIGNAL);
  }
  void Serve(int fd) {
    char message[4];
    const ssize_t n = recv(fd, message, sizeof message, MSG_WAITALL);
    if (n != 4) {
      close(fd);
      peers_.erase(std::find(peers_.begin(), peers_.end(), fd));
      return;
    }
    if (OnLan2(fd) && std::string(message, 4) == "{SA}") ++lan2_alive_messages;
    send(fd, "{MR}", 4, MSG_NOSIGNAL);
  }

  int lan1_ = -1;
  std::atomic<int> lan2_{-1};
  uint16_t port_ = 0;
  std::vector<int> peers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// LAN 2, an idle link, is missing for a while and then comes back: it is
// answered and kept, not connected and timed out over and over.
TEST_F(AliveTcpLinks, AnIdleLinkThatComesBackIsAnsweredAndKept) {
  AnsweringServer partner;
  Start(partner.port());
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kLanConnected, 1) == 1; }));
  EXPECT_EQ(told_.Count(Seen::kLanConnected, 2), 0u) << "refused on LAN 2";

  ASSERT_TRUE(partner.BringLan2Up()) << "127.0.0.5 with the partner's port";
  EXPECT_TRUE(WaitFor([&] { return partner.lan2_alive_messages.load() >= 10; })) << "the returning link is answered";
  // Kept well past the follower time-out on one connection.
  const int accepted = partner.lan2_accepted.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kFollowerTimeoutMs));
  EXPECT_EQ(partner.lan2_accepted.load(), accepted) << "not connected again";
  EXPECT_EQ(told_.Count(Seen::kLanClosed, 2), 0u);
  EXPECT_TRUE(told_.Heard(2, 'M', 'R')) << "its messages are told";
}

}  // namespace
}  // namespace velmora
