#pragma once
// The RTU slave blocks' frame cutter: the incoming byte stream of a shared
// line cut into Modbus frames by their lengths and CRCs, not by the silence
// between them. Requests for this slave are handed to a server; replies of
// other slaves, frames with a bad CRC and bytes that fit no frame are
// skipped. Free of the port and the VMDB, so a fuzz target drives it.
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
  uint8_t unused[3];
};
static_assert(offsetof(RtuSlaveInstance, held) == 512);
static_assert(offsetof(RtuSlaveInstance, counters) == 524);
static_assert(offsetof(RtuSlaveInstance, port) == 548);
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

}  // namespace velmora
