// TCP and UDP functions against peers on loopback: the test's own sockets
// play the other side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/object_table.h"
#include "foundation/trace_print.h"
#include "own_port.h"
#include "std_resource_fixture.h"
#include "vm/handle_table.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Each index counts within the table of its type, so DINT 2 and STRING 2 do not collide. kR serves
// as the DINT or the BOOL result, depending on the function. The address array takes bytes 200 to
// 215 and the data array 250 to 349, both within the 399 byte indexes of ResourceImage.
constexpr uint16_t kR = 1, kSocket = 2, kN = 3, kPort = 4, kBacklog = 5;  // DINTs
constexpr uint16_t kText = 2, kFive = 4, kEighty = 5;                     // STRINGs
constexpr uint16_t kAddress = 200, kData = 250, kDataCount = 100;         // USINT arrays

// A peer socket of the test, closed at the end.
struct Peer {
  explicit Peer(int type) : fd(socket(AF_INET, type, 0)) {}
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
  uint16_t Bind(uint16_t port = 0) {
    sockaddr_in a = Loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  bool Connect(uint16_t port) {
    sockaddr_in a = Loopback(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Waits up to two seconds and keeps three outcomes apart: "<nothing>" when no data came in time,
  // an empty string when the other side closed or recv failed, otherwise the bytes of a single
  // recv.
  std::string Receive(size_t size = 2048) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return "<nothing>";
    std::string bytes(size, '\0');
    const ssize_t got = recv(fd, bytes.data(), size, 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd;
};

uint16_t FreePort(int type) { return testing_support::OwnPort(type); }

std::vector<std::string>& Traces() {
  static std::vector<std::string> traces;
  return traces;
}

class StdSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.ok());
    // Counted before the test opens anything, as the level that TearDown must find again.
    objects_ = ObjectCount();
    previous_ = GetTraceOutput();
    Traces().clear();
    // A lambda without captures converts to the plain function pointer the hook takes, which is
    // why the lines go to a static list and not to a fixture member.
    SetTraceOutput([](const char* text) { Traces().push_back(text); });
  }
  void TearDown() override {
    // The handles must be released before the count is compared, or sockets a test left open on
    // purpose would be reported as leaked.
    ReleaseAllHandles(t.vmdb);
    SetTraceOutput(previous_);
    EXPECT_EQ(ObjectCount(), objects_) << "every socket is closed at the release";
  }

  int32_t Dint(int32_t value, uint16_t index) {
    t.Set<int32_t>(kTypeDint, index, value);
    return value;
  }
  int32_t Result() { return t.Get<int32_t>(kTypeDint, kR); }
  bool Flag() { return t.Get<uint8_t>(kTypeBool, kR) == 1; }
  // Leaves the socket number in kSocket and overwrites the BOOL result. A test that wants the Flag
  // of an earlier call has to read it first; the DINT result is not touched.
  bool Valid(int32_t socket) {
    Dint(socket, kSocket);
    EXPECT_EQ(t.Call(155, {kR, kSocket}), 1);
    return Flag();
  }
  // Gives the listener's socket number, or -1 if it could not be opened.
  int32_t Listen(uint16_t port) {
    Dint(port, kPort);
    Dint(4, kBacklog);
    EXPECT_EQ(t.Call(148, {kR, kPort, kBacklog}), 1);
    return Result();
  }
  // Does not wait: without a pending connection the result is -1, so callers repeat it through
  // Eventually. It leaves the listener in kSocket, and the accepted socket must be stored there
  // before the transfer functions are called.
  int32_t Accept(int32_t listener) {
    Dint(listener, kSocket);
    EXPECT_EQ(t.Call(149, {kR, kSocket}), 1);
    return Result();
  }
  // Calls until the predicate holds, for what the network does in its own time.
  template <class F>
  bool Eventually(F done) {
    // At most 2000 tries with a millisecond between them, so something that never happens fails
    // the test after a few seconds instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  TestVmdb t{ResourceImage()};
  uint32_t objects_ = 0;
  TraceOutput previous_ = nullptr;
};

TEST_F(StdSockets, ListenAcceptAndRefusals) {
  Peer taken(SOCK_STREAM);
  const uint16_t busy = taken.Bind();
  ASSERT_EQ(listen(taken.fd, 1), 0);
  EXPECT_EQ(Listen(busy), -1) << "the port is in use";
  // The failed listen must not leave an entry behind in the handle table.
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0);

  const uint16_t port = FreePort(SOCK_STREAM);
  const int32_t listener = Listen(port);
  ASSERT_NE(listener, -1);
  EXPECT_TRUE(Valid(listener));
  EXPECT_EQ(Accept(listener), -1) << "nothing pending";
  EXPECT_EQ(Accept(listener + 1), -1) << "not a registered socket";
  EXPECT_EQ(Accept(-1), -1);

  Peer client(SOCK_STREAM);
  ASSERT_TRUE(client.Connect(port));
  int32_t connection = -1;
  ASSERT_TRUE(Eventually([&] { return (connection = Accept(listener)) != -1; }));
  EXPECT_TRUE(Valid(connection));
  // The last Accept left the listener in kSocket; without this line the close would hit the
  // listener.
  Dint(connection, kSocket);
  ASSERT_EQ(t.Call(150, {kR, kSocket}), 1);
  EXPECT_TRUE(Flag());
  EXPECT_FALSE(Valid(connection));
  ASSERT_EQ(t.Call(150, {kR, kSocket}), 1);
  EXPECT_FALSE(Flag()) << "closing twice";
  // The empty string means the stream has ended; a connection still open would give "<nothing>"
  // after the wait.
  EXPECT_EQ(client.Receive(), "") << "the peer sees the connection end";
}

TEST_F(StdSockets, ConnectOnlyToNumericAddresses) {
  // A port nobody listens on, so a connection attempt to it is refused.
  const uint16_t closed = FreePort(SOCK_STREAM);
  t.SetText(kText, "localhost");
  Dint(closed, kPort);
  ASSERT_EQ(t.Call(153, {kR, kText, kPort}), 1);
  EXPECT_EQ(Result(), -1) << "no name look-up on the cycle thread";

  t.SetText(kText, "127.0.0.1");
  ASSERT_EQ(t.Call(153, {kR, kText, kPort}), 1);
  const int32_t refused = Result();
  ASSERT_NE(refused, -1) << "the start succeeds; the refusal shows later";
  // 154 is called repeatedly to learn how the attempt is going; once the refusal arrives, the
  // socket number stops being valid.
  ASSERT_TRUE(Eventually([&] {
    Dint(refused, kSocket);
    t.Call(154, {kR, kSocket});
    return !Valid(refused);
  }));
  EXPECT_FALSE(Flag());

  Peer server(SOCK_STREAM);
  const uint16_t port = server.Bind();
  // Listening is enough: the system completes the handshake from the backlog, so the test never
  // has to accept.
  ASSERT_EQ(listen(server.fd, 1), 0);
  Dint(port, kPort);
  ASSERT_EQ(t.Call(153, {kR, kText, kPort}), 1);
  const int32_t socket = Result();
  ASSERT_NE(socket, -1);
  EXPECT_TRUE(Eventually([&] {
    Dint(socket, kSocket);
    t.Call(154, {kR, kSocket});
    return Flag();
  }));
}

TEST_F(StdSockets, TcpTransfersAndThePeersClose) {
  const uint16_t port = FreePort(SOCK_STREAM);
  const int32_t listener = Listen(port);
  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.Connect(port));
  int32_t socket = -1;
  ASSERT_TRUE(Eventually([&] { return (socket = Accept(listener)) != -1; }));
  Dint(socket, kSocket);

