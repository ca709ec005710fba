/*
 * Carries one Modbus client exchange at a time over TCP, UDP or a serial port, in steps that the
 * caller repeats. Opening picks a transport from the node's address text; later calls go by what
 * the open left in the connection. A ModbusTransfer is the shared state: its one frame buffer
 * holds first the request and then the reply, with done and frame_length marking progress in both
 * directions. The order is resolve the peer, open, poll a pending TCP connect, build, send,
 * receive, then parse the outcome into the request.
 */
#include "modbus/modbus_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/elapsed_time.h"
#include "foundation/serial_port.h"
#include "foundation/sockets.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_section.h"
#include "text/hex_digit.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

constexpr std::string_view kUdpPrefix = "UDP:";
constexpr std::string_view kAsciiPrefix = "ASCII:";
// Stale input thrown away before a send: at most this many reads of this size.
constexpr int kDrainReads = 32;
constexpr uint16_t kDrainChunk = 32;
constexpr uint16_t kSerialDrainChunk = 64;
// Reads one call of a receiver makes at most, so a flood never holds the cycle.
constexpr int kReceiveReads = 64;
constexpr int kDatagramReads = 32;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // what a name that does not resolve gives
constexpr size_t kSettingsLimit = 255;

// Goes by what the open recorded, not by the address text, so sending, receiving and polling need
// no node lookup. The UDP flag is tested first because a connection with serial set can also run
// over UDP.
ModbusTransportKind KindOf(const ModbusConnection& c) {
  if ((c.flags & kModbusOpenedUdp) != 0) return ModbusTransportKind::kUdp;
  if (c.serial == 0) return ModbusTransportKind::kTcp;
  return (c.serial_coding & kModbusCodingAscii) != 0 ? ModbusTransportKind::kAscii : ModbusTransportKind::kRtu;
}

void SetState(ModbusTransfer* t, uint16_t state, uint16_t error) {
  t->state = state;
  t->error = error;
}

// Resetting to kNoSocket makes a second call harmless, and the send and receive paths test for
// that value before they use the socket.
void CloseSocket(ModbusConnection* c) {
  if (c->socket != kNoSocket) SocketClose(c->socket);
  c->socket = kNoSocket;
}

// A lost TCP connection: the socket goes, the connection is in error.
void Lost(ModbusConnection* c) {
  CloseSocket(c);
  SetState(&c->transfer, kModbusConnectionError, kModbusConnectionFailed);
}

class TcpSource : public ModbusByteSource {
 public:
  explicit TcpSource(Socket socket) : socket_(socket) {}
  uint16_t Read(uint8_t* into, uint16_t room, bool* broken) override {
    uint8_t lost = 0;
    const uint16_t n = TcpReceive(socket_, room, into, &lost);
    *broken = lost != 0;
    return n;
  }

 private:
  Socket socket_;
};

class SerialSource : public ModbusByteSource {
 public:
  explicit SerialSource(SerialPort* port) : port_(port) {}
  uint16_t Read(uint8_t* into, uint16_t room, bool*) override { return SerialRead(port_, room, into); }

 private:
  SerialPort* port_;
};

// Decodes up to `want` bytes of ASCII hex text; a high digit read without its
// low one waits in the coding state. Never reads more characters than the
// wanted bytes need, so nothing behind the reply is consumed.
uint16_t ReadHexBytes(ModbusByteSource& source, uint32_t* coding, uint8_t* into, uint16_t want, bool* broken) {
  char text[2 * kModbusFrameBufferSize];
  uint16_t produced = 0;
  for (int i = 0; i < kReceiveReads && produced < want; ++i) {
    const bool half = (*coding & kModbusCodingHalfByte) != 0;
    // Two characters per missing byte, less one if a high digit already waits: 3 bytes wanted with
    // a digit pending asks for 5 characters. Skipped characters use up room without producing
    // bytes, which is why the loop reads again.
    const auto room = static_cast<uint16_t>(2 * (want - produced) - (half ? 1 : 0));
    const uint16_t n = source.Read(reinterpret_cast<uint8_t*>(text), room, broken);
    if (n == 0 || *broken) break;
    for (uint16_t k = 0; k < n; ++k) {
      const int digit = HexDigitValue(static_cast<char>(text[k]));
      if (digit < 0) continue;
      if ((*coding & kModbusCodingHalfByte) != 0) {
        // A waiting 'A' followed by '5' gives 0xA5.
        into[produced++] = static_cast<uint8_t>((*coding & 0xF) << 4 | static_cast<uint32_t>(digit));
        *coding &= ~(kModbusCodingHalfByte | 0xFu);
      } else {
        *coding = (*coding & ~0xFu) | kModbusCodingHalfByte | static_cast<uint32_t>(digit);
      }
    }
  }
  return produced;
}

