#pragma once
// The Modbus client transports: TCP, UDP (MBAP form, or RTU form with its
// CRC), RTU and ASCII on a serial port. One core over four small backends:
// opening and closing a connection, sending its request frame and collecting
// the reply, all without waiting, on the connection's ModbusTransfer; the
// reply is then judged into its request (modbus_framing.h).
//
// Only the cycle thread calls these on a running connection; the start path
// resolves peers and opens, the stop path closes, while no cycle runs.
#include <cstdint>
#include <string_view>

#include "modbus/modbus_config.h"
#include "modbus/modbus_framing.h"

namespace velmora {

struct Vmdb;

// Connection states (the transfer's u16 state; requests keep copies).
enum ModbusState : uint16_t {
  kModbusIdle = 0,
  kModbusConnecting = 1,    // after the first open
  kModbusReconnecting = 2,  // after a reopen
  kModbusSending = 3,
  kModbusSent = 4,
  kModbusWaiting = 5,
  kModbusReplied = 6,
  kModbusConnectionError = 7,
  kModbusPausing = 8,
  kModbusReconnectWait = 9,
};

// Error codes besides the exception codes 1 to 127.
enum ModbusClientError : uint16_t {
  kModbusTimedOut = 128,
  kModbusBadChecksum = 129,
  kModbusConnectionFailed = 130,
};

// A connect that has not completed within this long has failed.
constexpr uint32_t kModbusMaxConnectMs = 3000;

enum class ModbusTransportKind : uint8_t { kTcp, kUdp, kRtu, kAscii };

// The transport an address text chooses (case-sensitive prefixes).
ModbusTransportKind ModbusTransportFor(std::string_view address, bool serial);

// Serial coding state: ASCII framing, and a received high hex digit waiting
// in bits 0-3 for its low digit.
constexpr uint32_t kModbusCodingAscii = 0x80000000u;
constexpr uint32_t kModbusCodingHalfByte = 0x40000000u;

// Counts of good and failed exchanges skip 0 when they wrap.
inline void ModbusCountUp(uint16_t* count) {
  *count = static_cast<uint16_t>(*count + 1);
  if (*count == 0) *count = 1;
}

// On the start path: looks up the peer of a TCP or UDP connection (this may
// wait for a name service) and keeps it in the record; a name that does not
// resolve leaves the connection without a peer, so it fails to open with 130.
void ModbusResolvePeer(Vmdb* vmdb, ModbusConnection* connection);

// Opens the connection and returns its new state: 0 open, 1 TCP connect in
// progress, 7 failed (error 130). Closes a socket or port left open first.
uint16_t ModbusOpenConnection(Vmdb* vmdb, ModbusConnection* connection);
void ModbusCloseConnection(ModbusConnection* connection);
// States 1 and 2 of a TCP connection: connected gives 0; a failure, or no
// completion within `limit_ms` of the first poll, closes the socket and gives
// 7 with 130.
void ModbusPollConnect(ModbusConnection* connection, uint32_t now, uint32_t limit_ms);

// Builds the request's frame into the transfer (advancing its transaction
// id) and sets its length, bytes done 0 and the reply time-out; false when
// the request has no frame that fits (the build gives such a request no data).
bool BuildModbusRequest(Vmdb* vmdb, ModbusTransfer* transfer, bool serial, uint16_t unit,
                        const ModbusRequest* request);
// State 3: sends what is left of the frame; state 4 once all of it is out,
// 7 with 130 when the connection is lost.
void ModbusSend(ModbusConnection* connection);
// State 5: 6 with 128 once the reply time-out has elapsed since the send;
// otherwise collects the reply: 6 with 0 when it is complete, 7 with 130
// when the connection is lost.
void ModbusReceive(ModbusConnection* connection, uint32_t now);
// Judges the transfer into the request: its reply stamps, state (0 or 7),
// error code, counts and data.
void ParseModbusReply(Vmdb* vmdb, ModbusTransfer* transfer, bool serial, uint16_t unit, ModbusRequest* request);

// The reply receivers below the transports, over any source of bytes; the
// fuzz target feeds them directly.
class ModbusByteSource {
 public:
  virtual ~ModbusByteSource() = default;
  // Up to `room` bytes that have arrived, without waiting; 0 when none has.
  // Sets `broken` when the link is lost.
  virtual uint16_t Read(uint8_t* into, uint16_t room, bool* broken) = 0;
};

enum class ModbusReceiveResult : uint8_t { kPending, kComplete, kBroken };

// Collects a reply of a stream form into the transfer's frame, from bytes
// done on: MBAP (the header's length, a wrong transaction id or a length
// above 256 starts over), RTU or ASCII (the length from the first three
// bytes; a function no serial line answers starts over). In ASCII `coding`
// keeps a high digit read without its low digit; every character that is no
// hex digit is skipped.
ModbusReceiveResult ModbusReceiveStream(ModbusTransfer* transfer, ModbusWireForm form, uint32_t* coding,
                                        ModbusByteSource& source);

// A datagram taken as the reply only when it comes from the peer and, in the
// MBAP form, carries the request's transaction id.
bool ModbusAcceptDatagram(ModbusTransfer* transfer, bool mbap, const SocketAddress& peer, const SocketAddress& from,
                          const uint8_t* bytes, uint16_t count);

}  // namespace velmora
