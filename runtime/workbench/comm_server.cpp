// Connections, discovery and reply queuing of the workbench server. Every
// socket is non-blocking: a pass moves what is ready and comes back.
#include "workbench/comm_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/os_thread.h"
#include "foundation/sockets.h"
#include "foundation/string_bytes.h"
#include "foundation/trace_print.h"
#include "workbench/file_service.h"

namespace velmora {
namespace {

constexpr uint16_t kListenBacklog = 8;
// Larger than the 4-byte query, so a longer datagram arrives with a length other than 4 and is
// ignored instead of being cut down to a match.
constexpr uint16_t kDiscoveryDatagramSize = 256;
constexpr uint16_t kStatusReplySize = 7;
// The two mark bytes, two length bytes and the kind; the data of a reply starts behind them.
constexpr uint32_t kDataReplyHeader = 5;

// Both 0 and kNoSocket count as no socket, because a cleared slot holds 0. The serial slot fails
// the kSlotTcp test and so never reaches the socket calls.
bool SlotHoldsSocket(const CommSlot& slot) {
  return (slot.flags & kSlotTcp) != 0 && slot.socket != 0 && slot.socket != kNoSocket;
}

// Closes the socket without a test, so the slot must hold one. Clearing the flags to 0 is what
// makes the slot free for SlotForNewConnection.
void FreeSlot(CommSlot* slot) {
  SocketClose(slot->socket);
  std::memset(slot, 0, sizeof *slot);
}

void FreeTcpSlot(CommServer* server, int i) {
  FreeSlot(&server->slots[i]);
  // The timing mark lies in the server, not in the slot, so clearing the slot does not reset it.
  server->request_timed[i] = 0;
}

// A reply that was queued but not yet tried can still be replaced. Once a send step has left a
// rest, the buffer must stay as it is until that rest is gone.
bool CanQueue(const CommSlot* slot) {
  return slot != nullptr && (slot->flags & kSlotInUse) != 0 && (slot->flags & kSlotSending) == 0;
}

// send_length stays fixed while send_left counts down, so the next byte to go is at send_length -
// send_left.
void Queue(CommSlot* slot, uint16_t length) {
  slot->send_length = length;
  slot->send_left = length;
  slot->flags |= kSlotReplyQueued;
}

// Called after every send attempt. With 7 bytes queued and 4 taken, send_left is 3: the slot is
// marked as sending and the next step goes on at offset 4. At 0 the reply flags are cleared and
// the buffer can be used again.
void FinishSend(CommSlot* slot) {
  if (slot->send_left != 0) {
    slot->flags |= kSlotSending;
    return;
  }
  slot->flags &= static_cast<uint16_t>(~(kSlotReplyQueued | kSlotCrcAppended | kSlotSending));
  slot->send_length = 0;
}

void AnswerDiscovery(CommServer* server) {
  uint8_t datagram[kDiscoveryDatagramSize];
  SocketAddress from{};
  const uint16_t n = UdpReceiveFrom(server->discovery_socket, datagram, sizeof datagram, &from);
  if (n != 4 || std::memcmp(datagram, "disc", 4) != 0) return;
  char answer[40];
  // Even two ten-digit numbers would give 29 characters, so the returned length is that of the
  // whole text and stays inside the buffer.
  const int length = std::snprintf(answer, sizeof answer, "disc:%u,%u,J8", server->port, kEventServerPort);
  UdpSendTo(server->discovery_socket, &from, answer, static_cast<uint16_t>(length));
}

// A slot a new connection may take from its holder: nothing moved on it for
// kIdleSlotMs and it holds no request, begun or whole.
bool Yields(const CommServer* server, int i, uint32_t now) {
  const CommSlot& slot = server->slots[i];
  // The serial slot holds no socket and therefore never yields.
  if (!SlotHoldsSocket(slot) || server->request_timed[i] != 0) return false;
  if (slot.received != 0 || (slot.flags & kSlotRequestComplete) != 0) return false;
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
  // is 0x200, or 512 ms.
  return now - server->last_moved[i] >= kIdleSlotMs;
}

// The slot for a new connection: the first free one, else the one that has
// been idle the longest past the limit (its connection is closed); -1 when
// none is either.
int SlotForNewConnection(CommServer* server, uint32_t now) {
  int idlest = -1;
  for (int i = 0; i < kCommSlotCount; ++i) {
    // A free slot wins even when an idle one was seen before it, so a connection is closed only
    // when all slots are taken.
    if (server->slots[i].flags == 0) return i;
    if (Yields(server, i, now) && (idlest < 0 || now - server->last_moved[i] > now - server->last_moved[idlest])) {
      idlest = i;
    }
  }
  if (idlest < 0) return -1;
  TracePrint("Connection %d on port %u closed: idle for %u ms while a new connection needed its slot\n", idlest + 1,
             server->port, now - server->last_moved[idlest]);
  FreeTcpSlot(server, idlest);
  return idlest;
}

void AcceptOne(CommServer* server) {
  const Socket socket = TcpAccept(server->listen_socket);
  if (socket == kNoSocket) return;
  const uint32_t now = TickMs();
  const int i = SlotForNewConnection(server, now);
  if (i < 0) {
    // The connection is accepted before a slot is looked for, so with none to give the peer sees a
    // close at once instead of waiting in the backlog.
    SocketClose(socket);
    return;
  }
  CommSlot& slot = server->slots[i];
  std::memset(&slot, 0, sizeof slot);
  slot.flags = kSlotInUse | kSlotTcp;
  slot.socket = socket;
  // Slot numbers given to callers start at 1, as CommServerSlot expects; 0 stands for no slot.
  slot.number = static_cast<uint16_t>(i + 1);
  server->request_timed[i] = 0;
  // Without this the new connection would inherit the time of the slot's last one and could be
  // taken for idle at once.
  server->last_moved[i] = now;
  // A peer that vanished without closing sends nothing; the probes let the system find that out
  // and break the connection.
  TcpKeepAlive(socket, kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
}

// May free the slot when the connection is broken, so a caller must test the slot again before
// using it.
void TcpSendStep(CommServer* server, int i) {
  CommSlot* slot = &server->slots[i];
  if ((slot->flags & (kSlotReplyQueued | kSlotSending)) == 0) return;
  uint8_t broken = 0;
  const uint16_t sent =
      TcpSend(slot->socket, slot->send_left, slot->send + (slot->send_length - slot->send_left), &broken);
  if (broken != 0) {
    FreeTcpSlot(server, i);
    return;
  }
  // Only bytes that really left count as movement; a peer that takes nothing does not keep its
  // slot busy.
  if (sent != 0) server->last_moved[i] = TickMs();
  slot->send_left = static_cast<uint16_t>(slot->send_left - sent);
  FinishSend(slot);
}

// A request arrives in pieces whose sizes only its header gives (the frame
// header, a Modbus length, the body), and the buffer holds one request, so
// never more than the piece is taken off the socket. What is there is looked
// at once and handed to the collector piece by piece, as separate receives
// would hand it; then as much as the collector took is received: two calls a
// request, however many pieces it has.
//
// The clock of a request starts at its first byte and keeps running through
// dropped headers, so a stream of garbage is timed like one slow request.
void TcpReceiveStep(CommServer* server, int i) {
  CommSlot* slot = &server->slots[i];
  // A complete request stays in the buffer until it is released, so nothing more is read before
  // that.
  if ((slot->flags & kSlotRequestComplete) != 0 || CommSlotWanted(slot) == 0) return;
  uint8_t there[kCommBufferSize];
  uint8_t broken = 0;
  const uint16_t seen = TcpPeek(slot->socket, sizeof there, there, &broken);
  if (broken != 0) {
    FreeTcpSlot(server, i);
    return;
  }
  if (seen == 0) return;
  uint16_t taken = 0;
  // Ends at the end of a request: bytes of the next one were only peeked at and stay in the
  // socket.
  while (taken < seen && (slot->flags & kSlotRequestComplete) == 0) {
    const uint16_t wanted = CommSlotWanted(slot);
    // A piece of 0 bytes would never advance `taken`, and the loop would not end.
    if (wanted == 0) break;
    // With 12 bytes seen, 5 of them taken and 20 wanted, the piece is 7 and the request waits for
    // the rest.
    const uint16_t piece = std::min<uint16_t>(wanted, static_cast<uint16_t>(seen - taken));
    std::memcpy(slot->receive + slot->received, there + taken, piece);
    slot->received = static_cast<uint16_t>(slot->received + piece);
    taken = static_cast<uint16_t>(taken + piece);
    CollectTcpBytes(slot);
  }
  // The same bytes again, now off the socket: no one else reads it.
  if (TcpReceive(slot->socket, taken, there, &broken) != taken || broken != 0) {
    // The collector has already used these bytes. If they cannot be taken off the socket in full,
    // slot and stream no longer agree, and only a new connection sets that right.
    FreeTcpSlot(server, i);
    return;
  }
  const uint32_t now = TickMs();
  server->last_moved[i] = now;
  if (server->request_timed[i] == 0) {
    server->request_timed[i] = 1;
    server->request_started[i] = now;
  }
  // The clock measures arrival only; the time the owner needs for its answer is not counted.
  if ((slot->flags & kSlotRequestComplete) != 0) server->request_timed[i] = 0;
}

// Runs before the receive steps of a pass, so a request past its limit is dropped even if its last
// bytes are already waiting in the socket.
void DropLateRequests(CommServer* server) {
  const uint32_t now = TickMs();
  for (int i = 0; i < kCommSlotCount; ++i) {
    if (!SlotHoldsSocket(server->slots[i]) || server->request_timed[i] == 0) continue;
    if (now - server->request_started[i] < kRequestCompleteMs) continue;
    TracePrint("Workbench connection %d dropped: request not complete in time\n", i + 1);
    FreeTcpSlot(server, i);
  }
}

void SerialSendStep(CommSlot* slot) {
  if ((slot->flags & (kSlotReplyQueued | kSlotSending)) == 0 || !SerialIsOpen(&slot->serial)) return;
  // The CRC is added once, before the first byte leaves. Equal counts alone do not prove that:
  // they are also equal after a write that took nothing, which is why the flag is tested too.
  if (slot->send_left == slot->send_length && (slot->flags & kSlotCrcAppended) == 0) {
    if (slot->send_length + 2u > kCommBufferSize) {
      // No reply this server builds is that long; one that were could not carry its CRC.
      slot->send_left = 0;
      FinishSend(slot);
      return;
    }
    const uint16_t crc = BytesCrc16(slot->send, slot->send_length);
    // The two protocols order the CRC differently. A CRC of 0x1234 goes out as 12 34 behind a
    // reply starting with "J8" and as 34 12, low byte first, behind a Modbus RTU one.
    const bool engine = slot->send_length >= 2 && slot->send[0] == 'J' && slot->send[1] == '8';
    uint8_t* tail = slot->send + slot->send_length;
    tail[0] = static_cast<uint8_t>(engine ? crc >> 8 : crc & 0xFF);
    tail[1] = static_cast<uint8_t>(engine ? crc & 0xFF : crc >> 8);
    slot->send_length = static_cast<uint16_t>(slot->send_length + 2);
    // Both counts grow by 2, so their difference, the offset of the next byte, stays 0.
    slot->send_left = static_cast<uint16_t>(slot->send_left + 2);
    slot->flags |= kSlotCrcAppended;
  }
  const uint16_t written =
      SerialWrite(&slot->serial, slot->send_left, slot->send + (slot->send_length - slot->send_left));
  slot->send_left = static_cast<uint16_t>(slot->send_left - written);
  FinishSend(slot);
}

// Reads the line until it is empty, then waits for a new header. The flags are set afresh, and of
// the old ones only kSlotBadSizeTraced is carried over.
void Resynchronise(CommSlot* slot) {
  uint8_t discard[64];
  while (SerialRead(&slot->serial, sizeof discard, discard) != 0) {
  }
  slot->received = 0;
  slot->expected = 0;
  slot->flags = static_cast<uint16_t>(kSlotInUse | kSlotSerial | (slot->flags & kSlotBadSizeTraced));
}

void SerialReceiveStep(CommSlot* slot) {
  if ((slot->flags & kSlotRequestComplete) != 0 || !SerialIsOpen(&slot->serial)) return;
  const uint16_t wanted = CommSlotWanted(slot);
  if (wanted == 0) return;
  // Takes no more than the collector wants next, so the bytes of a following request stay in the
  // driver and no peek is needed as on TCP.
  const uint16_t got = SerialRead(&slot->serial, wanted, slot->receive + slot->received);
  if (got == 0) return;
  slot->received = static_cast<uint16_t>(slot->received + got);
  if (CollectSerialBytes(slot)) Resynchronise(slot);
}

// The length test keeps Modbus TCP apart: a transaction number of 0x4A38 also reads as "J8", but
// its next two bytes are the protocol number 0, while an engine frame counts at least its kind
// there.
bool IsEngineFrame(const uint8_t* frame) {
  return frame[0] == 'J' && frame[1] == '8' && (frame[2] != 0 || frame[3] != 0);
}

// Accepts null, so the result of CommServerSlot can be passed on for a number out of range.
bool HoldsRequest(const CommSlot* slot) {
  return slot != nullptr && (slot->flags & kSlotInUse) != 0 && (slot->flags & kSlotRequestComplete) != 0;
}

// Kind 21: data 0, 1 (and two words that are not used) is the alive check.
void AnswerAlive(CommServer* server, int number) {
  CommSlot* slot = CommServerSlot(server, number);
  const uint8_t* frame = slot->receive;
  const uint16_t length = static_cast<uint16_t>(frame[2] << 8 | frame[3]);  // kind and data
  // The length counts the kind byte, so 3 is the least that covers frame[5] and frame[6]. The
  // frame 4A 38 00 03 15 00 01 is answered with status 0.
  const bool alive = length >= 3 && frame[5] == 0 && frame[6] == 1;
  CommServerSendStatus(server, number, alive ? 0 : 1);
}

}  // namespace

CommSlot* CommServerSlot(CommServer* server, int slot) {
  if (server == nullptr || slot < 1 || slot > kCommSlotCount) return nullptr;
  return &server->slots[slot - 1];
}

// Clears the structure without closing anything, so a server that is open must go through
// CommServerClose first.
void CommServerOpen(CommServer* server, const CommServerConfig& config) {
  std::memset(server, 0, sizeof *server);
  const bool serial = config.reserved == 0 && config.serial_channel != nullptr;
  if (serial) {
    CommSlot& first = server->slots[0];
    SerialInit(&first.serial);
    // If the line does not open, the flags of the first slot stay 0 and a TCP connection can take
    // it.
    if (SerialOpen(&first.serial, config.serial_channel) == 1) {
      first.flags = kSlotInUse | kSlotSerial;
      first.number = 1;
    }
  }
  SocketStartup();
  // After the clearing above the field is 0, which CommServerListening would take for an open
  // socket.
  server->listen_socket = kNoSocket;
  if (config.port != 0) {
    const uint16_t backlog = serial ? kListenBacklog - 1 : kListenBacklog;
    if (TcpListen(config.port, backlog, &server->listen_socket) != 0) {
      server->listen_socket = kNoSocket;
      // Kept now, since a later socket call may replace the last error; CommServerListenFailure
      // turns it into text.
      server->listen_error = SocketLastError();
    }
  }
  server->port = config.port;
  // Port 0 is no discovery at all: a socket bound to no port would answer nobody.
  server->discovery_socket = kNoSocket;
  if (config.discovery_port != 0 && UdpOpen(config.discovery_port, &server->discovery_socket) != 0) {
    server->discovery_socket = kNoSocket;
    TracePrint("Cannot open discovery port %u: %s\n", config.discovery_port, SocketErrorText(SocketLastError()));
  }
}

void CommServerClose(CommServer* server) {
  for (CommSlot& slot : server->slots) {
    if (SlotHoldsSocket(slot)) SocketClose(slot.socket);
  }
  if (server->listen_socket != 0 && server->listen_socket != kNoSocket) SocketClose(server->listen_socket);
  SocketCleanup();
  if (server->discovery_socket != 0 && server->discovery_socket != kNoSocket) SocketClose(server->discovery_socket);
  if (SerialIsOpen(&server->slots[0].serial)) SerialClose(&server->slots[0].serial);
  CloseTransferFile(server);
  std::memset(server, 0, sizeof *server);
}

bool CommServerListening(const CommServer* server) { return server->listen_socket != kNoSocket; }

uint16_t CommServerDiscoveryPort(const CommServer* server) {
  const Socket socket = server->discovery_socket;
  return socket != kNoSocket && socket != 0 ? SocketLocalPort(socket) : 0;
}

const char* CommServerListenFailure(const CommServer* server) {
  if (CommServerListening(server)) return "";
  // With port 0 no listen was tried, so there is no socket error to show.
  return server->port == 0 ? "no port given" : SocketErrorText(server->listen_error);
}

// Without `ready` every open socket is tried; with it only those reported as ready. The serial
// line is tried in either case.
void CommServerPoll(CommServer* server, const ReadyWait* ready) {
  const auto worth_trying = [ready](Socket socket) {
    return socket != kNoSocket && socket != 0 && (ready == nullptr || ready->Ready(socket));
  };
  if (worth_trying(server->discovery_socket)) AnswerDiscovery(server);
  if (worth_trying(server->listen_socket)) AcceptOne(server);
  DropLateRequests(server);
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (int i = 0; i < kCommSlotCount; ++i) {
      if (!SlotHoldsSocket(server->slots[i]) || !worth_trying(server->slots[i].socket)) continue;
      TcpSendStep(server, i);
      // The send step may have freed the slot.
      if (SlotHoldsSocket(server->slots[i])) TcpReceiveStep(server, i);
    }
  }
  CommSlot& first = server->slots[0];
  if ((first.flags & kSlotSerial) != 0 && SerialIsOpen(&first.serial)) {
    for (int step = 0; step < 2; ++step) {
      SerialSendStep(&first);
      SerialReceiveStep(&first);
    }
  }
}

void CommServerWatch(const CommServer* server, ReadyWait* wait) {
  if (server->discovery_socket != kNoSocket && server->discovery_socket != 0) {
    wait->AddSocket(server->discovery_socket, false);
  }
  if (server->listen_socket != kNoSocket && server->listen_socket != 0) wait->AddSocket(server->listen_socket, false);
  for (const CommSlot& slot : server->slots) {
    if (!SlotHoldsSocket(slot)) continue;
    // While a reply waits to leave, the wait is told so through the second argument of AddSocket;
    // otherwise the socket is watched for what arrives.
    const bool sending = (slot.flags & (kSlotReplyQueued | kSlotSending)) != 0;
    // A held request's connection is not read until it is answered: what
    // waits on it (more bytes, a close) would end every wait at once.
    if ((slot.flags & kSlotAnswerPending) != 0 && !sending) continue;
    wait->AddSocket(slot.socket, sending);
  }
  const CommSlot& first = server->slots[0];
  if ((first.flags & kSlotSerial) != 0) wait->AddSerialLine(&first.serial);
}

// Returns the kind of the first complete request that is not held, searching from slot 1. The slot
// is not marked, so the same request comes back on every call until the caller releases or holds
// it.
int CommServerNextRequest(CommServer* server, int* slot_out) {
  for (int i = 1; i <= kCommSlotCount; ++i) {
    CommSlot* slot = CommServerSlot(server, i);
    if ((slot->flags & (kSlotInUse | kSlotRequestComplete)) != (kSlotInUse | kSlotRequestComplete)) continue;
    if ((slot->flags & kSlotAnswerPending) != 0) continue;
    const uint8_t* frame = slot->receive;
    int kind;
    if (IsEngineFrame(frame)) {
      kind = frame[4];
    } else {
      // Modbus frames carry no kind of their own; the sort of line they came in on decides.
      kind = (slot->flags & kSlotSerial) != 0 ? kKindModbusRtu : kKindModbusTcp;
    }
    // Kind 0 would read as "no request left" to the owner, which would then
    // never release the slot: it is refused here.
    if (kind == kKindFileService || kind == kKindAlive || kind == 0) {
      if (kind == kKindFileService) {
        ServeFileService(server, i);
      } else if (kind == kKindAlive) {
        AnswerAlive(server, i);
      } else {
        CommServerSendStatus(server, i, 1);
      }
      CommServerReleaseRequest(server, i);
      // The loop's increment makes this 1. The release has cleared the complete flag, so the same
      // request is not met again.
      i = 0;  // answered inside: look again from slot 1
      continue;
    }
    if (slot_out != nullptr) *slot_out = i;
    return kind;
  }
  if (slot_out != nullptr) *slot_out = 0;
  return 0;
}

void CommServerOpenModbusOnly(CommServer* server, uint16_t port) {
  CommServerConfig config{};
  config.port = port;
  config.discovery_port = 0;
  CommServerOpen(server, config);
}

int CommServerNextModbusRequest(CommServer* server, int* slot_out) {
  for (int i = 1; i <= kCommSlotCount; ++i) {
    CommSlot* slot = CommServerSlot(server, i);
    if ((slot->flags & (kSlotInUse | kSlotRequestComplete)) != (kSlotInUse | kSlotRequestComplete)) continue;
    if (IsEngineFrame(slot->receive)) {
      // An engine frame is dropped without an answer here, and its connection stays open.
      CommServerReleaseRequest(server, i);
      continue;
    }
    if (slot_out != nullptr) *slot_out = i;
    return kKindModbusTcp;
  }
  if (slot_out != nullptr) *slot_out = 0;
  return 0;
}

// Ends a request, held or not, and lets the slot collect the next one from its header on. The
// reply flags are left alone, so it may be called right after a reply was queued. A slot that a
// broken send has already freed is skipped.
void CommServerReleaseRequest(CommServer* server, int number) {
  CommSlot* slot = CommServerSlot(server, number);
  if (slot == nullptr || (slot->flags & kSlotInUse) == 0) return;
  slot->flags &= static_cast<uint16_t>(~(kSlotRequestComplete | kSlotAnswerPending));
  slot->received = 0;
  slot->expected = 0;
}

// For an answer that comes later: the frame stays in the buffer and CommServerNextRequest passes
// over the slot. CommServerReleaseRequest must end the hold, or the connection is not read again.
void CommServerHoldRequest(CommServer* server, int number) {
  CommSlot* slot = CommServerSlot(server, number);
  if (HoldsRequest(slot)) slot->flags |= kSlotAnswerPending;
}

bool CommServerRequestHeld(const CommServer* server, int number) {
  if (number < 1 || number > kCommSlotCount) return false;
  const CommSlot& slot = server->slots[number - 1];
  constexpr uint16_t kHeld = kSlotInUse | kSlotRequestComplete | kSlotAnswerPending;
  return (slot.flags & kHeld) == kHeld;
}

// The pointer leads into the slot's own buffer and is good only until the request is released.
// Without a request the length is set to 0 and the answer is null.
const uint8_t* CommServerRequestFrame(CommServer* server, int number, uint32_t* length) {
  CommSlot* slot = CommServerSlot(server, number);
  const bool holds = HoldsRequest(slot);
  if (length != nullptr) *length = holds ? slot->received : 0;
  return holds ? slot->receive : nullptr;
}

uint8_t* CommServerExtendedRequest(CommServer* server, int number) {
  CommSlot* slot = CommServerSlot(server, number);
  if (!HoldsRequest(slot) || !IsEngineFrame(slot->receive) || slot->receive[4] != kKindExtended) return nullptr;
  return slot->receive + 5;
}

// Null while a reply is queued or leaving, as writing then would change bytes that are still to be
// sent.
uint8_t* CommServerSendBuffer(CommServer* server, int number) {
  CommSlot* slot = CommServerSlot(server, number);
  if (slot == nullptr || (slot->flags & kSlotInUse) == 0) return nullptr;
  if ((slot->flags & (kSlotReplyQueued | kSlotSending)) != 0) return nullptr;
  return slot->send;
}

// The caller writes its data behind the room for the header, which CommServerSendDataReply fills
// in afterwards.
uint8_t* CommServerExtendedReply(CommServer* server, int number) {
  uint8_t* send = CommServerSendBuffer(server, number);
  return send != nullptr ? send + kDataReplyHeader : nullptr;
}

void CommServerSendStatus(CommServer* server, int number, uint16_t status) {
  CommSlot* slot = CommServerSlot(server, number);
  if (!CanQueue(slot)) return;
  const uint8_t* request = slot->receive;
  // Only requests starting with "J8" get a status; a Modbus request is left without one.
  if (request[0] != 'J' || request[1] != '8') return;
  uint8_t* reply = slot->send;
  reply[0] = request[0];
  reply[1] = request[1];
  reply[2] = 0;
  // Length 3 is the kind and the two status bytes, high byte first.
  reply[3] = 3;
  reply[4] = request[4];
  reply[5] = static_cast<uint8_t>(status >> 8);
  reply[6] = static_cast<uint8_t>(status & 0xFF);
  Queue(slot, kStatusReplySize);
}

// Expects the n data bytes to be in place already, through CommServerExtendedReply. The length
// field also counts the kind: for n = 300 it is 301, bytes 01 2D, and 305 bytes are queued.
void CommServerSendDataReply(CommServer* server, int number, uint32_t n) {
  CommSlot* slot = CommServerSlot(server, number);
  if (!CanQueue(slot) || n + kDataReplyHeader > kCommBufferSize) return;
  uint8_t* reply = slot->send;
  reply[0] = slot->receive[0];
  reply[1] = slot->receive[1];
  reply[2] = static_cast<uint8_t>((n + 1) >> 8);
  reply[3] = static_cast<uint8_t>((n + 1) & 0xFF);
  reply[4] = kKindExtended;
  Queue(slot, static_cast<uint16_t>(n + kDataReplyHeader));
}

// Sends the first n bytes of the send buffer as the caller wrote them, with no header added. A TCP
// slot may be freed in this call if the connection is broken, so the caller must not go on using
// its buffer pointers.
void CommServerSend(CommServer* server, int number, uint32_t n) {
  CommSlot* slot = CommServerSlot(server, number);
  if (n == 0 || !CanQueue(slot) || n > kCommBufferSize) return;
  Queue(slot, static_cast<uint16_t>(n));
  // The peer waits for this reply (a Modbus answer, a file-service piece):
  // it leaves now instead of at the next pass. What the socket does not take
  // at once, the passes send as before.
  if (SlotHoldsSocket(*slot)) TcpSendStep(server, number - 1);
}

}  // namespace velmora