// The node's text as a C string, cut to `limit` characters.
std::string NodeText(std::string_view text, size_t limit) { return std::string(text.substr(0, limit)); }

bool ConnectionNode(Vmdb* vmdb, const ModbusConnection* c, ModbusNode* node) {
  return ModbusNodeAt(vmdb, c->node, node) && node->type == kModbusNodeConnection;
}

// The flag is set before anything can fail, so even after a failed open KindOf and
// ModbusCloseConnection treat the connection as UDP. There is no handshake to wait for, so success
// goes straight to idle.
uint16_t OpenUdp(ModbusConnection* c) {
  c->flags |= kModbusOpenedUdp;
  CloseSocket(c);
  if (c->peer.resolved == 0) return kModbusConnectionError;
  Socket socket = kNoSocket;
  if (UdpOpen(0, &socket) != 0) return kModbusConnectionError;
  c->socket = socket;
  return kModbusIdle;
}

// Overwriting serial_coding on success records the framing for KindOf and drops a half-read hex
// digit from earlier use.
uint16_t OpenSerial(ModbusConnection* c, std::string_view settings, bool ascii) {
  if (SerialIsOpen(&c->port)) SerialClose(&c->port);
  SerialInit(&c->port);
  const std::string text = NodeText(settings, kSettingsLimit);
  if (SerialOpen(&c->port, text.c_str()) == 0) return kModbusConnectionError;
  c->serial_coding = ascii ? kModbusCodingAscii : 0;
  return kModbusIdle;
}

