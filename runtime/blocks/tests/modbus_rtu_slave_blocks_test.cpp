// The RTU slave blocks: the frame cutter's cases on byte streams, the
// blocks on a socat pty pair against mbpoll and a played master, and the
// last-request block over a map's history.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "blocks/modbus_rtu_frames.h"
#include "foundation/byte_order.h"
#include "foundation/os_clock.h"
#include "missing_tool.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_slave.h"
#include "modbus_block_rig.h"
#include "workbench_client/child_process.h"
#include "workbench_client/pty_pair.h"
#include "workbench_client/wire.h"

namespace velmora {
namespace {

using testing::ModbusBlockRig;
using testing::RigBlock;
using wbclient::Bytes;
using wbclient::RtuFrame;

// Answers every request with its unit id and function and a data byte 0x2A.
class EchoServer final : public RtuRequestServer {
 public:
  uint16_t Serve(const uint8_t* request, uint16_t length, uint8_t* reply) override {
    served.emplace_back(request, request + length);
    reply[0] = request[0];
    reply[1] = request[1];
    reply[2] = 0x2A;
    return 3;
  }
  std::vector<Bytes> served;
};

struct Cutter {
  RtuSlaveInstance s{};
  EchoServer server;
  void Feed(const Bytes& bytes, uint8_t unit = 5) {
    ASSERT_LE(s.held + bytes.size(), kRtuBufferSize);
    std::memcpy(s.receive + s.held, bytes.data(), bytes.size());
    s.held = static_cast<uint16_t>(s.held + bytes.size());
    CutRtuFrames(s, unit, server);
  }
  uint32_t Count(RtuCounter c) const { return s.counters[c]; }
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtuFrameCutter, ARequestForTheUnitIsAnsweredWhenItsLastByteArrives) {
  Cutter c;
  const Bytes request = RtuFrame({5, 3, 0, 0, 0, 2});
  c.Feed(Bytes(request.begin(), request.begin() + 5));
  EXPECT_TRUE(c.server.served.empty());
  c.Feed(Bytes(request.begin() + 5, request.end()));
  ASSERT_EQ(c.server.served.size(), 1u);
  EXPECT_EQ(c.server.served[0], (Bytes{5, 3, 0, 0, 0, 2})) << "served without its CRC";
  EXPECT_EQ(Bytes(c.s.send, c.s.send + c.s.sending), RtuFrame({5, 3, 0x2A}));
  EXPECT_EQ(c.s.held, 0);
  EXPECT_EQ(c.Count(kGoodCrc), 1u);
  EXPECT_EQ(c.Count(kFramesForUnit), 1u);
  EXPECT_EQ(c.Count(kNormalReplies), 1u);
  EXPECT_EQ(c.Count(kCrcErrors), 0u);
}

TEST(RtuFrameCutter, AnotherSlavesReplyFailsAsARequestAndIsDroppedAsAReply) {
  Cutter c;
  c.Feed(RtuFrame({9, 3, 4, 0, 1, 0, 2}));  // 9 bytes
  EXPECT_TRUE(c.server.served.empty());
  EXPECT_EQ(c.Count(kCrcErrors), 1u) << "the request candidate at 8 bytes";
  EXPECT_EQ(c.s.held, 0) << "recognised by its reply length and dropped";
  c.Feed(RtuFrame({9, 3, 0, 0, 0, 1}));  // another slave's request: neither served nor answered
  EXPECT_TRUE(c.server.served.empty());
  EXPECT_EQ(c.Count(kGoodCrc), 1u);
  EXPECT_EQ(c.s.held, 0);
}

TEST(RtuFrameCutter, AWriteWithByteCount10IsA19ByteFrame) {
  Cutter c;
  const Bytes write = RtuFrame({5, 16, 0, 1, 0, 5, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(write.size(), 19u);
  c.Feed(write);
  ASSERT_EQ(c.server.served.size(), 1u);
  EXPECT_EQ(c.server.served[0].size(), 17u);
}

TEST(RtuFrameCutter, BadCrcIsCountedAndSkippedToAPlausibleStart) {
  Cutter c;
  Bytes bad = RtuFrame({5, 3, 1, 0x0A, 1, 2});  // no byte of it starts a frame for unit 5
  bad.back() ^= 0xFF;
  c.Feed(Cat(Cat(bad, {0x77, 0x66}), RtuFrame({5, 6, 0, 1, 0, 9})));
  EXPECT_EQ(c.Count(kCrcErrors), 1u);
  ASSERT_EQ(c.server.served.size(), 1u);
  EXPECT_EQ(c.server.served[0], (Bytes{5, 6, 0, 1, 0, 9}));
  EXPECT_EQ(c.s.held, 0);
}

TEST(RtuFrameCutter, BroadcastsAreServedWithoutReplyAndUnknownFunctionsSkipped) {
  Cutter c;
  c.Feed(Cat({0x41, 0x42}, RtuFrame({0, 6, 0, 1, 0, 9})));
  ASSERT_EQ(c.server.served.size(), 1u);
  EXPECT_EQ(c.s.sending, 0);
  EXPECT_EQ(c.Count(kBroadcasts), 1u);
  EXPECT_EQ(c.Count(kNormalReplies), 0u);
  // A full buffer of noise is emptied by the same rules, down to what could
  // still begin a frame.
  Cutter noise;
  noise.Feed(Bytes(kRtuBufferSize, 0x05));
  EXPECT_LT(noise.s.held, 8);
  EXPECT_EQ(noise.Count(kCrcErrors), kRtuBufferSize - 7u);
}

TEST(RtuFrameCutter, TheFrameEndingSilenceOfALineIs3Point5CharactersAndATick) {
  const std::pair<const char*, uint8_t> cases[] = {
      {"COM8,19200,N,8,1", 4},   // 2.005 ms
      {"COM1,9600", 6},          // 4.01 ms
      {"COM1,115200,E,8,1", 3},  // fixed 1.75 ms above 19200 baud
      {"COM1", 6},               // the line's default, 9600 baud
      {"COM1,300", 130},         // 128.33 ms
      {"COM1,50", 255},          // 770 ms, held to a byte
  };
  for (const auto& [settings, ms] : cases) EXPECT_EQ(RtuSilenceMs(settings), ms) << settings;
  Cutter c;
  c.Feed(Bytes{5, 3, 0x90, 0});
  EndRtuFrameAtSilence(c.s);
  EXPECT_EQ(c.s.held, 0);
  c.Feed(RtuFrame({5, 3, 0, 0, 0, 2}));
  EXPECT_EQ(c.server.served.size(), 1u) << "the next frame begins at the first byte after the silence";
}

// The RTU slave blocks on the runtime's end of a pty pair (COM8); BOOL 1
// enable, 2 open; DINT 1 unit id, 10-15 counters; STRING 1 settings, 2 map.
class RtuSlaveBlocks : public ::testing::Test {
 protected:
  static tools::ModbusSectionWriter Map() {
    tools::ModbusSectionWriter m;
    m.SlaveMap(1, 5, "Line").Area(10, 1, 3, 0, 10);
    return m;
  }
  void SetUp() override {
    ASSERT_EQ(rig_.db().result(), 0);
    ASSERT_TRUE(pair_.ok());
    rig_.SetBool(1, true);
    rig_.SetText(1, "COM8,19200,N,8,1");
    rig_.SetText(2, "Line");
    rig_.SetDint(1, 5);
  }
  uint8_t* Registers() { return static_cast<uint8_t*>(FromEngine(rig_.vmdb(), rig_.db().Request(0)->data)); }
  // Sends a frame and runs the block until it has taken it (10 s at most);
  // then what the device receives, up to `wanted` bytes.
  std::string Exchange(RigBlock& block, const std::vector<uint16_t>& words, const Bytes& frame, size_t wanted) {
    const auto& s = *reinterpret_cast<const RtuSlaveInstance*>(block.instance());
    const uint32_t before = s.counters[kGoodCrc] + s.counters[kCrcErrors];
    pair_.Send(std::string(frame.begin(), frame.end()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.counters[kGoodCrc] + s.counters[kCrcErrors] == before && std::chrono::steady_clock::now() < end) {
      block.Run(words);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wanted != 0 ? pair_.Receive(wanted) : std::string();
  }

  // Declared before the pair, so it is removed after the pair's links are gone.
  struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("mbrtu" + std::to_string(getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  TempDir dir_;
  wbclient::PtyPair pair_{dir_.path, 8};
  ModbusBlockRig rig_{Map()};
};

TEST_F(RtuSlaveBlocks, ExdAnswersItsUnitAndCountsFrames) {
  StoreU16(Registers(), 0x0102);
  RigBlock block(rig_, "MBSLAVERTUEXD");
  const std::vector<uint16_t> words{1, 1, 1, 2, 2, 10, 11, 12, 13, 14, 15};
  block.Run(words);
  ASSERT_TRUE(rig_.Bool(2));
  const Bytes request = RtuFrame({5, 3, 0, 0, 0, 1});
  const std::string reply = Exchange(block, words, request, 7);
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), RtuFrame({5, 3, 2, 1, 2}));
  block.Run(words);
  EXPECT_EQ(rig_.Dint(10), 1) << "frames for the unit";
  EXPECT_EQ(rig_.Dint(11), 1) << "good CRC";
  EXPECT_EQ(rig_.Dint(13), 1) << "normal replies";
  Bytes bad = RtuFrame({5, 3, 0, 0, 0, 1});
  bad[6] ^= 1;
  Exchange(block, words, bad, 0);
  block.Run(words);
  EXPECT_EQ(rig_.Dint(15), 1) << "CRC errors";
  // Declared with ten parameters, the CRC-error counter is not written.
  rig_.SetDint(15, -7);
  block.Run(std::vector<uint16_t>(words.begin(), words.begin() + 10));
  EXPECT_EQ(rig_.Dint(15), -7);
  rig_.SetBool(1, false);
  block.Run(words);
  EXPECT_FALSE(rig_.Bool(2));
  EXPECT_TRUE(pair_.PortFree());
}

// The block on a driven tick, so that the line is silent only where the
// test says so (a loaded machine may pause the pair's relay mid-frame).
class RtuSlaveSilence : public RtuSlaveBlocks {
 protected:
  void SetUp() override {
    RtuSlaveBlocks::SetUp();
    ClockFreezeTick(50000);
    block_.Run(words_);
    ASSERT_TRUE(rig_.Bool(2));
  }
  void TearDown() override { ClockReleaseAll(); }
  const RtuSlaveInstance& State() { return *reinterpret_cast<const RtuSlaveInstance*>(block_.instance()); }
  // Runs the block until it holds `held` bytes (10 s at most).
  bool RunUntilHeld(uint16_t held) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State().held != held && std::chrono::steady_clock::now() < end) {
      block_.Run(words_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return State().held == held;
  }
  void Send(const Bytes& bytes) { pair_.Send(std::string(bytes.begin(), bytes.end())); }

  const std::vector<uint16_t> words_{1, 1, 1, 2, 2, 10, 11, 12, 13, 14, 15};
  RigBlock block_{rig_, "MBSLAVERTUEXD"};
};

// A master sends a request that arrives damaged, waits for the answer in
// vain, and goes on. The damaged request's third byte makes it look like the
// start of a 149-byte reply of another slave; the silence after it ends it,
// so each following request is answered at once, and only once.
TEST_F(RtuSlaveSilence, AfterADamagedRequestEveryGoodOneIsAnsweredOnce) {
  for (uint16_t i = 0; i < 3; ++i) StoreU16(Registers() + 2 * i, static_cast<uint16_t>(0x1100 + i));
  Bytes damaged = RtuFrame({5, 3, 0x90, 0, 0, 1});
  damaged.back() ^= 0x55;
  Send(damaged);
  ASSERT_TRUE(RunUntilHeld(8));
  EXPECT_EQ(State().counters[kCrcErrors], 1u);
  ClockStepTick(100);  // the master's time-out: the line is silent, the cycles go on
  block_.Run(words_);
  EXPECT_EQ(State().held, 0) << "the silence ended the damaged frame";
  struct Exchange {
    Bytes request, reply;
  } exchanges[] = {
      {RtuFrame({5, 3, 0, 0, 0, 1}), RtuFrame({5, 3, 2, 0x11, 0x00})},
      {RtuFrame({5, 3, 0, 1, 0, 2}), RtuFrame({5, 3, 4, 0x11, 0x01, 0x11, 0x02})},
      {RtuFrame({5, 3, 0, 2, 0, 1}), RtuFrame({5, 3, 2, 0x11, 0x02})},
  };
  for (const Exchange& e : exchanges) {
    Send(e.request);
    const uint32_t replies = State().counters[kNormalReplies];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State().counters[kNormalReplies] == replies && std::chrono::steady_clock::now() < end) {
      block_.Run(words_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    block_.Run(words_);  // the rest of the reply, if the port took it in pieces
    const std::string reply = pair_.Receive(e.reply.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.end()), e.reply);
  }
  block_.Run(words_);
  EXPECT_EQ(rig_.Dint(13), 3) << "normal replies: no stale ones";
  EXPECT_EQ(rig_.Dint(15), 1) << "CRC errors: the damaged request";
  EXPECT_EQ(State().held, 0);
}

// Bytes that stop for less than 3.5 characters still make one frame; a
// longer pause ends the frame (4 ms at 19200 baud, with the tick's step).
TEST_F(RtuSlaveSilence, OnlyASilenceOf3Point5CharactersEndsAFrame) {
  const Bytes request = RtuFrame({5, 3, 0, 0, 0, 1});
  const Bytes head(request.begin(), request.begin() + 5);
  const Bytes tail(request.begin() + 5, request.end());

  Send(head);
  ASSERT_TRUE(RunUntilHeld(5));
  ClockStepTick(3);
  block_.Run(words_);
  EXPECT_EQ(State().held, 5) << "3 ms: the frame goes on";
  Send(tail);
  ASSERT_TRUE(RunUntilHeld(0));
  EXPECT_EQ(State().counters[kNormalReplies], 1u) << "answered";
  EXPECT_EQ(pair_.Receive(7).size(), 7u);

  Send(head);
  ASSERT_TRUE(RunUntilHeld(5));
  ClockStepTick(4);
  block_.Run(words_);
  EXPECT_EQ(State().held, 0) << "4 ms: the frame ended unfinished";
  EXPECT_EQ(State().counters[kNormalReplies], 1u);
}

TEST_F(RtuSlaveBlocks, StaysClosedWithoutItsMap) {
  RigBlock block(rig_, "MBSLAVERTUEX");
  rig_.SetText(2, "Nowhere");
  block.Run({1, 1, 1, 2, 2});
  EXPECT_FALSE(rig_.Bool(2));
  EXPECT_TRUE(pair_.PortFree());
  rig_.SetText(2, "");
  block.Run({1, 1, 1, 2, 2});
  EXPECT_TRUE(rig_.Bool(2)) << "an empty name is the default map";
}

TEST_F(RtuSlaveBlocks, MbpollReadsAndWritesThroughTheBlock) {
  if (access("/usr/bin/mbpoll", X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "mbpoll missing (scripts/deps.sh installs it)";
  // mbpoll opens the device end as well; the pair's own handle there is not read meanwhile.
  StoreU16(Registers() + 4, 4321);
  RigBlock block(rig_, "MBSLAVERTU");
  const std::vector<uint16_t> words{1, 1, 1, 2};
  std::atomic<bool> stop{false};
  block.Run(words);
  ASSERT_TRUE(rig_.Bool(2));
  std::thread cycle([&] {
    while (!stop) {
      block.Run(words);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const std::string device = pair_.device_end().string();
  const std::string read = RunCommand("/usr/bin/mbpoll -m rtu -a 5 -b 19200 -P none -t 4 -r 3 -c 1 -1 -o 2 " + device);
  const std::string write =
      RunCommand("/usr/bin/mbpoll -m rtu -a 5 -b 19200 -P none -t 4 -r 2 -1 -o 2 " + device + " 77");
  stop = true;
  cycle.join();
  EXPECT_NE(read.find("4321"), std::string::npos) << read;
  EXPECT_NE(write.find("Written 1 references"), std::string::npos) << write;
  EXPECT_EQ(LoadU16(Registers() + 2), 77);
}

// DINT 20-22 outputs; STRING 3 the map name; BOOL 5 pop.
TEST(LastRequest, PopsTheHistoryNewestFirst) {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Line").Area(10, 1, 3, 0, 100);
  ModbusBlockRig rig(m);
  ASSERT_EQ(rig.db().result(), 0);
  uint8_t reply[kModbusReplyCapacity];
  for (const Bytes& request : {Bytes{5, 3, 0, 1, 0, 2}, Bytes{5, 6, 0, 7, 0, 1}, Bytes{5, 3, 0, 20, 0, 30}}) {
    ServeModbusUnit(rig.vmdb(), request.data(), static_cast<uint32_t>(request.size()), reply, false, 0);
  }
  RigBlock block(rig, "MBSLAVELASTREQ");
  const std::vector<uint16_t> words{5, 3, 20, 21, 22};
  rig.SetBool(5, true);
  struct Expected {
    int32_t function, address, quantity;
  };
  for (const Expected& e : {Expected{3, 20, 30}, Expected{6, 7, 1}, Expected{3, 1, 2}, Expected{0, 0, 0}}) {
    block.Run(words);
    EXPECT_EQ(rig.Dint(20), e.function);
    EXPECT_EQ(rig.Dint(21), e.address);
    EXPECT_EQ(rig.Dint(22), e.quantity);
  }
  rig.SetText(3, "Nowhere");
  block.Run(words);
  EXPECT_EQ(rig.Dint(20), -1);
  EXPECT_EQ(rig.Dint(21), 0);
}

}  // namespace
}  // namespace velmora