  t.SetText(kFive, "HELLO");
  // Asks for 10 characters, more than the STRING[5] can hold, so the length sent has to come from
  // the text.
  Dint(10, kN);
  ASSERT_EQ(t.Call(151, {kR, kSocket, kN, kFive}), 1);
  EXPECT_EQ(Result(), 5) << "no more than a STRING[5] holds";
  EXPECT_EQ(peer.Receive(), "HELLO");
  t.SetText(kText, "ABCDEFGHIJ");
  t.SetText(kText, "ABC");  // the storage behind the current length holds "DEFGHIJ"
  ASSERT_EQ(t.Call(151, {kR, kSocket, kN, kText}), 1);
  EXPECT_EQ(Result(), 3) << "only the current length leaves the controller";
  EXPECT_EQ(peer.Receive(), "ABC");

  for (uint8_t i = 0; i < 6; ++i) t.Set<uint8_t>(kTypeUsint, kData + i, static_cast<uint8_t>(0xF0 + i));
  // Only four of the six prepared bytes are requested, although the array is announced with 100.
  Dint(4, kN);
  ASSERT_EQ(t.Call(214, {kR, kSocket, kN, kData, kDataCount}), 1);
  EXPECT_EQ(Result(), 4);
  EXPECT_EQ(peer.Receive(), "\xF0\xF1\xF2\xF3");