uint16_t OpenTcp(ModbusConnection* c) {
  CloseSocket(c);
  if (c->peer.resolved == 0) return kModbusConnectionError;
  // The resolved address as dotted text: connecting to it never looks a name up.
  const auto* a = reinterpret_cast<const uint8_t*>(&c->peer.address.address);
  char host[16];
  std::snprintf(host, sizeof host, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  Socket socket = kNoSocket;
  uint8_t pending = 0;
  if (TcpConnect(host, LoadBe16(&c->peer.address.port), &socket, &pending) != 0) return kModbusConnectionError;
  c->socket = socket;
  // A connect still in progress is finished by ModbusPollConnect; one that completed at once skips
  // that state.
  return pending != 0 ? kModbusConnecting : kModbusIdle;
}

// Throws away at most 32 reads of 32 bytes, 1024 bytes in all, so that a late reply is not taken
// for the answer to the coming request. Reading also reveals a connection that has been lost.
void DrainTcp(ModbusConnection* c) {
  uint8_t stale[kDrainChunk];
  for (int i = 0; i < kDrainReads; ++i) {
    uint8_t broken = 0;
    const uint16_t n = TcpReceive(c->socket, sizeof stale, stale, &broken);
    if (broken != 0) {
      Lost(c);
      return;
    }
    if (n == 0) return;
  }
}

void SendTcp(ModbusConnection* c) {
  ModbusTransfer* t = &c->transfer;
  if (c->socket == kNoSocket) return;
  DrainTcp(c);
  // The drain may just have found the link broken and closed the socket.
  if (c->socket == kNoSocket) return;
  uint8_t broken = 0;
  const uint16_t left = t->frame_length > t->done ? t->frame_length - t->done : 0;
  // A partial send leaves the state unchanged, and the next call goes on from done: with 5 of 12
  // bytes out, it offers the 7 bytes from frame + 5.
  const uint16_t sent = TcpSend(c->socket, left, t->frame + t->done, &broken);
  if (broken != 0) {
    Lost(c);
    return;
  }
  t->done = static_cast<uint16_t>(t->done + sent);
  if (t->done >= t->frame_length) SetState(t, kModbusSent, 0);
}

// A datagram goes out whole or not at all, so done jumps straight to frame_length. Up to 32
// waiting datagrams are dropped first, whoever sent them.
void SendUdp(ModbusConnection* c) {
  ModbusTransfer* t = &c->transfer;
  if (c->socket == kNoSocket || t->frame_length == 0) return;
  uint8_t stale[kDrainChunk];
  SocketAddress from{};
  for (int i = 0; i < kDrainReads && UdpReceiveFrom(c->socket, stale, sizeof stale, &from) != 0; ++i) {
  }
  // A datagram that cannot go out is tried again at the next step.
  if (UdpSendTo(c->socket, &c->peer.address, t->frame, t->frame_length) != 0) return;
  t->done = t->frame_length;
  SetState(t, kModbusSent, 0);
}

void SendSerial(ModbusConnection* c, bool ascii) {
  ModbusTransfer* t = &c->transfer;
  if (!SerialIsOpen(&c->port)) return;
  // Keeps the framing bit and clears a waiting high digit, which would otherwise pair with the
  // first digit of the new reply and shift every byte after it.
  c->serial_coding &= kModbusCodingAscii;
  uint8_t stale[kSerialDrainChunk];
  for (int i = 0; i < kDrainReads && SerialRead(&c->port, sizeof stale, stale) != 0; ++i) {
  }
  if (!ascii) {
    const uint16_t left = t->frame_length > t->done ? t->frame_length - t->done : 0;
    t->done = static_cast<uint16_t>(t->done + SerialWrite(&c->port, left, t->frame + t->done));
    if (t->done >= t->frame_length) SetState(t, kModbusSent, 0);
    return;
  }
  // In ASCII bytes done counts the characters of the text: a frame longer
  // than the transmit ring goes out whole and in order over several steps.
  const uint32_t total = ModbusAsciiLength(t->frame_length);
  char text[2 * kModbusFrameBufferSize + 8];
  // The text is made from the binary frame again at each step, starting at character done, so no
  // text has to be kept between steps.
  const uint32_t n = ModbusAsciiText(t->frame, t->frame_length, t->done, text, sizeof text);
  t->done = static_cast<uint16_t>(t->done + SerialWrite(&c->port, static_cast<uint16_t>(n), text));
  if (t->done >= total) SetState(t, kModbusSent, 0);
}

// Datagrams that are not accepted are dropped and the next one is read, up to 32 per call. If none
// fits, the state stays as it is and a later call looks again.
void ReceiveUdp(ModbusConnection* c) {
  ModbusTransfer* t = &c->transfer;
  if (c->socket == kNoSocket) return;
  uint8_t datagram[kModbusFrameBufferSize];
  for (int i = 0; i < kDatagramReads; ++i) {
    SocketAddress from{};
    const uint16_t n = UdpReceiveFrom(c->socket, datagram, sizeof datagram, &from);
    if (n == 0) return;
    // A connection with serial set carries RTU frames over UDP, which have no transaction id to
    // compare.
    if (ModbusAcceptDatagram(t, c->serial == 0, c->peer.address, from, datagram, n)) {
      SetState(t, kModbusReplied, 0);
      return;
    }
  }
}

void ReceiveStreamOn(ModbusConnection* c, ModbusWireForm form, ModbusByteSource& source) {
  ModbusTransfer* t = &c->transfer;
  switch (ModbusReceiveStream(t, form, &c->serial_coding, source)) {
    case ModbusReceiveResult::kComplete:
      // Kept for ParseModbusReply, which has only the transfer and must know which form to judge
      // the frame by.
      t->ascii_reply = form == ModbusWireForm::kAscii ? 1 : 0;
      SetState(t, kModbusReplied, 0);
      break;
    case ModbusReceiveResult::kBroken:
      Lost(c);
      break;
    case ModbusReceiveResult::kPending:
      break;
  }
}

}  // namespace

// The UDP prefix wins whether or not `serial` is set, while "ASCII:" counts only with `serial`;
// without it such a text selects TCP.
ModbusTransportKind ModbusTransportFor(std::string_view address, bool serial) {
  if (address.substr(0, kUdpPrefix.size()) == kUdpPrefix) return ModbusTransportKind::kUdp;
  if (!serial) return ModbusTransportKind::kTcp;
  return address.substr(0, kAsciiPrefix.size()) == kAsciiPrefix ? ModbusTransportKind::kAscii
                                                                 : ModbusTransportKind::kRtu;
}

