// The Modbus TCP and UDP slave blocks on a map of unit 1 ("Plant", holding
// registers 0-9): real clients on loopback, the block executed on a thread
// of its own as the cycle runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/os_clock.h"
#include "foundation/trace_print.h"
#include "modbus/modbus_config.h"
#include "held_port.h"
#include "modbus_block_rig.h"
#include "trace_capture.h"
#include "workbench/comm_server.h"
#include "workbench_client/wire.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

using testing::ModbusBlockRig;
using testing::RigBlock;
using wbclient::Bytes;

tools::ModbusSectionWriter PlantMap() {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 1, "Plant").Area(10, 1, 3, 0, 10);
  return m;
}

// Runs a block over and over on its own thread while a client waits for
// its answers; inputs change between executions.
class Cycle {
 public:
  Cycle(RigBlock& block, std::vector<uint16_t> words) : block_(block), words_(std::move(words)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          block_.Run(words_);
        }
        ++runs_;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Cycle() {
    stop_ = true;
    thread_.join();
  }
  // Runs `change` between two executions.
  template <class F>
  void Between(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }
  // Waits until the block has run twice more (ten seconds at most).
  void Settle() {
    const uint64_t target = runs_ + 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs_ < target && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }

 private:
  RigBlock& block_;
  std::vector<uint16_t> words_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> runs_{0};
  std::thread thread_;
};

class SlaveBlocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig_.db().result(), 0); }
  uint8_t* Registers() { return static_cast<uint8_t*>(FromEngine(rig_.vmdb(), rig_.db().Request(0)->data)); }
  // The reply to a read of two holding registers from 0 addressed to `unit`
  // (nothing when none comes within a short while).
  static Bytes ReadTwo(wbclient::TcpLink& link, uint8_t unit, uint16_t transaction,
                       wbclient::Millis wait = wbclient::Millis(3000)) {
    link.Send(wbclient::MbapFrame(transaction, unit, {0x03, 0x00, 0x00, 0x00, 0x02}));
    return link.ReceiveRaw(13, wait);
  }

  ModbusBlockRig rig_{PlantMap()};
};

// BOOL 1 enable, 2 open; DINT 1 port, 2 unit id; STRING 1 map name.
TEST_F(SlaveBlocks, TcpAnswersItsUnitAndBroadcastOnly) {
  StoreU16(Registers(), 0x1234);
  RigBlock block(rig_, "MBSLAVETCP");
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  block.Run({1, 1, 2});
  ASSERT_TRUE(rig_.Bool(2));
  {
    Cycle cycle(block, {1, 1, 2});
    wbclient::TcpLink link;
    ASSERT_TRUE(link.Connect(port));
    EXPECT_EQ(ReadTwo(link, 1, 7), (Bytes{0, 7, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0, 0}));
    EXPECT_EQ(ReadTwo(link, 0, 8).size(), 13u);
    EXPECT_TRUE(ReadTwo(link, 2, 9, wbclient::Millis(300)).empty());
    // Modbus only: engine requests, the alive check and the file service go unanswered.
    link.Send(wbclient::AliveFrame());
    link.Send(wbclient::FileNameFrame(1, "j8.cod"));
    EXPECT_EQ(ReadTwo(link, 1, 10).size(), 13u) << "the first answer is the Modbus one";
    // Enable off closes every connection in the same execution.
    cycle.Between([&] { rig_.SetBool(1, false); });
    EXPECT_TRUE(link.ClosedByPeer());
    cycle.Settle();
    cycle.Between([&] { EXPECT_FALSE(rig_.Bool(2)); });
  }
}

