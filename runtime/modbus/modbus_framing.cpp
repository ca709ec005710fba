/*
 * Turns a request's fields into a binary Modbus frame and judges the reply that comes back. The
 * MBAP and RTU forms share one body, from the unit id on, and differ only in what surrounds it: a
 * header in front, or a CRC behind. ASCII has no builder of its own: its text is derived from a
 * finished RTU frame, and its replies are judged as bytes already converted from hex, with the LRC
 * last. Registers lie low byte first in the data area and high byte first on the wire, so both
 * directions swap them. Nothing is kept between calls.
 */
#include "modbus/modbus_framing.h"

#include <algorithm>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/string_bytes.h"

namespace velmora {
namespace {

constexpr uint32_t kMbapUnit = kModbusMbapSize;  // the unit id's byte in the MBAP form
constexpr uint32_t kPduHead = 6;                  // unit id, function, address, quantity or value
constexpr uint32_t kCrcSize = 2;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Rounds up to whole bytes: 10 coils take 2.
uint32_t CoilBytes(uint32_t quantity) { return (quantity + 7) / 8; }

// Bytes of the request's data a write's frame carries; 0 for other functions.
uint32_t WriteBytes(uint16_t function, uint16_t quantity) {
  switch (function) {
    case 5:
      return 1;
    case 6:
      return 2;
    case 15:
      return CoilBytes(quantity);
    case 16:
      return 2u * quantity;
    default:
      return 0;
  }
}

}  // namespace

bool ModbusRequestFits(uint16_t function, uint16_t quantity, uint32_t data_size) {
  // The frame has a single byte for the function code.
  if (function > 0xFF) return false;
  if (function == kModbusFunctionSixBytes) return data_size >= kModbusSixByteDataSize;
  const uint32_t carried = WriteBytes(function, quantity);
  if (carried > data_size) return false;
  // Functions 15 and 16 add a byte count and the data to the head.
  const uint32_t mbap_frame = kMbapUnit + kPduHead + (function == 15 || function == 16 ? 1 + carried : 0);
  // Measured for MBAP whatever the form: its header is longer than the two CRC bytes, so a request
  // that fits here also fits as RTU.
  return mbap_frame <= kModbusFrameBufferSize;
}

// Returns the frame's length, or 0 when the request does not fit or its data is missing; the frame
// is then left untouched. The transaction is used by the MBAP form only.
uint16_t BuildModbusFrame(const ModbusFrameFields& f, ModbusWireForm form, uint16_t transaction, uint8_t* frame) {
  if (!ModbusRequestFits(f.function, f.quantity, f.data_size) || (f.data == nullptr && f.data_size != 0)) return 0;
  uint8_t* pdu = frame + (form == ModbusWireForm::kMbap ? kMbapUnit : 0);
  pdu[0] = f.unit;
  pdu[1] = static_cast<uint8_t>(f.function);
  StoreBe16(pdu + 2, f.start);
  uint32_t length = kPduHead;
  switch (f.function) {
    case 1:
    case 2:
    case 3:
    case 4:
      StoreBe16(pdu + 4, f.quantity);
      break;
    case 5:
      StoreBe16(pdu + 4, (f.data[0] & 1) != 0 ? 0xFF00 : 0x0000);
      break;
    case 6:
      // A register stored as 34 12 goes out as 12 34.
      StoreBe16(pdu + 4, LoadU16(f.data));
      break;
    case 15: {
      const uint32_t bytes = CoilBytes(f.quantity);
      StoreBe16(pdu + 4, f.quantity);
      pdu[6] = static_cast<uint8_t>(bytes);
      std::memcpy(pdu + 7, f.data, bytes);
      length = 7 + bytes;
      break;
    }
    case 16:
      StoreBe16(pdu + 4, f.quantity);
      pdu[6] = static_cast<uint8_t>(2 * f.quantity);
      for (uint32_t i = 0; i < f.quantity; ++i) StoreBe16(pdu + 7 + 2 * i, LoadU16(f.data + 2 * i));
      length = 7 + 2u * f.quantity;
      break;
    case kModbusFunctionSixBytes:
      pdu[4] = 0xFF;
      pdu[5] = 0x01;
      pdu[6] = 0x00;
      length = 7;
      break;
    default:
      length = 2;  // the function alone
      break;
  }
  if (form == ModbusWireForm::kMbap) {
    StoreBe16(frame, transaction);
    StoreBe16(frame + 2, 0);
    // Counts from the unit id on, without the header: 6 for a read request.
    StoreBe16(frame + 4, static_cast<uint16_t>(length));
    return static_cast<uint16_t>(kMbapUnit + length);
  }
  const uint16_t crc = BytesCrc16(frame, static_cast<uint16_t>(length));
  // Low byte first, the order in which JudgeModbusReply reads it back.
  frame[length] = static_cast<uint8_t>(crc);
  frame[length + 1] = static_cast<uint8_t>(crc >> 8);
  return static_cast<uint16_t>(length + kCrcSize);
}

uint8_t ModbusLrc(const uint8_t* bytes, uint32_t count) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  // The two's complement makes bytes and LRC add up to 0 modulo 256: 01 and 03 give FC.
  return static_cast<uint8_t>(-sum);
}

