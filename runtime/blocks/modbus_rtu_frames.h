#pragma once
// The RTU slave blocks' frame cutter: the incoming byte stream of a shared
// line cut into Modbus frames by their lengths and CRCs. Requests for this
// slave are handed to a server; replies of other slaves, frames with a bad
// CRC and bytes that fit no frame are skipped. The silence between frames is
// not needed to find them; but a silence of 3.5 characters ends a frame in
// Modbus RTU, so the block also ends an unfinished one there: the rest of a
// damaged frame must not be taken for the start of a long one and swallow
// the requests that follow it. Free of the port, the clock and the VMDB, so
// a fuzz target drives it.
#include <cstddef>
#include <cstdint>

#include "foundation/serial_port.h"

namespace velmora {

constexpr uint16_t kRtuBufferSize = 256;

enum RtuCounter : int {
  kFramesForUnit = 0,
  kGoodCrc = 1,
  kExceptionReplies = 2,
  kNormalReplies = 3,
  kBroadcasts = 4,
  kCrcErrors = 5,
  kRtuCounterCount = 6,
};

// The instance data of MBSLAVERTU, MBSLAVERTUEX and MBSLAVERTUEXD.
struct RtuSlaveInstance {
  uint8_t receive[kRtuBufferSize];
  uint8_t send[kRtuBufferSize];
  uint16_t held;            // bytes in the receive buffer
  uint16_t request_length;  // if the frame is a request; 0 none
  uint16_t reply_length;    // if it is another slave's reply; 0 none
  uint16_t examined;
  uint16_t sending;  // length of the reply being sent; 0 none
  uint16_t sent;
  uint32_t counters[kRtuCounterCount];
  SerialPort port;
  uint8_t open;
  uint8_t silence_ms;   // the line's frame-ending silence (RtuSilenceMs); 0 none known
  uint16_t heard_tick;  // low 16 bits of the tick of the last read that brought bytes
};
static_assert(offsetof(RtuSlaveInstance, held) == 512);
static_assert(offsetof(RtuSlaveInstance, counters) == 524);
static_assert(offsetof(RtuSlaveInstance, port) == 548);
static_assert(offsetof(RtuSlaveInstance, silence_ms) == 597);
static_assert(sizeof(RtuSlaveInstance) == 600);

// Answers a request (unit id to the last data byte, no CRC) into `reply`
// (room for kRtuBufferSize - 2 bytes); returns the reply's length, 0 for none.
class RtuRequestServer {
 public:
  virtual ~RtuRequestServer() = default;
  virtual uint16_t Serve(const uint8_t* request, uint16_t length, uint8_t* reply) = 0;
};

// Examines the held bytes from where the last examination stopped. A
// request with a good CRC for unit 0 or `unit` is served; a reply to a
// non-zero unit gets its CRC and waits in the send buffer (`sending`), and
// the examination stops there. Every frame taken, good or not, leaves the
// buffer; what does not yet complete a frame stays for the next bytes.
void CutRtuFrames(RtuSlaveInstance& s, uint8_t unit, RtuRequestServer& server);

// The line has been silent for 3.5 characters since the held bytes arrived:
// they are an unfinished frame, and go.
void EndRtuFrameAtSilence(RtuSlaveInstance& s);

// Milliseconds between two readings of a millisecond tick that surely span
// 3.5 characters of the line "COMn,baud,...": a character of 11 bits, 1.75 ms
// above 19200 baud (as Modbus RTU fixes it), rounded up, plus the tick's own
// step. An unreadable speed is 9600 baud, the line's default; at most 255.
uint8_t RtuSilenceMs(const char* settings);

}  // namespace velmora
