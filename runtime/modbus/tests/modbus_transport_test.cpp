// The four client transports against devices the test plays: TCP and UDP on
// loopback, RTU and ASCII on a pty; and the reply receivers fed byte by byte.
#include <gtest/gtest.h>

#include <deque>

#include "foundation/vmdb.h"
#include "missing_tool.h"
#include "modbus/modbus_transport.h"
#include "modbus_client_rig.h"

namespace velmora {
namespace {

using tools::ModbusRequestDesc;
using tools::ModbusSectionWriter;

// The pty devices stand for this port number; the "COM13" in the address texts below has to agree
// with it.
constexpr int kCom = 13;

// A source that hands out its bytes in the chunk sizes it was given.
class ScriptedSource : public ModbusByteSource {
 public:
  ScriptedSource(const std::string& bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  uint16_t Read(uint8_t* into, uint16_t room, bool* broken) override {
    if (at_ >= bytes_.size()) {
      *broken = lost_at_end_;
      return 0;
    }
    // Capped by room as well as by the chunk, so whatever the receiver did not ask for stays
    // behind and rest() can show it.
    const size_t n = std::min({size_t{room}, chunk_, bytes_.size() - at_});
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<uint16_t>(n);
  }
  std::string rest() const { return bytes_.substr(at_); }
  bool lost_at_end_ = false;

 private:
  std::string bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

std::string Received(const ModbusTransfer& t) { return HexOf(t.frame, t.done); }

// The stream holds a whole reply of transaction 6, a header that is refused and the reply to
// transaction 7, 11 + 6 + 11 = 28 bytes, then two bytes more. Chunks of 1 and 3 cut the headers in
// the middle; 64 offers everything at once and leaves the stopping to the receiver.
TEST(ModbusReceiver, MbapTakesOnlyItsOwnTransaction) {
  const std::string other = Text(Hex("00 06 00 00 00 05 11 03 02 00 01"));
  const std::string too_long = Text(Hex("00 07 00 00 01 01"));  // length 257: the header is dropped
  const std::string mine = Text(Hex("00 07 00 00 00 05 11 03 02 00 09"));
  for (size_t chunk : {1, 3, 64}) {
    SCOPED_TRACE(chunk);
    ModbusTransfer t{};
    t.transaction = 7;
    uint32_t coding = 0;
    ScriptedSource source(other + too_long + mine + "XY", chunk);
    ModbusReceiveResult result = ModbusReceiveResult::kPending;
    // The bound turns a receiver that never completes into a failure instead of a hang; even at
    // one byte a call the 28 bytes fit into 100 passes.
    for (int i = 0; i < 100 && result == ModbusReceiveResult::kPending; ++i) {
      result = ModbusReceiveStream(&t, ModbusWireForm::kMbap, &coding, source);
    }
    ASSERT_EQ(result, ModbusReceiveResult::kComplete);
    EXPECT_EQ(Received(t), "00 07 00 00 00 05 11 03 02 00 09");
    EXPECT_EQ(source.rest(), "XY");  // nothing behind the reply is taken
  }
}

// A serial reply has no length field for the whole frame, so the length follows from the function
// and, for a read, the byte count: 11 03 02 means 3 + 2 data + 2 CRC = 7 bytes, and EE stays out.
// An exception has 3 + 2 bytes, the echo of function 6 has 6 + 2. In ASCII a one-byte LRC takes
// the place of the CRC, so the echo has 7 bytes and the exception 4.
TEST(ModbusReceiver, SerialLengthsFromTheFunction) {
  struct Case {
    const char* name;
    ModbusWireForm form;
    std::string bytes;
    const char* reply;
  };
  const Case cases[] = {
      {"RTU read", ModbusWireForm::kRtu, Text(Hex("11 03 02 00 01 B8 47 EE")), "11 03 02 00 01 B8 47"},
      {"RTU exception", ModbusWireForm::kRtu, Text(Hex("11 83 02 C1 34 00")), "11 83 02 C1 34"},
      {"RTU: an unknown function starts over", ModbusWireForm::kRtu, Text(Hex("11 65 00 11 06 00 01 00 03 9A 9B")),
       "11 06 00 01 00 03 9A 9B"},
      {"ASCII in lower case, CR LF and colon skipped", ModbusWireForm::kAscii, ":1106000100\r\n03e5\r\n:", "11 06 00 01 00 03 E5"},
      {"ASCII exception", ModbusWireForm::kAscii, ":1183026a\r\n", "11 83 02 6A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {1, 2, 5, 300}) {
      ModbusTransfer t{};
      uint32_t coding = c.form == ModbusWireForm::kAscii ? kModbusCodingAscii : 0;
      ScriptedSource source(c.bytes, chunk);
      ModbusReceiveResult result = ModbusReceiveResult::kPending;
      for (int i = 0; i < 100 && result == ModbusReceiveResult::kPending; ++i) {
        result = ModbusReceiveStream(&t, c.form, &coding, source);
      }
      ASSERT_EQ(result, ModbusReceiveResult::kComplete) << chunk;
      EXPECT_EQ(Received(t), c.reply) << chunk;
    }
  }
}

TEST(ModbusReceiver, AHalfHexPairWaitsForTheNextRead) {
  ModbusTransfer t{};
  uint32_t coding = kModbusCodingAscii;
  ScriptedSource first(":1", 10);
  EXPECT_EQ(ModbusReceiveStream(&t, ModbusWireForm::kAscii, &coding, first), ModbusReceiveResult::kPending);
  // The digit 1 waits in the low bits beside the half-byte mark until the next source's first
  // digit completes it to 11. A caller that cleared this word between two reads would lose the
  // digit and shift the pairs after it.
  EXPECT_EQ(coding, kModbusCodingAscii | kModbusCodingHalfByte | 0x1);
  ScriptedSource second("18302EA\r\n", 10);
  EXPECT_EQ(ModbusReceiveStream(&t, ModbusWireForm::kAscii, &coding, second), ModbusReceiveResult::kComplete);
  EXPECT_EQ(Received(t), "11 83 02 EA");
  // The frame still lacked seven characters, and no more are taken although the source offered
  // nine.
  EXPECT_EQ(second.rest(), "\r\n");
}

// The three bytes are part of a header. The source reports the loss only at the read after them,
// so this one call has to read on until nothing more comes.
TEST(ModbusReceiver, ALostLinkIsReported) {
  ModbusTransfer t{};
  uint32_t coding = 0;
  ScriptedSource source(Text(Hex("00 01 00")), 8);
  source.lost_at_end_ = true;
  EXPECT_EQ(ModbusReceiveStream(&t, ModbusWireForm::kMbap, &coding, source), ModbusReceiveResult::kBroken);
}

TEST(ModbusReceiver, DatagramsFromThePeerWithTheTransaction) {
  SocketAddress peer{2, 0x1234, 0x0100007F, {}};
  SocketAddress stranger = peer;
  // Only the port differs, which is enough for a refusal even with the right transaction.
  stranger.port = 0x4321;
  const Bytes reply = Hex("00 05 00 00 00 03 11 83 02");
  ModbusTransfer t{};
  t.transaction = 5;
  EXPECT_FALSE(ModbusAcceptDatagram(&t, true, peer, stranger, reply.data(), reply.size()));
  t.transaction = 6;
  EXPECT_FALSE(ModbusAcceptDatagram(&t, true, peer, peer, reply.data(), reply.size()));
  // The RTU form carries no transaction id.
  EXPECT_TRUE(ModbusAcceptDatagram(&t, false, peer, peer, reply.data(), reply.size()));
  t.transaction = 5;
  EXPECT_TRUE(ModbusAcceptDatagram(&t, true, peer, peer, reply.data(), reply.size()));
  EXPECT_EQ(t.done, reply.size());
  EXPECT_EQ(t.frame_length, reply.size());
}

// One connection and one request of function 3 (10 registers from 0 of unit
// 17) with 20 bytes of data.
class TransportTest : public ::testing::Test {
 protected:
  // Each call replaces the database that c_ and r_ point into, so a connection opened before has
  // to be closed first, while c_ still reaches it. The data size goes with the quantity: 10
  // registers of 2 bytes are 20.
  void Build(const std::string& address, uint16_t port, uint16_t flags, uint16_t function = 3,
             uint16_t quantity = 10, uint16_t data_size = 20) {
    ModbusSectionWriter m;
    m.Connection(1, port, address, flags);
    ModbusRequestDesc r;
    r.id = 1;
    r.connection = 1;
    r.unit = 17;
    r.function = function;
    r.quantity = quantity;
    r.data_size = data_size;
    r.timeout = 500;
    m.Request(r);
    db_ = std::make_unique<ModbusVmdb>(ClientImage(m));
    ASSERT_EQ(db_->result(), 0);
    c_ = db_->Connection(0);
    r_ = db_->Request(0);
  }
  void TearDown() override {
    if (c_ != nullptr) ModbusCloseConnection(c_);
  }

  // Resolves the peer before the open and returns the state the open left: idle when ready,
  // connecting when ModbusPollConnect has to finish it, or a connection error.
  uint16_t Open() {
    ModbusResolvePeer(db_->vmdb(), c_);
    return ModbusOpenConnection(db_->vmdb(), c_);
  }
  // The form follows the connection's serial flag and not the transport, so UDP with that flag
  // gets an RTU frame.
  void BuildRequest() { ASSERT_TRUE(BuildModbusRequest(db_->vmdb(), &c_->transfer, c_->serial != 0, 17, r_)); }
  // Sends until the whole frame is out (state 4) or the bound passes.
  bool SendAll() {
    c_->transfer.state = kModbusSending;
    // One ModbusSend may not get the whole frame out, so it is repeated. The second test is needed
    // because an error leaves kModbusSending as well.
    return WaitUntil([&] {
      ModbusSend(c_);
      return c_->transfer.state != kModbusSending;
    }) && c_->transfer.state == kModbusSent;
  }
  // The transfer holds first the request's frame and then the reply's, so both counters return to
  // zero here; otherwise the request's counts would be taken for those of the reply.
  void StartWaiting(uint32_t now) {
    c_->transfer.done = c_->transfer.frame_length = 0;
    c_->transfer.sent_tick = now;
    c_->transfer.state = kModbusWaiting;
  }
  // Receives at a frozen `now` until the state leaves 5.
  uint16_t ReceiveUntilDone(uint32_t now = 1000) {
    // With `now` equal to the tick given to StartWaiting no time passes for the reply time-out. A
    // reply that never comes ends at WaitUntil's own bound, and kModbusWaiting is returned.
    WaitUntil([&] {
      ModbusReceive(c_, now);
      return c_->transfer.state != kModbusWaiting;
    });
    return c_->transfer.state;
  }
  // Shows the first two registers as they lie in memory. They come high byte first on the wire and
  // are stored low byte first: 00 2A FF FE becomes 2A 00 FE FF.
  std::string Data() const {
    return HexOf(static_cast<const uint8_t*>(FromEngine(db_->vmdb(), r_->data, 4)), 4);
  }

  std::unique_ptr<ModbusVmdb> db_;
  ModbusConnection* c_ = nullptr;
  ModbusRequest* r_ = nullptr;
};

TEST_F(TransportTest, TcpRoundTrip) {
  TcpDevice device;
  Build("127.0.0.1", device.port(), 0);
  uint16_t state = Open();
  ASSERT_TRUE(state == kModbusIdle || state == kModbusConnecting);
  ASSERT_TRUE(device.Accept());
  ASSERT_TRUE(WaitUntil([&] {
    ModbusPollConnect(c_, 1000, 3000);
    return c_->transfer.state == kModbusIdle;
  }));
  BuildRequest();
  device.Write(Hex("00 00 00 00 00 03 11 83 02"));  // stale: thrown away before the send
  ASSERT_TRUE(SendAll());
  EXPECT_EQ(HexOf(device.Read(12).data(), 12), "00 01 00 00 00 06 11 03 00 00 00 0A");
  StartWaiting(1000);
  // The length 7 covers unit, function, byte count and 4 data bytes, of which this write brings
  // two; the frame of 6 + 7 = 13 bytes is complete only with the second write.
  device.Write(Hex("00 01 00 00 00 07 11 03 04 00 2A"));
  device.Write(Hex("FF FE"));
  ASSERT_EQ(ReceiveUntilDone(), kModbusReplied);
  EXPECT_EQ(c_->transfer.error, 0);
  ParseModbusReply(db_->vmdb(), &c_->transfer, false, 17, r_);
  EXPECT_EQ(r_->error, 0);
  EXPECT_EQ(r_->good, 1);
  EXPECT_EQ(Data(), "2A 00 FE FF");

  // The peer going away is a connection error; the socket goes with it.
  BuildRequest();
  ASSERT_TRUE(SendAll());
  device.Drop();
  StartWaiting(1000);
  EXPECT_EQ(ReceiveUntilDone(), kModbusConnectionError);
  EXPECT_EQ(c_->transfer.error, kModbusConnectionFailed);
  EXPECT_EQ(c_->socket, kNoSocket);
}

TEST_F(TransportTest, ReplyTimeOutCountsFromTheSend) {
  TcpDevice device;
  Build("127.0.0.1", device.port(), 0);
  Open();
  ASSERT_TRUE(device.Accept());
  WaitUntil([&] {
    ModbusPollConnect(c_, 0, 3000);
    return c_->transfer.state == kModbusIdle;
  });
  BuildRequest();
  ASSERT_TRUE(SendAll());
  StartWaiting(4000000000u);  // the tick wraps while it waits
  // 500 is the time-out Build gives the request: 499 after the send it still waits, 500 ends it.
  ModbusReceive(c_, 4000000000u + 499);
  EXPECT_EQ(c_->transfer.state, kModbusWaiting);
  ModbusReceive(c_, 4000000000u + 500);
  // A time-out also ends in kModbusReplied and is told apart by the error. ParseModbusReply then
  // carries it over to the request as state, error and failure count.
  EXPECT_EQ(c_->transfer.state, kModbusReplied);
  EXPECT_EQ(c_->transfer.error, kModbusTimedOut);
  ParseModbusReply(db_->vmdb(), &c_->transfer, false, 17, r_);
  EXPECT_EQ(r_->state, kModbusConnectionError);
  EXPECT_EQ(r_->error, kModbusTimedOut);
  EXPECT_EQ(r_->failed, 1);
}

TEST_F(TransportTest, AConnectThatNeverCompletesFails) {
  // A listener whose queue is full leaves further connects pending.
  Socket listener = kNoSocket;
  ASSERT_EQ(TcpListen(0, 0, &listener), 0);
  const uint16_t port = SocketLocalPort(listener);
  std::vector<Socket> fillers;
  for (int i = 0; i < 8; ++i) {
    Socket s = kNoSocket;
    uint8_t pending = 0;
    TcpConnect("127.0.0.1", port, &s, &pending);
    fillers.push_back(s);
  }
  Build("127.0.0.1", port, 0);
  if (Open() != kModbusConnecting) {
    for (Socket s : fillers) SocketClose(s);
    SocketClose(listener);
    SKIP_WHERE_THE_SYSTEM_CANNOT_SHOW_IT() << "this system completes connects to a full listener";
  }
  ModbusPollConnect(c_, 5000, 500);  // the first poll starts the clock
  ModbusPollConnect(c_, 5499, 500);
  // Noted before the last poll can change the state. With the clock started at 5000 and a limit of
  // 500, the poll at 5499 is still in time and the one at 5500 fails the connect.
  const bool still_pending = c_->transfer.state == kModbusConnecting;
  ModbusPollConnect(c_, 5500, 500);
  for (Socket s : fillers) SocketClose(s);
  SocketClose(listener);
  if (!still_pending) SKIP_WHERE_THE_SYSTEM_CANNOT_SHOW_IT() << "the connect completed after all";
  EXPECT_EQ(c_->transfer.state, kModbusConnectionError);
  EXPECT_EQ(c_->transfer.error, kModbusConnectionFailed);
  EXPECT_EQ(c_->socket, kNoSocket);
}

TEST_F(TransportTest, TcpPeersThatCannotBeReached) {
  struct Case {
    const char* address;
    uint16_t state;
  };
  const Case cases[] = {
      {"no.such.host.invalid", kModbusConnectionError},
      {"127.0.0.1:502", kModbusConnectionError},  // the whole text names the host
      {"", kModbusConnectionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Build(c.address, 502, 0);
    EXPECT_EQ(Open(), c.state);
    EXPECT_EQ(c_->transfer.error, kModbusConnectionFailed);
    ModbusCloseConnection(c_);
  }
  // A refused connect fails at once or at the poll.
  uint16_t port = 0;
  {
    TcpDevice gone;
    port = gone.port();
  }
  Build("127.0.0.1", port, 0);
  Open();
  // `now` stays 0, so the limit of 3000 cannot run out: the error has to come from the refusal
  // itself.
  WaitUntil([&] {
    if (c_->transfer.state == kModbusConnecting) ModbusPollConnect(c_, 0, 3000);
    return c_->transfer.state != kModbusConnecting;
  });
  EXPECT_EQ(c_->transfer.state, kModbusConnectionError);
  EXPECT_EQ(c_->transfer.error, kModbusConnectionFailed);
  EXPECT_EQ(c_->socket, kNoSocket);
}

TEST_F(TransportTest, UdpSendsToThePortOfItsText) {
  UdpDevice device;
  struct Case {
    std::string address;
    uint16_t node_port;
  };
  const Case cases[] = {
      {"UDP:127.0.0.1:" + std::to_string(device.port()), 502},  // the text's port wins
      {"UDP:127.0.0.1", device.port()},                          // else the node's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Build(c.address, c.node_port, 0);
    ASSERT_EQ(Open(), kModbusIdle);
    EXPECT_NE(c_->flags & kModbusOpenedUdp, 0);
    BuildRequest();
    ASSERT_TRUE(SendAll());
    EXPECT_EQ(HexOf(device.Read().data(), 12), "00 01 00 00 00 06 11 03 00 00 00 0A");
    StartWaiting(1000);
    // Another sender's datagram and another transaction are not the reply.
    UdpDevice stranger;
    // Each rejected datagram is wrong in one point: the stranger's has the right transaction 1,
    // the device's first has the right sender. Both carry the value 1 and the true reply 5, so
    // Data() tells which one was taken.
    stranger.SendTo(SocketLocalPort(c_->socket), Hex("00 01 00 00 00 05 11 03 02 00 01"));
    device.Reply(Hex("00 02 00 00 00 05 11 03 02 00 01"));
    device.Reply(Hex("00 01 00 00 00 05 11 03 02 00 05"));
    ASSERT_EQ(ReceiveUntilDone(), kModbusReplied);
    ParseModbusReply(db_->vmdb(), &c_->transfer, false, 17, r_);
    EXPECT_EQ(r_->error, 0);
    EXPECT_EQ(Data(), "05 00 00 00");
    ModbusCloseConnection(c_);
    EXPECT_EQ(c_->socket, kNoSocket);
  }
}

TEST_F(TransportTest, UdpInTheRtuFormCarriesACrc) {
  UdpDevice device;
  // Over UDP the serial flag changes only the form: no MBAP header, and the six request bytes are
  // closed by a CRC. The parse below has to be told the same form.
  Build("UDP:127.0.0.1", device.port(), kModbusSerialLine);
  ASSERT_EQ(Open(), kModbusIdle);
  BuildRequest();
  ASSERT_TRUE(SendAll());
  EXPECT_EQ(HexOf(device.Read().data(), 8), "11 03 00 00 00 0A C7 5D");
  StartWaiting(1000);
  device.Reply(Hex("11 03 02 00 01 B8 47"));
  ASSERT_EQ(ReceiveUntilDone(), kModbusReplied);
  ParseModbusReply(db_->vmdb(), &c_->transfer, true, 17, r_);
  EXPECT_EQ(r_->error, 0);
  EXPECT_EQ(Data(), "01 00 00 00");
}

TEST_F(TransportTest, RtuOnASerialPort) {
  PtyDevice device(kCom);
  ASSERT_TRUE(device.ok());
  Build("COM13,19200,N,8,1", 0, kModbusSerialLine);
  ASSERT_EQ(Open(), kModbusIdle);
  EXPECT_EQ(c_->serial_coding, 0u);
  BuildRequest();
  ASSERT_TRUE(SendAll());
  EXPECT_EQ(HexOf(reinterpret_cast<const uint8_t*>(device.Read(8).data()), 8), "11 03 00 00 00 0A C7 5D");
  StartWaiting(1000);
  device.Write(Text(Hex("11 03 02 00 07 38 45")));
  ASSERT_EQ(ReceiveUntilDone(), kModbusReplied);
  ParseModbusReply(db_->vmdb(), &c_->transfer, true, 17, r_);
  EXPECT_EQ(r_->error, 0);
  EXPECT_EQ(Data(), "07 00 00 00");
}

TEST_F(TransportTest, AsciiOnASerialPort) {
  PtyDevice device(kCom);
  ASSERT_TRUE(device.ok());
  Build("ASCII:COM13,9600", 0, kModbusSerialLine);
  ASSERT_EQ(Open(), kModbusIdle);
  EXPECT_EQ(c_->serial_coding, kModbusCodingAscii);
  BuildRequest();
  ASSERT_TRUE(SendAll());
  // A colon, 7 bytes as 14 digits, CR and LF make 17 characters. The LRC is the negated sum of the
  // bytes: 11 + 03 + 0A = 1E, so E2.
  EXPECT_EQ(device.Read(17), ":11030000000AE2\r\n");
  StartWaiting(1000);
  device.Write(":1103020007e3\r\n");
  ASSERT_EQ(ReceiveUntilDone(), kModbusReplied);
  // ParseModbusReply gets the same `true` as for RTU, so this mark in the transfer is what sets an
  // ASCII reply apart.
  EXPECT_EQ(c_->transfer.ascii_reply, 1);
  ParseModbusReply(db_->vmdb(), &c_->transfer, true, 17, r_);
  EXPECT_EQ(r_->error, 0);
  EXPECT_EQ(Data(), "07 00 00 00");
}

TEST_F(TransportTest, AnAsciiFrameLongerThanTheRingGoesOutWholeAndInOrder) {
  PtyDevice device(kCom);
  ASSERT_TRUE(device.ok());
  // 120 registers take 240 bytes; with 7 bytes in front (unit, function, start, quantity, byte
  // count) and a 2-byte CRC the frame has 249. In the ASCII text the LRC replaces the CRC: 1 + 2 *
  // 248 + 2 = 499 characters.
  Build("ASCII:COM13", 0, kModbusSerialLine, 16, 120, 240);
  ASSERT_EQ(Open(), kModbusIdle);
  auto* data = static_cast<uint8_t*>(FromEngine(db_->vmdb(), r_->data, 240));
  // No two bytes are alike, so a piece sent twice, dropped or out of order changes the text. They
  // must be in place before BuildRequest puts them into the frame.
  for (int i = 0; i < 240; ++i) data[i] = static_cast<uint8_t>(i);
  BuildRequest();
  ASSERT_EQ(c_->transfer.frame_length, 249);
  const uint32_t length = ModbusAsciiLength(249);
  // Keeps the test meaningful: a ring that could hold the whole text would no longer force the
  // send to go out in pieces.
  ASSERT_GT(length, kSerialTxRingSize);
  std::string expected(length, '?');
  ModbusAsciiText(c_->transfer.frame, 249, 0, expected.data(), length);
  std::string got;
  // The device is read while the frame is sent, because a pty takes in only so much before
  // somebody reads.
  std::thread reader([&] { got = device.Read(length); });
  // EXPECT and not ASSERT: returning here with the reader still joinable would terminate the
  // program.
  EXPECT_TRUE(SendAll());
  reader.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.front(), ':');
  EXPECT_EQ(std::count(got.begin(), got.end(), ':'), 1);
}

TEST_F(TransportTest, SerialSettingsChooseTheFraming) {
  PtyDevice device(kCom);
  ASSERT_TRUE(device.ok());
  struct Case {
    const char* address;
    uint16_t state;
    uint32_t coding;
  };
  const Case cases[] = {
      {"ASCII:COM13", kModbusIdle, kModbusCodingAscii},
      {"COM13", kModbusIdle, 0},
      {"ascii:COM13", kModbusConnectionError, 0},  // RTU settings that do not begin with "COM"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Build(c.address, 0, kModbusSerialLine);
    EXPECT_EQ(Open(), c.state);
    EXPECT_EQ(c_->serial_coding, c.coding);
    ModbusCloseConnection(c_);
    EXPECT_EQ(SerialIsOpen(&c_->port), 0);
  }
}

// Prefixes count in upper case only. "UDP:" wins whatever the serial flag says, while "ASCII:"
// needs the flag; any other text here is RTU with the flag and TCP without it.
TEST(ModbusTransportChoice, ByPrefixAndSerialFlag) {
  EXPECT_EQ(ModbusTransportFor("UDP:10.0.0.1", false), ModbusTransportKind::kUdp);
  EXPECT_EQ(ModbusTransportFor("UDP:10.0.0.1", true), ModbusTransportKind::kUdp);
  EXPECT_EQ(ModbusTransportFor("ASCII:COM1", true), ModbusTransportKind::kAscii);
  EXPECT_EQ(ModbusTransportFor("COM1", true), ModbusTransportKind::kRtu);
  EXPECT_EQ(ModbusTransportFor("udp:10.0.0.1", false), ModbusTransportKind::kTcp);
  EXPECT_EQ(ModbusTransportFor("ASCII:COM1", false), ModbusTransportKind::kTcp);
}

}  // namespace
}  // namespace velmora
