/*
 * Exercises the TCP, UDP and address functions over the loopback interface with real sockets. The
 * calls return without waiting, so tests repeat them through Eventually until a result or a
 * five-second limit. The TCP fixture builds a listener, a client and the accepted end in that
 * order, and its tests then check data flow, broken connections and full buffers. FdOf reaches the
 * descriptor behind a Socket where a test needs a system call of its own. The remaining tests
 * cover refused connections, datagrams, stale handles and the parsing of host and port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "concat.h"
#include "foundation/object_table.h"
#include "foundation/sockets.h"
#include "own_port.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Looks the handle up in the object table and demands the kind Socket; a handle without such an
// object gives -1, on which system calls fail.
int FdOf(Socket socket) {
  intptr_t fd = -1;
  return ObjectGet(socket, ObjectKind::Socket, nullptr, &fd) ? static_cast<int>(fd) : -1;
}

// The address starts zeroed, so a failed getsockname gives port 0, the same answer as for a socket
// that is not bound yet.
uint16_t LocalPort(Socket socket) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  getsockname(FdOf(socket), reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// Polls a condition every millisecond for up to five seconds.
template <class Condition>
bool Eventually(Condition condition) {
  // The condition is tried before the deadline is looked at, so it runs at least once.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A listener on a free loopback port, one connection to it, and the accepted end.
class TcpPairTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SocketStartup(), 0);
    // Port 0 lets the system pick a free port, which LocalPort then reads back for the client.
    ASSERT_EQ(TcpListen(0, 4, &listener_), 0);
    port_ = LocalPort(listener_);
    // Outputs here start at 9, a value that the checks below reject, so a call that leaves its
    // output unwritten is noticed.
    uint8_t pending = 9;
    ASSERT_EQ(TcpConnect("127.0.0.1", port_, &client_, &pending), 0);
    ASSERT_LE(pending, 1);
    uint8_t error = 9;
    // The connect may still be under way when TcpConnect returns; 0 from the poll means that it
    // has completed.
    ASSERT_TRUE(Eventually([&] { return TcpConnectPoll(client_, &error) == 0; }));
    EXPECT_EQ(error, 0);
    // The assignment inside the condition keeps the accepted socket for the tests and for
    // TearDown.
    ASSERT_TRUE(Eventually([&] { return (server_ = TcpAccept(listener_)) != kNoSocket; }));
  }
  // Tests that close a member themselves set it to kNoSocket, so nothing is closed twice here.
  void TearDown() override {
    SocketClose(client_);
    SocketClose(server_);
    SocketClose(listener_);
    SocketCleanup();
  }

  // Collects until enough bytes came, the connection broke or the time ran out. It may return more
  // than was wanted, so surplus bytes make the caller's comparison fail.
  std::string Receive(Socket socket, size_t wanted) {
    std::string got;
    char buffer[256];
    uint8_t broken = 0;
    Eventually([&] {
      const uint16_t n = TcpReceive(socket, sizeof buffer, buffer, &broken);
      got.append(buffer, n);
      return got.size() >= wanted || broken != 0;
    });
    return got;
  }

  Socket listener_ = kNoSocket;
  Socket client_ = kNoSocket;
  Socket server_ = kNoSocket;
  uint16_t port_ = 0;
};

TEST_F(TcpPairTest, CarriesBytesBothWaysWithoutWaiting) {
  uint8_t broken = 9;
  char buffer[16];
  EXPECT_EQ(TcpReceive(server_, sizeof buffer, buffer, &broken), 0) << "idle: nothing, no wait";
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(TcpAccept(listener_), kNoSocket) << "nobody else is waiting";

  EXPECT_EQ(TcpSend(client_, 5, "J8abc", &broken), 5);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(Receive(server_, 5), "J8abc");
  EXPECT_EQ(TcpSend(server_, 2, "ok", &broken), 2);
  EXPECT_EQ(Receive(client_, 2), "ok");

  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  getsockopt(FdOf(server_), IPPROTO_TCP, 1 /* TCP_NODELAY */, &nodelay, &length);
  EXPECT_NE(nodelay, 0) << "accepted connections send small frames at once";
}