  ASSERT_EQ(send(peer.fd, "telegram", 8, 0), 8);
  // Read as unsigned, -1 is 4294967295, so the limit that takes effect is the array count of 6
  // passed below.
  Dint(-1, kN);  // unsigned: the array's count bounds it
  ASSERT_TRUE(Eventually([&] {
    t.Call(215, {kR, kSocket, kN, kData, 6});
    return Result() != 0;
  }));
  EXPECT_EQ(Result(), 6);
  // "telegram" is split by the limit: the array receives "telegr", whose sixth byte is 'r', and
  // the next read finds "am" still in the stream.
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kData + 5), 'r');
  ASSERT_TRUE(Eventually([&] {
    t.Call(152, {kR, kSocket, kN, kFive});
    return Result() != 0;
  }));
  EXPECT_EQ(t.Text(kFive), "am");

  // A known text shows that the read which meets the end of the stream leaves the STRING as it
  // was.
  t.SetText(kFive, "keep");
  // Ends only the peer's sending direction. Its descriptor stays open, so the controller's side
  // has to notice the end of the stream by reading.
  shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(Eventually([&] {
    t.Call(152, {kR, kSocket, kN, kFive});
    return !Valid(socket);
  })) << "a closed peer closes the socket";
  EXPECT_EQ(Result(), 0);
  EXPECT_EQ(t.Text(kFive), "keep");
  Dint(socket, kSocket);
  ASSERT_EQ(t.Call(214, {kR, kSocket, kN, kData, kDataCount}), 1);
  EXPECT_EQ(Result(), 0) << "the socket is gone";
}

TEST_F(StdSockets, UdpDatagramsBothWays) {
  Peer peer(SOCK_DGRAM);
  const uint16_t peer_port = peer.Bind();
  const uint16_t port = FreePort(SOCK_DGRAM);
  Dint(port, kPort);
  ASSERT_EQ(t.Call(183, {kR, kPort}), 1);
  const int32_t socket = Result();
  ASSERT_NE(socket, -1);
  Dint(socket, kSocket);

  const std::string host = "127.0.0.1:" + std::to_string(peer_port);
  t.SetText(kText, host.c_str());
  Dint(1, kPort);  // replaced by the port in the text
  ASSERT_EQ(t.Call(184, {kR, kText, kPort, kAddress, 16}), 1);
  EXPECT_TRUE(Flag());
  // The array has the layout of a sockaddr_in, with the port in bytes 2 and 3 and its high byte
  // first: port 5000, or 0x1388, would store 0x13 here.
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kAddress + 2), peer_port >> 8) << "the port in network order";

  t.SetText(kText, "ABC");
  Dint(10, kN);
  ASSERT_EQ(t.Call(185, {kR, kSocket, kN, kAddress, 16, kText}), 1);
  EXPECT_TRUE(Flag());
  EXPECT_EQ(peer.Receive(), "ABC");
  // The byte array has no current length, so exactly the two requested bytes go out.
  Dint(2, kN);
  ASSERT_EQ(t.Call(14, {kR, kSocket, kN, kAddress, 16, kData, kDataCount}), 1);
  EXPECT_TRUE(Flag());
  EXPECT_EQ(peer.Receive().size(), 2u);

  // The array still holds the peer's address from the sends. Clearing it means that the later port
  // checks can only pass if the receive fills in the sender.
  for (int i = 0; i < 16; ++i) t.Set<uint8_t>(kTypeUsint, kAddress + i, 0);
  ASSERT_EQ(t.Call(186, {kR, kSocket, kN, kAddress, 16, kEighty}), 1);
  EXPECT_EQ(Result(), 0) << "nothing waiting";
  EXPECT_EQ(t.Text(kEighty), "");

  const std::string big(300, 'd');
  sockaddr_in to = Peer::Loopback(port);
  ASSERT_EQ(sendto(peer.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 300);
  // Three limits meet here: the datagram has 300 bytes, the call asks for 200 and the STRING holds
  // 80. The smallest wins.
  Dint(200, kN);
  ASSERT_TRUE(Eventually([&] {
    t.Call(186, {kR, kSocket, kN, kAddress, 16, kEighty});
    return Result() != 0;
  }));
  EXPECT_EQ(Result(), 80) << "at most what the STRING holds";
  EXPECT_EQ(t.Text(kEighty), big.substr(0, 80));
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kAddress + 2), peer_port >> 8) << "the sender's address";
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kAddress + 3), peer_port & 0xFF);

  ASSERT_EQ(sendto(peer.fd, "xyz", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  ASSERT_TRUE(Eventually([&] {
    // The first nonzero result already belongs to "xyz", so the 220 bytes cut off the big datagram
    // were dropped and not kept for the next read. The array count of 2 then cuts this one to
    // "xy".
    t.Call(15, {kR, kSocket, kN, kAddress, 16, kData, 2});
    return Result() != 0;
  }));
  EXPECT_EQ(Result(), 2);
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kData + 1), 'y');
}