void ModbusResolvePeer(Vmdb* vmdb, ModbusConnection* c) {
  // Cleared first, so each early return below leaves the connection without a peer instead of with
  // an older one.
  c->peer = ModbusClientPeer{};
  ModbusNode node;
  if (!ConnectionNode(vmdb, c, &node)) return;
  const std::string_view text = node.Text(node_field::kText);
  const uint16_t port = node.U16(node_field::kPortOrUnit);
  std::string peer;
  switch (ModbusTransportFor(text, c->serial != 0)) {
    case ModbusTransportKind::kTcp:
      // The whole text names the host: a colon in it names none.
      if (text.find(':') != std::string_view::npos) return;
      peer = std::string(text);
      break;
    case ModbusTransportKind::kUdp:
      peer = std::string(text.substr(kUdpPrefix.size()));
      break;
    default:
      return;
  }
  if (peer.empty()) return;
  SocketAddress address{};
  ParseSocketAddress(&address, peer.c_str(), port);
  if (address.address == kNoAddress) return;
  c->peer.address = address;
  c->peer.resolved = 1;
}

// A missing node, or one of another type, keeps the initial error state. A pending TCP connect
// leaves the transfer's error as it was; only idle clears it.
uint16_t ModbusOpenConnection(Vmdb* vmdb, ModbusConnection* c) {
  ModbusTransfer* t = &c->transfer;
  // Makes the first ModbusPollConnect after this open start the time limit afresh.
  c->peer.connect_timed = 0;
  ModbusNode node;
  uint16_t state = kModbusConnectionError;
  if (ConnectionNode(vmdb, c, &node)) {
    const std::string_view text = node.Text(node_field::kText);
    switch (ModbusTransportFor(text, c->serial != 0)) {
      case ModbusTransportKind::kUdp:
        state = OpenUdp(c);
        break;
      case ModbusTransportKind::kRtu:
        state = OpenSerial(c, text, false);
        break;
      case ModbusTransportKind::kAscii:
        state = OpenSerial(c, text.substr(kAsciiPrefix.size()), true);
        break;
      case ModbusTransportKind::kTcp:
        state = OpenTcp(c);
        break;
    }
  }
  t->state = state;
  if (state == kModbusConnectionError) t->error = kModbusConnectionFailed;
  if (state == kModbusIdle) t->error = 0;
  return state;
}

// Chooses the serial port only when the connection was not opened as UDP, since a connection with
// serial set may hold a socket instead. The transfer's state is left untouched.
void ModbusCloseConnection(ModbusConnection* c) {
  if (c->serial != 0 && (c->flags & kModbusOpenedUdp) == 0) {
    SerialClose(&c->port);
    SerialInit(&c->port);
    c->serial_coding = 0;
    return;
  }
  CloseSocket(c);
}

void ModbusPollConnect(ModbusConnection* c, uint32_t now, uint32_t limit_ms) {
  if (KindOf(*c) != ModbusTransportKind::kTcp) return;
  // The limit runs from the first poll, not from the open: first polled at tick 1000 with a limit
  // of 3000 ms, the connect is given up once 3000 ms have elapsed since that tick.
  if (c->peer.connect_timed == 0) {
    c->peer.connect_tick = now;
    c->peer.connect_timed = 1;
  }
  uint8_t failed = 0;
  if (TcpConnectPoll(c->socket, &failed) == 0) {
    SetState(&c->transfer, kModbusIdle, 0);
    return;
  }
  if (failed != 0 || ElapsedMsFromTo(c->peer.connect_tick, now) >= limit_ms) Lost(c);
}