TEST_F(TcpPairTest, APeekLeavesTheBytesForTheNextReceive) {
  uint8_t broken = 9;
  char buffer[16] = {};
  EXPECT_EQ(TcpPeek(server_, sizeof buffer, buffer, &broken), 0) << "idle: nothing, no wait";
  EXPECT_EQ(broken, 0);
  ASSERT_EQ(TcpSend(client_, 5, "J8abc", &broken), 5);
  // TCP may deliver the text in parts; as a peek removes nothing, repeated peeks see the count
  // grow to 5.
  ASSERT_TRUE(Eventually([&] { return TcpPeek(server_, sizeof buffer, buffer, &broken) == 5; }));
  EXPECT_EQ(std::string(buffer, 5), "J8abc");
  EXPECT_EQ(Receive(server_, 5), "J8abc") << "still there after the peek";

  // The bytes have been taken by now, so the peek meets the end of the stream.
  SocketClose(client_);
  client_ = kNoSocket;
  EXPECT_TRUE(Eventually([&] {
    TcpPeek(server_, sizeof buffer, buffer, &broken);
    return broken != 0;
  })) << "a closed peer is seen by a peek as well";
}

TEST_F(TcpPairTest, APeerThatClosedIsSeenAsBroken) {
  SocketClose(client_);
  client_ = kNoSocket;
  uint8_t broken = 0;
  char buffer[16];
  EXPECT_TRUE(Eventually([&] {
    TcpReceive(server_, sizeof buffer, buffer, &broken);
    return broken != 0;
  }));
}

TEST_F(TcpPairTest, SendingToAClosedPeerReportsBrokenInsteadOfKillingTheProcess) {
  // An orderly close by the peer: the first send draws a reset, later ones
  // would raise SIGPIPE without care.
  const int fd = FdOf(client_);
  // The handle leaves the table before its descriptor is closed by hand, so that no handle names a
  // number which the system may give out again.
  ObjectRemove(client_);
  close(fd);
  client_ = kNoSocket;
  uint8_t broken = 0;
  EXPECT_TRUE(Eventually([&] {
    TcpSend(server_, 4, "data", &broken);
    return broken != 0;
  }));
  // One more send on the connection already known as broken; an unhandled SIGPIPE would end the
  // test program here.
  TcpSend(server_, 4, "data", &broken);
  EXPECT_EQ(broken, 1);
}