TEST_F(StdSockets, UdpRefusalsAndTheShortAddressArray) {
  Dint(0, kPort);
  ASSERT_EQ(t.Call(183, {kR, kPort}), 1);
  const int32_t socket = Result();
  ASSERT_NE(socket, -1) << "port 0: unbound until the first send";
  t.SetText(kText, "127.0.0.1:9");
  Dint(socket, kSocket);
  Dint(10, kN);

  struct Call {
    uint16_t number;
    std::vector<uint16_t> operands;
    bool boolean;  // the result is a BOOL, else a DINT
  };
  // Each row is an otherwise valid call whose address array is announced with 15 bytes, one short
  // of the 16 that a sockaddr_in needs.
  const Call short_array[] = {
      {184, {kR, kText, kPort, kAddress, 15}, true},
      {185, {kR, kSocket, kN, kAddress, 15, kText}, true},
      {14, {kR, kSocket, kN, kAddress, 15, kData, kDataCount}, true},
      {186, {kR, kSocket, kN, kAddress, 15, kEighty}, false},
      {15, {kR, kSocket, kN, kAddress, 15, kData, kDataCount}, false},
  };
  for (const Call& c : short_array) {
    Traces().clear();
    // Both possible results get a nonzero pattern, so the zero checked below must have been
    // written by the refusing call.
    t.Set<uint8_t>(kTypeBool, kR, 0x55);
    t.Set<int32_t>(kTypeDint, kR, 0x01010101);
    // The word layout is the function number, the operand count and then the operands, as the
    // dispatcher reads it.
    std::vector<uint16_t> words{c.number, static_cast<uint16_t>(c.operands.size())};
    words.insert(words.end(), c.operands.begin(), c.operands.end());
    ASSERT_EQ(CallStandardFunction(t.vmdb, words.data()), 1);
    if (c.boolean) {
      EXPECT_EQ(t.Get<uint8_t>(kTypeBool, kR), 0) << c.number;
    } else {
      EXPECT_EQ(Result(), 0) << c.number;
    }
    // The list is cleared for every row, so this asks for exactly one message per call.
    EXPECT_EQ(Traces(), std::vector<std::string>{"UDP address must be USINT[16]"}) << c.number;
  }

  t.SetText(kText, "controller.local");
  ASSERT_EQ(t.Call(184, {kR, kText, kPort, kAddress, 16}), 1);
  EXPECT_TRUE(Flag()) << "TRUE whatever the text held";
  // Byte 4 is the first byte of the IPv4 address, after two bytes of family and two of port.
  EXPECT_EQ(t.Get<uint8_t>(kTypeUsint, kAddress + 4), 0xFF) << "a name gives 255.255.255.255";

  Traces().clear();
  // One value is the failure result itself and the other a number that was never handed out; both
  // are refused without a trace.
  for (int32_t unregistered : {-1, socket + 1}) {
    Dint(unregistered, kSocket);
    ASSERT_EQ(t.Call(185, {kR, kSocket, kN, kAddress, 16, kText}), 1);
    EXPECT_FALSE(Flag());
    ASSERT_EQ(t.Call(15, {kR, kSocket, kN, kAddress, 16, kData, kDataCount}), 1);
    EXPECT_EQ(Result(), 0);
  }
  EXPECT_TRUE(Traces().empty()) << "only the short array is traced";

  // Counted before the loop below takes every free handle entry. If the count is unchanged after
  // the refused calls, they opened no socket that was then left without an entry.
  const uint32_t objects = ObjectCount();
  while (HandleEntry* free = FindFreeHandleEntry(t.vmdb)) TakeHandleEntry(free, 0x7FFF0000, kHandleFile);
  ASSERT_EQ(t.Call(183, {kR, kPort}), 1);
  EXPECT_EQ(Result(), -1) << "no free entry";
  EXPECT_EQ(ObjectCount(), objects) << "and no socket was opened";
  // The TCP connect has to obey the same rule; the address is numeric, so the full table is what
  // makes it fail.
  t.SetText(kText, "127.0.0.1");
  ASSERT_EQ(t.Call(153, {kR, kText, kPort}), 1);
  EXPECT_EQ(Result(), -1);
  EXPECT_EQ(ObjectCount(), objects);
}

}  // namespace
}  // namespace velmora::testing