// Eight connections that never send hold every slot only until they have
// been idle for the limit; then a ninth client is served. The tick is driven
// by the test: nobody waits for the limit.
TEST_F(SlaveBlocks, TcpSilentConnectionsGiveWayToANewClientOnceIdleLongEnough) {
  struct FrozenTick {
    FrozenTick() { ClockFreezeTick(1000); }
    ~FrozenTick() { ClockReleaseAll(); }
  } tick;
  StoreU16(Registers(), 0x4321);
  RigBlock block(rig_, "MBSLAVETCP");
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  block.Run({1, 1, 2});
  ASSERT_TRUE(rig_.Bool(2));
  const auto* server = reinterpret_cast<const CommServer*>(block.instance());
  Cycle cycle(block, {1, 1, 2});
  const auto taken = [&] {
    int n = 0;
    cycle.Between([&] {
      for (const CommSlot& slot : server->slots) n += slot.flags != 0 ? 1 : 0;
    });
    return n;
  };
  std::vector<std::unique_ptr<wbclient::TcpLink>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<wbclient::TcpLink>());
    ASSERT_TRUE(silent.back()->Connect(port));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken() <= i && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(taken(), 8);
  wbclient::TcpLink early;
  ASSERT_TRUE(early.Connect(port));
  EXPECT_TRUE(early.ClosedByPeer()) << "before the limit every slot stays taken";
  ClockStepTick(kIdleSlotMs);
  wbclient::TcpLink ninth;
  ASSERT_TRUE(ninth.Connect(port));
  EXPECT_EQ(ReadTwo(ninth, 1, 3), (Bytes{0, 3, 0, 0, 0, 7, 1, 3, 4, 0x43, 0x21, 0, 0}));
  EXPECT_TRUE(silent[0]->ClosedByPeer()) << "the first of the idle connections gave way";
}

TEST_F(SlaveBlocks, TcpServerHoldsNoDiscoverySocket) {
  RigBlock block(rig_, "MBSLAVETCP");
  rig_.SetBool(1, true);
  rig_.SetDint(1, wbclient::FreePort(SOCK_STREAM));
  block.Run({1, 1, 2});
  ASSERT_TRUE(rig_.Bool(2));
  const auto* server = reinterpret_cast<const CommServer*>(block.instance());
  EXPECT_EQ(server->discovery_socket, kNoSocket);
  EXPECT_NE(server->listen_socket, kNoSocket);
}

TEST_F(SlaveBlocks, TcpExServesItsNamedMapWithItsUnitAndNothingForAMissingMap) {
  StoreU16(Registers(), 0x0102);
  RigBlock block(rig_, "MBSLAVETCPEX");
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  rig_.SetDint(2, 9);
  rig_.SetText(1, "Plant");
  block.Run({1, 1, 2, 1, 2});
  Cycle cycle(block, {1, 1, 2, 1, 2});
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(port));
  EXPECT_EQ(ReadTwo(link, 9, 1), (Bytes{0, 1, 0, 0, 0, 7, 9, 3, 4, 1, 2, 0, 0}));
  EXPECT_TRUE(ReadTwo(link, 1, 2, wbclient::Millis(300)).empty()) << "the input's unit replaces the map's";
  cycle.Between([&] { rig_.SetText(1, "Nowhere"); });
  cycle.Settle();
  EXPECT_TRUE(ReadTwo(link, 9, 3, wbclient::Millis(300)).empty());
  cycle.Between([&] { EXPECT_TRUE(rig_.Bool(2)) << "the server stays open"; });
}

using testing_support::HeldPort;
using testing_support::TraceCapture;

// A port that cannot be opened is traced with its number and the reason once
// while the block tries again at every execution, and again after the block
// was disabled and enabled.
TEST_F(SlaveBlocks, TcpPortInUseLeavesItClosedTracedOnceAndTriesAgain) {
  TraceCapture traced;
  Socket listener = kNoSocket;
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  ASSERT_EQ(TcpListen(port, 1, &listener), 0);
  const std::string refusal = "MBSLAVETCP: cannot open TCP port " + std::to_string(port) + ": Address already in use\n";
  RigBlock block(rig_, "MBSLAVETCP");
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  block.Run({1, 1, 2});
  block.Run({1, 1, 2});
  EXPECT_FALSE(rig_.Bool(2));
  EXPECT_EQ(traced.Count(refusal), 1) << traced.All();
  rig_.SetBool(1, false);
  block.Run({1, 1, 2});
  rig_.SetBool(1, true);
  block.Run({1, 1, 2});
  EXPECT_EQ(traced.Count(refusal), 2) << traced.All();
  SocketClose(listener);
  block.Run({1, 1, 2});
  EXPECT_TRUE(rig_.Bool(2));
}

// A hot restart keeps the server through an online change; otherwise the
// instance starts over with its sockets closed.
TEST_F(SlaveBlocks, TcpHotRestartKeepsTheServerOnlyThroughAnOnlineChange) {
  RigBlock block(rig_, "MBSLAVETCP");
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  block.Run({1, 1, 2});
  ASSERT_TRUE(rig_.Bool(2));
  block.SetOptions(kOptionOnlineChange);
  block.Command(kBlockHotRestart);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(block.instance())[17192 / 4], 1u);
  block.SetOptions(0);
  block.Command(kBlockHotRestart);
  for (size_t i = 0; i < 17196; ++i) ASSERT_EQ(block.instance()[i], 0) << i;
  Socket again = kNoSocket;
  EXPECT_EQ(TcpListen(port, 1, &again), 0) << "the port was given back";
  SocketClose(again);
}