TEST_F(TcpPairTest, AFullSendBufferGivesZeroWithoutBreaking) {
  const int small = 4096;
  // A small buffer fills sooner. The server end reads nothing, so what the client sends piles up.
  setsockopt(FdOf(client_), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(16384, 'x');
  uint8_t broken = 0;
  size_t total = 0;
  uint16_t n = 0;
  // Leaves at the first send that takes nothing; the limit of 64 MiB stops the loop if the buffers
  // would never fill.
  do {
    n = TcpSend(client_, static_cast<uint16_t>(chunk.size()), chunk.data(), &broken);
    total += n;
  } while (n != 0 && broken == 0 && total < (64u << 20));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(broken, 0) << "the caller sends again later";
}

TEST_F(TcpPairTest, StaleAndMissingSocketsAreBroken) {
  // Keeps the old number after the close, to show that a handle whose socket is gone is reported
  // as broken, just like kNoSocket.
  const Socket old = server_;
  SocketClose(server_);
  server_ = kNoSocket;
  uint8_t broken = 0;
  char buffer[4];
  EXPECT_EQ(TcpReceive(old, sizeof buffer, buffer, &broken), 0);
  EXPECT_EQ(broken, 1);
  broken = 0;
  EXPECT_EQ(TcpSend(kNoSocket, 4, "data", &broken), 0);
  EXPECT_EQ(broken, 1);
  SocketClose(old);  // twice: nothing happens
}

TEST(TcpTest, ARefusedConnectIsSeenAsRefused) {
  const uint16_t closed_port = testing_support::OwnPort(SOCK_STREAM);
  ASSERT_NE(closed_port, 0);

  Socket client = kNoSocket;
  uint8_t pending = 0;
  const int32_t result = TcpConnect("127.0.0.1", closed_port, &client, &pending);
  // A refusal may come at once or later through polling; both endings are accepted.
  if (result == 1) {
    EXPECT_EQ(client, kNoSocket) << "refused at once";
    return;
  }
  ASSERT_EQ(pending, 1);
  uint8_t error = 0;
  ASSERT_TRUE(Eventually([&] { return TcpConnectPoll(client, &error) == 1 && error == 1; }));
  // Asked again, the failure must still be reported and not turn into success.
  EXPECT_EQ(TcpConnectPoll(client, &error), 1);
  SocketClose(client);
}

TEST(TcpTest, ListenAndConnectFailuresGiveNoSocket) {
  Socket first = kNoSocket;
  ASSERT_EQ(TcpListen(0, 1, &first), 0);
  // Starts as a number that is not kNoSocket, so the check shows that a failed call overwrites its
  // output.
  Socket second = 123;
  EXPECT_EQ(TcpListen(LocalPort(first), 1, &second), 1) << "the port is taken";
  EXPECT_EQ(second, kNoSocket);
  SocketClose(first);

  Socket client = 123;
  uint8_t pending = 9;
  // The top-level name "invalid" is reserved and does not resolve.
  EXPECT_EQ(TcpConnect("no.such.host.invalid", 502, &client, &pending), 1);
  EXPECT_EQ(client, kNoSocket);
  EXPECT_EQ(pending, 0);
  uint8_t error = 0;
  EXPECT_EQ(TcpConnectPoll(kNoSocket, &error), 1);
  EXPECT_EQ(error, 1);
}

uint16_t FreeUdpPort() { return testing_support::OwnPort(SOCK_DGRAM); }

TEST(UdpTest, OpensBoundOrUnbound) {
  const uint16_t port = FreeUdpPort();
  Socket bound = kNoSocket;
  ASSERT_EQ(UdpOpen(port, &bound), 0);
  EXPECT_EQ(LocalPort(bound), port);
  Socket second = 123;
  EXPECT_EQ(UdpOpen(port, &second), 1) << "the port is taken";
  EXPECT_EQ(second, kNoSocket);
  SocketClose(bound);

  Socket unbound = kNoSocket;
  ASSERT_EQ(UdpOpen(0, &unbound), 0);
  EXPECT_EQ(LocalPort(unbound), 0) << "bound by the platform at the first send";
  SocketClose(unbound);

  Socket on_host = 123;
  EXPECT_EQ(UdpOpenOnHost(port, "no.such.host.invalid", &on_host), 1);
  EXPECT_EQ(on_host, kNoSocket);
}

// An address this host holds binds; one it does not hold (a documentation
// address no host has) does not, whatever a socket without a bound port
// would seem to say.
TEST(SocketTest, TheHostHoldsItsOwnAddressesAndNoOther) {
  EXPECT_TRUE(HostHoldsAddress(htonl(INADDR_LOOPBACK)));
  EXPECT_FALSE(HostHoldsAddress(inet_addr("192.0.2.77")));
  EXPECT_FALSE(HostHoldsAddress(inet_addr("203.0.113.9")));
}

TEST(UdpTest, DatagramsCarryTheirSender) {
  const uint16_t port = FreeUdpPort();
  Socket server = kNoSocket;
  Socket client = kNoSocket;
  ASSERT_EQ(UdpOpenOnHost(port, "127.0.0.1", &server), 0);
  ASSERT_EQ(UdpOpen(0, &client), 0);

  char buffer[32];
  SocketAddress from{};
  EXPECT_EQ(UdpReceiveFrom(server, buffer, sizeof buffer, &from), 0) << "nothing waiting";

  SocketAddress to{};
  // The last argument is the port for a text without one; this text has its own, so the 1 is not
  // used.
  ParseSocketAddress(&to, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  EXPECT_EQ(UdpSendTo(client, &to, "disc", 4), 0);
  EXPECT_NE(LocalPort(client), 0) << "bound by the first send";

  uint16_t n = 0;
  // The count is assigned inside the condition because the datagram is consumed by the call that
  // sees it.
  ASSERT_TRUE(Eventually([&] { return (n = UdpReceiveFrom(server, buffer, sizeof buffer, &from)) != 0; }));
  EXPECT_EQ(std::string(buffer, n), "disc");
  EXPECT_EQ(from.family, AF_INET);
  // SocketAddress holds port and address in network byte order, hence the conversions before
  // comparing.
  EXPECT_EQ(ntohs(from.port), LocalPort(client));
  EXPECT_EQ(ntohl(from.address), 0x7F000001u);

  // The sender's address filled in above serves as the destination, which reaches the port the
  // client got at its first send.
  EXPECT_EQ(UdpSendTo(server, &from, "disc:1100,9000,J8", 17), 0) << "answered to its sender";
  ASSERT_TRUE(Eventually([&] { return (n = UdpReceiveFrom(client, buffer, sizeof buffer, nullptr)) != 0; }));
  EXPECT_EQ(std::string(buffer, n), "disc:1100,9000,J8");

  SocketClose(server);
  SocketClose(client);
  EXPECT_EQ(UdpReceiveFrom(kNoSocket, buffer, sizeof buffer, &from), 0);
  EXPECT_EQ(UdpSendTo(kNoSocket, &to, "x", 1), 1);
  EXPECT_EQ(UdpSendTo(server, &to, "x", 1), 1) << "a closed socket";
}

TEST(SocketAddressTest, ParsesHostAndPort) {
  // Without ':' the port is the default, 1100, but an empty port text gives 0. Digits are read
  // after blanks and a sign and end at the first other character, so " +77x" gives 77. Too large a
  // number keeps its low 16 bits: 70000 becomes 4464. A host that does not resolve gives
  // 0xFFFFFFFF, with the port still read.
  const struct {
    const char* text;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {"192.168.1.20:502", 0xC0A80114, 502},
      {"192.168.1.20", 0xC0A80114, 1100},
      {"192.168.1.20:", 0xC0A80114, 0},
      {"10.0.0.1: +77x", 0x0A000001, 77},
      {"10.0.0.1:70000", 0x0A000001, 70000 & 0xFFFF},
      {"no.such.host.invalid:80", 0xFFFFFFFF, 80},
      {"localhost:8080", 0x7F000001, 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress out{};
    // Filled with a pattern, so that the zero bytes checked below must have been written.
    std::memset(&out, 0xCC, sizeof out);
    ParseSocketAddress(&out, c.text, 1100);
    EXPECT_EQ(out.family, AF_INET);
    EXPECT_EQ(ntohl(out.address), c.address);
    EXPECT_EQ(ntohs(out.port), c.port);
    EXPECT_EQ(std::memcmp(out.zero, "\0\0\0\0\0\0\0\0", 8), 0);
  }
  // 64 characters or more: the whole text is the host, ':' included.
  SocketAddress out{};
  // 60 + 7 = 67 characters, so ":80" belongs to the host, which does not resolve, and the default
  // port stays.
  ParseSocketAddress(&out, testing_support::Concat(std::string(60, 'a'), ".com:80").c_str(), 1100);
  EXPECT_EQ(out.address, 0xFFFFFFFFu);
  EXPECT_EQ(ntohs(out.port), 1100);
}

TEST(SocketSetupTest, NopsAnswerOne) {
  EXPECT_EQ(TcpSetupNop(), 1);
  EXPECT_EQ(UdpSetupNop(kNoSocket), 1);
}

}  // namespace
}  // namespace velmora