uint32_t ModbusAsciiLength(uint16_t rtu_length) {
  // The CRC is dropped, since ASCII carries an LRC instead. An 8-byte read request has 6 payload
  // bytes and becomes 1 + 12 + 2 + 2 = 17 characters.
  const uint32_t payload = rtu_length > kCrcSize ? rtu_length - kCrcSize : 0;
  return 1 + 2 * payload + 2 + 2;
}

// Every character is computed from its position alone, so the text can be fetched in pieces by
// passing the number already taken as `from`. Returns 0 once `from` reaches the end.
uint32_t ModbusAsciiText(const uint8_t* rtu, uint16_t rtu_length, uint32_t from, char* out, uint32_t room) {
  const uint32_t payload = rtu_length > kCrcSize ? rtu_length - kCrcSize : 0;
  const uint8_t lrc = ModbusLrc(rtu, payload);
  const uint32_t end = std::min(ModbusAsciiLength(rtu_length), from + room);
  uint32_t written = 0;
  for (uint32_t k = from; k < end; ++k) {
    char c;
    if (k == 0) {
      c = ':';
    } else if (k <= 2 * payload + 2) {
      // With 6 payload bytes, positions 1 to 12 are payload digits, 13 and 14 the LRC, 15 and 16
      // the line end. Odd positions hold the high digit.
      const uint8_t byte = k <= 2 * payload ? rtu[(k - 1) / 2] : lrc;
      c = kHexDigits[(k - 1) % 2 == 0 ? byte >> 4 : byte & 0xF];
    } else {
      c = k == 2 * payload + 3 ? '\r' : '\n';
    }
    out[written++] = c;
  }
  return written;
}

// Length of the binary reply including its checksum, known from its first three bytes; 0 when the
// function code does not tell it.
uint16_t ModbusSerialReplyLength(uint8_t function, uint8_t third, bool ascii) {
  uint16_t length = 0;
  if ((function & 0x80) != 0) {
    length = 5;
  } else if (function >= 1 && function <= 4) {
    // Unit, function, byte count and two CRC bytes surround the data: a count of 4 gives 9.
    length = static_cast<uint16_t>(third + 5);
  } else if (function == 5 || function == 6 || function == 15 || function == 16) {
    length = 8;
  }
  // The LRC is one byte shorter than the CRC.
  return length != 0 && ascii ? static_cast<uint16_t>(length - 1) : length;
}

// The data area is written only after the checksum (serial forms), unit and function have matched,
// so a rejected reply leaves the old values in place.
ModbusReplyVerdict JudgeModbusReply(const uint8_t* frame, uint32_t length, ModbusWireForm form, uint8_t unit,
                                    uint8_t function, uint8_t* data, uint32_t data_size) {
  constexpr uint16_t kChecksum = 129;
  constexpr uint16_t kUnexpected = 130;
  ModbusReplyVerdict verdict;
  const uint8_t* pdu = frame;  // from the unit id on
  uint32_t size = 0;           // unit id and PDU
  switch (form) {
    case ModbusWireForm::kMbap:
      if (length < kMbapUnit) return {kUnexpected, false};
      pdu = frame + kMbapUnit;
      size = length - kMbapUnit;
      break;
    case ModbusWireForm::kRtu:
      // The length test comes first, as the subtraction would wrap for a shorter frame.
      if (length < kCrcSize || BytesCrc16(frame, static_cast<uint16_t>(length - kCrcSize)) !=
                                   (frame[length - 2] | frame[length - 1] << 8)) {
        return {kChecksum, false};
      }
      size = length - kCrcSize;
      break;
    case ModbusWireForm::kAscii:
      if (length < 1 || ModbusLrc(frame, length - 1) != frame[length - 1]) return {kChecksum, false};
      size = length - 1;
      break;
  }
  if (size < 2 || pdu[0] != unit) return {kUnexpected, false};
  const uint8_t answered = pdu[1];
  if ((answered & 0x80) != 0) {
    // An exception code of 0 would read as success.
    const uint8_t code = size >= 3 ? pdu[2] : 0;
    return {code != 0 ? uint16_t{code} : kUnexpected, false};
  }
  if (answered != function) return {kUnexpected, false};
  // The byte count is believed no further than the bytes received and the data area.
  const uint32_t after_count = size >= 3 ? size - 3 : 0;
  // A count byte of 10 with 4 bytes received after it and room for 8 yields 4.
  const uint32_t count = size >= 3 ? std::min({uint32_t{pdu[2]}, after_count, data_size}) : 0;
  switch (answered) {
    case 1:
    case 2:
      if (count != 0) std::memcpy(data, pdu + 3, count);
      break;
    case 3:
    case 4:
      // Only whole registers are copied: a count of 5 moves 4 bytes.
      for (uint32_t i = 0; i + 1 < count; i += 2) {
        data[i] = pdu[3 + i + 1];
        data[i + 1] = pdu[3 + i];
      }
      break;
    case kModbusFunctionSixBytes:
      for (uint32_t k = 0; k < kModbusSixByteValues; ++k) {
        const uint32_t from = 3 + 6 * k;
        const uint32_t to = 2 + 6 * k;
        // Stops at the first value not wholly inside both the reply and the data area.
        if (from + 6 > size || to + 6 > data_size) break;
        // Reversed to least significant byte first, the order the data exchange reads.
        for (uint32_t j = 0; j < 6; ++j) data[to + j] = pdu[from + 5 - j];
      }
      verdict.six_byte_values = true;
      break;
    default:
      break;
  }
  return verdict;
}

}  // namespace velmora