// A UDP client of its own: one datagram out, the answer if one comes.
class UdpClient {
 public:
  UdpClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpClient() { close(fd_); }
  Bytes Ask(uint16_t port, const Bytes& datagram, int wait_ms = 3000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return {};
    uint8_t buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }

 private:
  int fd_;
};

// BOOL 1 enable, 2 RTU form, 3 open; DINT 1 port, 2 unit id; STRING 1 map.
TEST_F(SlaveBlocks, UdpAnswersInBothFormsAndNotAnRtuBroadcast) {
  StoreU16(Registers(), 0xBEEF);
  RigBlock block(rig_, "MBSLAVEUDP");
  const uint16_t port = wbclient::FreePort(SOCK_DGRAM);
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  block.Run({1, 1, 2, 2, 3});
  ASSERT_TRUE(rig_.Bool(3));
  Cycle cycle(block, {1, 1, 2, 2, 3});
  UdpClient client;
  EXPECT_EQ(client.Ask(port, wbclient::MbapFrame(5, 1, {0x03, 0, 0, 0, 1})),
            (Bytes{0, 5, 0, 0, 0, 5, 1, 3, 2, 0xBE, 0xEF}));
  cycle.Between([&] { rig_.SetBool(2, true); });
  cycle.Settle();
  Bytes reply = client.Ask(port, {1, 3, 0, 0, 0, 1, 0xAA, 0xBB});  // the CRC is not checked
  const Bytes expected = wbclient::RtuFrame({1, 3, 2, 0xBE, 0xEF});
  EXPECT_EQ(reply, expected) << "ends in its CRC-16, low byte first";
  EXPECT_TRUE(client.Ask(port, wbclient::RtuFrame({0, 6, 0, 1, 0, 42}), 300).empty());
  cycle.Between([&] { EXPECT_EQ(LoadU16(Registers() + 2), 42) << "a broadcast is carried out"; });
  cycle.Between([&] { rig_.SetBool(1, false); });
  cycle.Settle();
  cycle.Between([&] { EXPECT_FALSE(rig_.Bool(3)); });
}

TEST_F(SlaveBlocks, UdpPortInUseLeavesItClosedTracedOnceAndTriesAgain) {
  TraceCapture traced;
  auto held = std::make_unique<HeldPort>(SOCK_DGRAM);
  const uint16_t port = held->number();
  const std::string refusal = "MBSLAVEUDP: cannot open UDP port " + std::to_string(port) + ": Address already in use\n";
  RigBlock block(rig_, "MBSLAVEUDP");
  rig_.SetBool(1, true);
  rig_.SetDint(1, port);
  const std::vector<uint16_t> words{1, 1, 2, 2, 3};
  block.Run(words);
  block.Run(words);
  EXPECT_FALSE(rig_.Bool(3));
  EXPECT_EQ(traced.Count(refusal), 1) << traced.All();
  rig_.SetBool(1, false);
  block.Run(words);
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(block.instance()), -1);
  rig_.SetBool(1, true);
  block.Run(words);
  EXPECT_EQ(traced.Count(refusal), 2) << traced.All();
  held.reset();
  block.Run(words);
  EXPECT_TRUE(rig_.Bool(3));
}

TEST_F(SlaveBlocks, UdpExStaysClosedWithoutItsMapAndClosesAtHotRestart) {
  RigBlock block(rig_, "MBSLAVEUDPEX");
  rig_.SetBool(1, true);
  rig_.SetDint(1, wbclient::FreePort(SOCK_DGRAM));
  rig_.SetText(1, "Nowhere");
  const std::vector<uint16_t> words{1, 1, 2, 2, 1, 3};
  block.Run(words);
  EXPECT_FALSE(rig_.Bool(3));
  rig_.SetText(1, "Plant");
  block.Run(words);
  EXPECT_TRUE(rig_.Bool(3));
  block.SetOptions(kOptionOnlineChange);
  EXPECT_EQ(block.Command(kBlockHotRestart), 0);
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(block.instance()), -1) << "closed whatever the flags";
  block.Run(words);
  EXPECT_TRUE(rig_.Bool(3)) << "reopened at the next execution";
}

}  // namespace
}  // namespace velmora