// The frame is built in RTU form for every connection with `serial` set; SendSerial turns it into
// text for ASCII. On failure the transfer's length, done and time-out keep their former values.
bool BuildModbusRequest(Vmdb* vmdb, ModbusTransfer* t, bool serial, uint16_t unit, const ModbusRequest* request) {
  ModbusNode node;
  if (request->data == 0 || !ModbusNodeAt(vmdb, request->node, &node)) return false;
  ModbusFrameFields fields;
  fields.unit = static_cast<uint8_t>(unit);
  fields.function = node.U16(node_field::kFunction);
  fields.start = node.U16(node_field::kStart);
  fields.quantity = node.U16(node_field::kQuantity);
  fields.data_size = node.U16(node_field::kDataSize);
  if (fields.data_size != 0) {
    fields.data = static_cast<const uint8_t*>(FromEngine(vmdb, request->data, fields.data_size));
    if (fields.data == nullptr) return false;
  }
  // Only a completed ASCII stream sets this to 1. An RTU reply that comes by UDP does not touch
  // it, so it relies on this reset to be judged as RTU.
  t->ascii_reply = 0;
  // Advanced before the frame is built because the id goes into the frame; a build that then fails
  // has still used up an id.
  t->transaction = NextModbusTransaction(t->transaction);
  const uint16_t length =
      BuildModbusFrame(fields, serial ? ModbusWireForm::kRtu : ModbusWireForm::kMbap, t->transaction, t->frame);
  if (length == 0) return false;
  t->frame_length = length;
  t->done = 0;
  t->timeout_ms = node.U16(node_field::kTimeout);
  return true;
}

void ModbusSend(ModbusConnection* c) {
  switch (KindOf(*c)) {
    case ModbusTransportKind::kTcp:
      SendTcp(c);
      break;
    case ModbusTransportKind::kUdp:
      SendUdp(c);
      break;
    case ModbusTransportKind::kRtu:
      SendSerial(c, false);
      break;
    case ModbusTransportKind::kAscii:
      SendSerial(c, true);
      break;
  }
}

void ModbusReceive(ModbusConnection* c, uint32_t now) {
  ModbusTransfer* t = &c->transfer;
  // Tested before any read, so a reply that is still unread when the time runs out is not
  // collected. The state becomes replied with an error, which ParseModbusReply passes on to the
  // request.
  if (ElapsedMsFromTo(t->sent_tick, now) >= t->timeout_ms) {
    SetState(t, kModbusReplied, kModbusTimedOut);
    return;
  }
  switch (KindOf(*c)) {
    case ModbusTransportKind::kTcp:
      if (c->socket != kNoSocket) {
        TcpSource source(c->socket);
        ReceiveStreamOn(c, ModbusWireForm::kMbap, source);
      }
      break;
    case ModbusTransportKind::kUdp:
      ReceiveUdp(c);
      break;
    case ModbusTransportKind::kRtu:
    case ModbusTransportKind::kAscii:
      if (SerialIsOpen(&c->port)) {
        SerialSource source(&c->port);
        const bool ascii = (c->serial_coding & kModbusCodingAscii) != 0;
        ReceiveStreamOn(c, ascii ? ModbusWireForm::kAscii : ModbusWireForm::kRtu, source);
      }
      break;
  }
}

