#pragma once
// Modbus client framing, free of sockets and of the VMDB: the request frames
// of the three wire forms (MBAP for TCP and UDP, RTU with its CRC-16, ASCII
// made from the RTU form while it is sent), the reply lengths a serial
// receiver expects, and the judge of a received reply. The configured client
// connections and the master blocks share it.
#include <cstdint>

namespace velmora {

// The runtime's own request: sixteen 48-bit values in one reply.
constexpr uint8_t kModbusFunctionSixBytes = 101;
// Its reply is stored from byte 2 of the data, six bytes a value.
constexpr uint32_t kModbusSixByteValues = 16;
constexpr uint32_t kModbusSixByteDataSize = 2 + 6 * kModbusSixByteValues;

// The transfer's frame buffer: the longest request or reply of any form.
constexpr uint32_t kModbusFrameBufferSize = 264;
constexpr uint32_t kModbusMbapSize = 6;
constexpr uint16_t kModbusMaxTransaction = 2000;
// An MBAP length field above this is no reply of ours: the header is dropped.
constexpr uint16_t kModbusMaxMbapLength = 256;

enum class ModbusWireForm : uint8_t {
  kMbap,   // transaction, protocol 0, length, unit id, PDU
  kRtu,    // unit id, PDU, CRC-16 low byte first
  kAscii,  // the RTU form's unit id and PDU as hex text with an LRC (replies: decoded, LRC last)
};

// What a request frame carries.
struct ModbusFrameFields {
  uint8_t unit = 0;
  uint16_t function = 0;
  uint16_t start = 0;
  uint16_t quantity = 0;
  const uint8_t* data = nullptr;  // the request's data: registers low byte first, bits from bit 0
  uint32_t data_size = 0;
};

// True when a request of this function, quantity and data size can go out
// and its reply be stored: the function fits its byte, a write's frame fits
// the frame buffer and reads only its data area, and function 101 has room
// for its sixteen values.
bool ModbusRequestFits(uint16_t function, uint16_t quantity, uint32_t data_size);

// Writes the request frame into `frame` (kModbusFrameBufferSize bytes): the
// MBAP form with the transaction id, or the RTU form with its CRC (ASCII is
// sent from the RTU form). Returns its length; 0, with nothing written, when
// the request does not fit (ModbusRequestFits).
uint16_t BuildModbusFrame(const ModbusFrameFields& fields, ModbusWireForm form, uint16_t transaction, uint8_t* frame);

// The next transaction id: 1 to 2000, then 1 again.
inline uint16_t NextModbusTransaction(uint16_t id) {
  return static_cast<uint16_t>(id >= kModbusMaxTransaction ? 1 : id + 1);
}

// The two's complement of the 8-bit sum.
uint8_t ModbusLrc(const uint8_t* bytes, uint32_t count);
// Characters of the ASCII form of an RTU frame of `rtu_length` bytes: ":",
// two digits a byte of unit id and PDU, two for the LRC, CR, LF.
uint32_t ModbusAsciiLength(uint16_t rtu_length);
// Characters `from` .. of that ASCII form into `out` (at most `room`);
// returns how many were written.
uint32_t ModbusAsciiText(const uint8_t* rtu, uint16_t rtu_length, uint32_t from, char* out, uint32_t room);

// The length of a serial reply from its first three bytes (unit id,
// function, byte count), the checksum included: a byte count plus 5 for
// functions 1 to 4, 8 for 5, 6, 15 and 16, 5 for an exception; one less in
// ASCII (a one-byte LRC). 0 for any other function: a serial line takes no
// other reply.
uint16_t ModbusSerialReplyLength(uint8_t function, uint8_t third, bool ascii);

// The verdict on a reply.
struct ModbusReplyVerdict {
  uint16_t error = 0;          // 0 good, 129 checksum, 130 unexpected reply, else the exception code
  bool six_byte_values = false;  // a function-101 reply stored its values
};

// Judges the `length` received bytes of a reply to a request for `function`
// to unit `unit`: the checksum (RTU: CRC-16, ASCII: LRC), the unit id, an
// exception, the function. A good reply stores its data into `data`, never
// more than `data_size` bytes nor more than the reply holds: bits and
// registers (turned low byte first) of functions 1 to 4, the sixteen values
// of function 101; other functions store nothing.
ModbusReplyVerdict JudgeModbusReply(const uint8_t* frame, uint32_t length, ModbusWireForm form, uint8_t unit,
                                    uint8_t function, uint8_t* data, uint32_t data_size);

}  // namespace velmora
