#pragma once
// The workbench communication server: one TCP listener, up to eight
// connections (or the serial channel in slot 1), the UDP discovery answer,
// and the framing of requests and replies. It has no thread and no lock: its
// owner calls CommServerPoll for one non-blocking pass and then takes the
// complete requests one at a time.
//
// Connections that hold a slot without using it: a request must be whole
// within kRequestCompleteMs of its first byte, or the connection is dropped.
// A connection between requests (before its first one too) is not timed, as
// a workbench keeps its link open while its user does nothing. It only
// yields: when all eight slots are taken, a new connection takes the slot of
// the one that has moved no byte either way for the longest time, provided
// that is at least kIdleSlotMs and it holds no request (neither one begun,
// which the request limit covers, nor a whole one its owner has not
// released). With no such slot the new connection is closed at once. The
// Modbus TCP slave blocks' servers follow the same rules.
//
// The record is embedded whole in the Modbus TCP slave blocks' instance data,
// so its size is a fixed interface. Sockets and the transfer file are object
// numbers of this build (object_table.h), never descriptors.
#include <cstddef>
#include <cstdint>

#include "foundation/ready_wait.h"
#include "foundation/serial_port.h"
#include "services/network_services.h"

namespace velmora {

constexpr int kCommSlotCount = 8;
constexpr uint32_t kCommBufferSize = 1036;
constexpr uint16_t kMaxEngineFrameLength = 1024;  // the length field: kind and data
constexpr uint16_t kMaxMbapLength = 256;
constexpr uint16_t kEventServerPort = 9000;
constexpr size_t kCommServerSize = 17192;
// A TCP request that is not whole this long after its first byte is dropped
// with its connection, so that a slow peer cannot keep a slot.
constexpr uint32_t kRequestCompleteMs = 5000;
// A connection that has moved no byte this long gives its slot to a new one
// when every slot is taken.
constexpr uint32_t kIdleSlotMs = 5000;
// Keep-alive of the connections: a peer that vanished without closing is
// found after about idle + interval x probes seconds.
constexpr uint32_t kKeepAliveIdleS = 10;
constexpr uint32_t kKeepAliveIntervalS = 3;
constexpr uint32_t kKeepAliveProbes = 3;

// Slot flags.
enum : uint16_t {
  kSlotInUse = 0x0001,
  kSlotRequestComplete = 0x0002,
  kSlotReplyQueued = 0x0004,
  kSlotCrcAppended = 0x0008,
  kSlotReceivingBody = 0x0010,
  kSlotSending = 0x0020,
  kSlotBadSizeTraced = 0x0040,  // one trace per request, however much garbage comes
  // Its owner answers the request later (CommServerHoldRequest).
  kSlotAnswerPending = 0x0080,
  kSlotTcp = 0x0100,
  kSlotSerial = 0x0200,
};

// Request kinds of a workbench frame.
enum WorkbenchRequestKind : uint8_t {
  kKindExtended = 1,
  kKindDownloadBegin = 2,
  kKindDownloadData = 3,
  kKindDownloadEnd = 4,
  kKindStop = 5,
  kKindColdStart = 6,
  kKindWarmStart = 7,
  kKindHotRestart = 8,
  kKindModbusRtu = 16,
  kKindModbusTcp = 17,
  kKindFileService = 19,
  kKindAlive = 21,
};

struct CommSlot {
  uint16_t number;      // 1-8 while taken, 0 free
  uint16_t flags;
  uint16_t received;    // bytes of the current request so far
  uint16_t expected;    // whole request, header included; 0 while the header is incomplete
  uint16_t send_left;
  uint16_t send_length;
  uint8_t receive[kCommBufferSize];
  uint8_t send[kCommBufferSize];
  int32_t socket;
  SerialPort serial;    // slot 1 only, when the serial channel is open
};
static_assert(offsetof(CommSlot, receive) == 12);
static_assert(offsetof(CommSlot, send) == 12 + kCommBufferSize);
static_assert(offsetof(CommSlot, socket) == 12 + 2 * kCommBufferSize);
static_assert(sizeof(CommSlot) == 2136);

struct CommServer {
  int32_t transfer_file;   // file service: the open file, 0 none
  uint32_t transfer_crc;   // file service: running checksum
  uint32_t listing;        // directory listing is not provided: always 0
  CommSlot slots[kCommSlotCount];
  int32_t listen_socket;   // -1 when not listening
  int32_t discovery_socket;
  uint16_t port;
  // Past the published fields, inside the record's published size: when each
  // TCP slot's current request began (TickMs), while `request_timed` is set,
  // and when a byte last moved on its connection (or it was accepted).
  uint16_t spare;
  uint32_t request_started[kCommSlotCount];
  uint8_t request_timed[kCommSlotCount];
  uint32_t last_moved[kCommSlotCount];
  int32_t listen_error;    // why listening failed (SocketLastError), 0 when it did not
  uint8_t reserved[kCommServerSize - 12 - kCommSlotCount * sizeof(CommSlot) - 12 - 9 * kCommSlotCount - 4];
};
static_assert(offsetof(CommServer, slots) == 12);
static_assert(offsetof(CommServer, listen_socket) == 12 + kCommSlotCount * sizeof(CommSlot));
static_assert(offsetof(CommServer, request_started) == offsetof(CommServer, port) + 4);
static_assert(offsetof(CommServer, last_moved) == offsetof(CommServer, request_timed) + kCommSlotCount);
static_assert(offsetof(CommServer, listen_error) == offsetof(CommServer, last_moved) + 4 * kCommSlotCount);
static_assert(sizeof(CommServer) == kCommServerSize);

void CommServerOpen(CommServer* server, const CommServerConfig& config);
void CommServerClose(CommServer* server);
bool CommServerListening(const CommServer* server);
// The UDP port discovery is answered on; 0 without discovery (none asked
// for, or its port could not be bound).
uint16_t CommServerDiscoveryPort(const CommServer* server);
// Why the server does not listen, as a refusal reports it ("Address already
// in use"); empty while it listens.
const char* CommServerListenFailure(const CommServer* server);
// One pass. With `ready`, the wait just run over what CommServerWatch added,
// only the sockets it found ready are tried (the time limits are applied
// either way); without, every socket is tried.
void CommServerPoll(CommServer* server, const ReadyWait* ready = nullptr);
// Adds to the wait what CommServerPoll would find to do: a connection to
// accept, a discovery datagram, bytes on a connection or the serial line, room
// for a reply still being sent.
void CommServerWatch(const CommServer* server, ReadyWait* wait);
int CommServerNextRequest(CommServer* server, int* slot);
void CommServerReleaseRequest(CommServer* server, int slot);
// The owner answers the slot's request later, and serves the others
// meanwhile: CommServerNextRequest no longer hands it out, and the
// connection is not read until the request is released. Its answer is sent
// (CommServerSendStatus) while CommServerRequestHeld says the same
// connection still waits for it, then the request is released. A connection
// that went in between took its request with it.
void CommServerHoldRequest(CommServer* server, int slot);
bool CommServerRequestHeld(const CommServer* server, int slot);

// The server of the application's own Modbus TCP port (the Modbus TCP slave
// blocks): a listener on `port` and nothing else, no discovery answer and no
// serial channel. Its owner takes requests with CommServerNextModbusRequest,
// so that no file-service, engine or alive request is served on that port.
void CommServerOpenModbusOnly(CommServer* server, uint16_t port);
// The kind of the next complete Modbus frame (17; 0 with none left), after
// releasing unanswered every engine request found ahead of it.
int CommServerNextModbusRequest(CommServer* server, int* slot);

// Complete request frame of the slot, with its length (null and 0 when the
// slot holds none). Bytes behind the frame up to the buffer's end read as 0.
const uint8_t* CommServerRequestFrame(CommServer* server, int slot, uint32_t* length = nullptr);
uint8_t* CommServerExtendedRequest(CommServer* server, int slot);
uint8_t* CommServerSendBuffer(CommServer* server, int slot);
uint8_t* CommServerExtendedReply(CommServer* server, int slot);
void CommServerSendStatus(CommServer* server, int slot, uint16_t status);
void CommServerSendDataReply(CommServer* server, int slot, uint32_t n);
// The first n bytes of the send buffer as they stand (a Modbus reply); on a
// TCP connection they are sent at once, as far as the socket takes them. The
// slot may be free afterwards when the connection broke.
void CommServerSend(CommServer* server, int slot, uint32_t n);

// The slot record for 1-8, else null.
CommSlot* CommServerSlot(CommServer* server, int slot);

// The receive side's framing, apart from the transport so that it can be
// driven with any bytes. Each takes the bytes just appended to the slot's
// receive buffer into account (received already counts them).
void CollectTcpBytes(CommSlot* slot);
// Returns true when the channel must be resynchronised (the caller empties
// the line).
bool CollectSerialBytes(CommSlot* slot);
// What either collector asks for next: bytes still missing of the header or
// of the request.
uint16_t CommSlotWanted(const CommSlot* slot);

}  // namespace velmora