// Works in two stages: with frame_length 0 it gathers the header, then it derives the full length
// and gathers the rest. Both counters stay in the transfer, so a reply arriving in pieces is
// continued by later calls. The pass limit of 64 also bounds the restarts.
ModbusReceiveResult ModbusReceiveStream(ModbusTransfer* t, ModbusWireForm form, uint32_t* coding,
                                        ModbusByteSource& source) {
  const bool mbap = form == ModbusWireForm::kMbap;
  const uint16_t header = mbap ? kModbusMbapSize : 3;
  for (int i = 0; i < kReceiveReads; ++i) {
    // Frame length 0: the header is still coming.
    const uint16_t goal = t->frame_length != 0 ? t->frame_length : header;
    // A fully sent 12-byte request, with done and frame_length both 12, would land here and be
    // reset so that the header can be read. The size test keeps a goal larger than the frame
    // buffer from being read into it.
    if (t->done >= goal || goal > kModbusFrameBufferSize) {  // a transfer the receiver did not leave
      t->done = t->frame_length = 0;
      continue;
    }
    // Asks only for what the current stage lacks, so bytes of a following frame stay in the
    // source.
    const auto want = static_cast<uint16_t>(goal - t->done);
    bool broken = false;
    const uint16_t n = form == ModbusWireForm::kAscii ? ReadHexBytes(source, coding, t->frame + t->done, want, &broken)
                                                      : source.Read(t->frame + t->done, want, &broken);
    if (broken) return ModbusReceiveResult::kBroken;
    // In ASCII this can also mean that a single high digit arrived; it waits in `coding`.
    if (n == 0) return ModbusReceiveResult::kPending;
    t->done = static_cast<uint16_t>(t->done + std::min(n, want));
    if (t->frame_length == 0) {
      if (t->done < header) continue;
      // The MBAP length field at offset 4 counts the bytes after the header, so a value of 5 gives
      // 5 + kModbusMbapSize. A result of 0 marks a header that cannot be used.
      const uint16_t expected =
          mbap ? (LoadBe16(t->frame + 4) <= kModbusMaxMbapLength ? LoadBe16(t->frame + 4) + kModbusMbapSize : 0)
               : ModbusSerialReplyLength(t->frame[1], t->frame[2], form == ModbusWireForm::kAscii);
      if (expected == 0) {
        t->done = 0;  // not a reply this receiver takes: start over
        continue;
      }
      t->frame_length = expected;
    }
    if (t->done < t->frame_length) continue;
    // Tested only once the whole frame is in, so that dropping it leaves the stream at the start
    // of the next frame.
    if (mbap && LoadBe16(t->frame) != t->transaction) {
      t->done = t->frame_length = 0;  // another transaction's reply
      continue;
    }
    return ModbusReceiveResult::kComplete;
  }
  return ModbusReceiveResult::kPending;
}

// Both address and port must match the peer. The length fields inside the datagram are not checked
// here; done and frame_length simply take the number of bytes received, and JudgeModbusReply gets
// that count.
bool ModbusAcceptDatagram(ModbusTransfer* t, bool mbap, const SocketAddress& peer, const SocketAddress& from,
                          const uint8_t* bytes, uint16_t count) {
  if (from.address != peer.address || from.port != peer.port) return false;
  // Two bytes are needed before the transaction id can be read.
  if (mbap && (count < 2 || LoadBe16(bytes) != t->transaction)) return false;
  const auto length = static_cast<uint16_t>(std::min<uint32_t>(count, kModbusFrameBufferSize));
  std::memmove(t->frame, bytes, length);
  t->done = t->frame_length = length;
  return true;
}

// Date and time are stamped for failures as well as for good replies. An error already in the
// transfer, such as a time-out, is copied without looking at the frame, which may hold only part
// of a reply.
void ParseModbusReply(Vmdb* vmdb, ModbusTransfer* t, bool serial, uint16_t unit, ModbusRequest* request) {
  CurrentDateTime(1, &request->date, &request->time_of_day, nullptr);
  if (t->error != 0) {
    request->state = kModbusConnectionError;
    request->error = t->error;
    ModbusCountUp(&request->failed);
    return;
  }
  ModbusNode node;
  ModbusNodeAt(vmdb, request->node, &node);
  const uint16_t data_size = node.U16(node_field::kDataSize);
  auto* data = data_size != 0 ? static_cast<uint8_t*>(FromEngine(vmdb, request->data, data_size)) : nullptr;
  const ModbusWireForm form =
      !serial ? ModbusWireForm::kMbap : t->ascii_reply != 0 ? ModbusWireForm::kAscii : ModbusWireForm::kRtu;
  // The expected function comes from the node because the reply has overwritten the request in the
  // frame buffer. Without a data area the size passed is 0.
  const ModbusReplyVerdict verdict =
      JudgeModbusReply(t->frame, std::min<uint32_t>(t->done, kModbusFrameBufferSize), form, static_cast<uint8_t>(unit),
                       static_cast<uint8_t>(node.U16(node_field::kFunction)), data, data != nullptr ? data_size : 0);
  // An error found in the reply puts the request in the same state as a transport failure; only
  // the error code tells them apart. The connection's own transfer state is not changed here.
  if (verdict.error != 0) {
    request->state = kModbusConnectionError;
    request->error = verdict.error;
    ModbusCountUp(&request->failed);
    return;
  }
  request->state = kModbusIdle;
  request->error = 0;
  ModbusCountUp(&request->good);
  if (verdict.six_byte_values) request->cleared_by_101 = 0;
}

}  // namespace velmora
