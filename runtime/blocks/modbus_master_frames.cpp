/*
 * Turns a Modbus request into bytes and its reply back into array elements, for TCP and serial
 * links alike. CheckMasterRequest must pass before BuildMasterPdu runs, because the builder relies
 * on its limits and checks nothing itself. The caller adds the TCP header or the CRC, collects the
 * reply and hands it to JudgeMasterReply, which stores data only once its checks have passed. No
 * state is kept here; the caller holds the read quantity and the transaction number between the
 * steps.
 */
#include "blocks/modbus_master_frames.h"

#include "foundation/byte_order.h"
#include "foundation/string_bytes.h"
#include "foundation/type_code.h"

namespace velmora {
namespace {

constexpr int32_t kMaxReadBits = 2000;
constexpr int32_t kMaxReadRegisters = 125;
constexpr int32_t kMaxWriteBits = 1968;
constexpr int32_t kMaxWriteRegisters = 120;
// The longest request under these limits is function 23 with 121 registers: 2 + 8 + 1 + 242 = 253
// bytes. Function 15 with 1968 bits also reaches 253, so a higher limit must be weighed against
// the frame buffer and the one-byte byte count.
constexpr int32_t kMaxReadWriteRegisters = 121;
constexpr uint16_t kEngineTag = 0x4A38;  // "J8"

bool IsBits(const MasterArray& a) { return a.type_code == kTypeBool; }
bool IsRegisters(const MasterArray& a) { return a.type_code == kTypeInt || a.type_code == kTypeUint; }
bool IsBytes(const MasterArray& a) { return a.type_code == kTypeSint || a.type_code == kTypeUsint; }

// Addresses count from 1 here and from 0 on the wire, so 65536 is still valid and goes out as
// 0xFFFF.
bool AddressFits(int32_t address) { return address >= 1 && address <= 65536; }

// 1 to the smaller of the array's element count and the function's limit.
bool QuantityFits(int32_t quantity, const MasterArray& a, int32_t limit) {
  // The test for at least 1 comes first, so a negative quantity never reaches the unsigned cast.
  return quantity >= 1 && quantity <= limit && static_cast<uint32_t>(quantity) <= a.elements.count;
}

uint8_t* PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint16_t Element16(const MasterArray& a, uint32_t k) { return LoadU16(a.elements.At(k)); }
bool ElementSet(const MasterArray& a, uint32_t k) { return a.elements.At(k)[0] != 0; }

// The write data of functions 15, 16 and 23 behind its byte count.
uint8_t* PutWriteData(uint8_t* p, const MasterArray& a, uint32_t quantity, bool bits) {
  if (bits) {
    const uint32_t bytes = (quantity + 7) / 8;
    *p++ = static_cast<uint8_t>(bytes);
    // Bits are only ORed in below, so bytes left from an earlier frame, and the unused top bits of
    // the last byte, must be cleared first.
    for (uint32_t i = 0; i < bytes; ++i) p[i] = 0;
    for (uint32_t k = 0; k < quantity; ++k) {
      // The lowest bit comes first: element 9 sets bit 1 of the second byte.
      if (ElementSet(a, k)) p[k / 8] = static_cast<uint8_t>(p[k / 8] | 1u << (k % 8));
    }
    return p + bytes;
  }
  *p++ = static_cast<uint8_t>(2 * quantity);
  for (uint32_t k = 0; k < quantity; ++k) p = PutBe16(p, Element16(a, k));
  return p;
}

}  // namespace

uint8_t CheckMasterRequest(const MasterRequest& r, const MasterArray& a) {
  if (r.unit < 0 || r.unit > 255) return kMasterBadUnit;
  const bool array = a.elements.first != nullptr;
  // Address errors are reported before a wrong array type, and the callers below look at the
  // quantity only when both are fine.
  const auto check = [&](bool read_address, bool write_address, bool type_fits) -> uint8_t {
    if (read_address && !AddressFits(r.read_address)) return kMasterBadAddress;
    if (write_address && !AddressFits(r.write_address)) return kMasterBadAddress;
    if (!type_fits || !array) return kMasterWrongArrayType;
    return kMasterOk;
  };
  uint8_t error = kMasterOk;
  switch (r.function) {
    case 1:
    case 2:
      error = check(true, false, IsBits(a));
      if (error == kMasterOk && !QuantityFits(r.read_quantity, a, kMaxReadBits)) error = kMasterBadQuantity;
      return error;
    case 3:
    case 4:
      error = check(true, false, IsRegisters(a));
      if (error == kMasterOk && !QuantityFits(r.read_quantity, a, kMaxReadRegisters)) error = kMasterBadQuantity;
      return error;
    case 5:
    case 6:
      error = check(false, true, r.function == 5 ? IsBits(a) : IsRegisters(a));
      // Exactly one, and the array must hold the element it is taken from.
      if (error == kMasterOk && !QuantityFits(r.write_quantity, a, 1)) error = kMasterBadQuantity;
      return error;
    case 7:
    case 17:
      // These requests carry neither address nor quantity; the array matters only as the place for
      // the reply.
      return check(false, false, IsBytes(a));
    case 15:
      error = check(false, true, IsBits(a));
      if (error == kMasterOk && !QuantityFits(r.write_quantity, a, kMaxWriteBits)) error = kMasterBadQuantity;
      return error;
    case 16:
      error = check(false, true, IsRegisters(a));
      if (error == kMasterOk && !QuantityFits(r.write_quantity, a, kMaxWriteRegisters)) error = kMasterBadQuantity;
      return error;
    case 23:
      error = check(true, true, IsRegisters(a));
      // One array serves both directions: the values written are taken from element 0 on, and the
      // reply later overwrites the array from element 0 on.
      if (error == kMasterOk && (!QuantityFits(r.write_quantity, a, kMaxReadWriteRegisters) ||
                                 !QuantityFits(r.read_quantity, a, kMaxReadRegisters))) {
        error = kMasterBadQuantity;
      }
      return error;
    default:
      return kMasterUnexpectedFunction;
  }
}

uint16_t BuildMasterPdu(const MasterRequest& r, const MasterArray& a, uint8_t* out) {
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(r.unit);
  *p++ = static_cast<uint8_t>(r.function);
  const auto read = static_cast<uint32_t>(r.read_address - 1);
  const auto write = static_cast<uint32_t>(r.write_address - 1);
  switch (r.function) {
    case 1:
    case 2:
    case 3:
    case 4:
      p = PutBe16(p, read);
      p = PutBe16(p, static_cast<uint32_t>(r.read_quantity));
      break;
    case 5:
      p = PutBe16(p, write);
      p = PutBe16(p, ElementSet(a, 0) ? 0xFF00 : 0x0000);
      break;
    case 6:
      p = PutBe16(p, write);
      p = PutBe16(p, Element16(a, 0));
      break;
    case 15:
    case 16:
      p = PutBe16(p, write);
      p = PutBe16(p, static_cast<uint32_t>(r.write_quantity));
      p = PutWriteData(p, a, static_cast<uint32_t>(r.write_quantity), r.function == 15);
      break;
    case 23:
      p = PutBe16(p, read);
      p = PutBe16(p, static_cast<uint32_t>(r.read_quantity));
      p = PutBe16(p, write);
      p = PutBe16(p, static_cast<uint32_t>(r.write_quantity));
      p = PutWriteData(p, a, static_cast<uint32_t>(r.write_quantity), false);
      break;
    default:  // 7 and 17: the function code alone
      break;
  }
  // The length includes the unit id, as the length field of the TCP header expects.
  return static_cast<uint16_t>(p - out);
}

// The full serial frame length, CRC included, told from the first three bytes; 0 for a function
// code not handled here.
uint16_t MasterRtuReplyLength(uint8_t function, uint8_t third) {
  if ((function & 0x80) != 0) return 5;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 17:
    case 23:
      // Three leading bytes, the counted data and two CRC bytes: 10 registers give a count of 20
      // and a frame of 25.
      return static_cast<uint16_t>(third + 5);
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    case 7:
      // The third byte is the data itself here, not a count, so the length is fixed.
      return 5;
    default:
      return 0;
  }
}

uint8_t JudgeMasterReply(const uint8_t* reply, uint16_t length, bool rtu, uint16_t read_quantity,
                         const MasterArray& a) {
  if (rtu) {
    // Keeps the subtractions of 2 below from wrapping and leaves at least the unit id and function
    // code in front of the CRC.
    if (length < 4) return kMasterBadCrc;
    const uint16_t crc = BytesCrc16(reply, static_cast<uint16_t>(length - 2));
    if (reply[length - 2] != static_cast<uint8_t>(crc) || reply[length - 1] != static_cast<uint8_t>(crc >> 8)) {
      return kMasterBadCrc;
    }
    // From here on a serial reply looks like a TCP one: unit id, function code, data.
    length = static_cast<uint16_t>(length - 2);
  }
  if (length < 2) return kMasterUnexpectedFunction;
  const uint8_t function = reply[1];
  // Only codes 1 to 127 are exception codes: another would read as success
  // or as one of the block's own errors.
  if ((function & 0x80) != 0) return length >= 3 && reply[2] >= 1 && reply[2] <= 127 ? reply[2] : 1;
  // Replies to writes bring no data for the array.
  if (function == 5 || function == 6 || function == 15 || function == 16) return kMasterOk;
  if (function != 1 && function != 2 && function != 3 && function != 4 && function != 7 && function != 17 &&
      function != 23) {
    return kMasterUnexpectedFunction;
  }
  const bool type_fits = function <= 2 ? IsBits(a) : function == 7 || function == 17 ? IsBytes(a) : IsRegisters(a);
  // The caller looks the array up anew for the reply, so what CheckMasterRequest found at sending
  // need not hold any more.
  if (!type_fits || a.elements.first == nullptr) return kMasterWrongArrayType;
  if (length < 3) return kMasterBadByteCount;
  const uint32_t count = reply[2];  // function 7: the one data byte
  const uint8_t* data = reply + 3;
  const uint32_t received = length - 3u;
  const uint32_t elements = a.elements.count;
  switch (function) {
    case 1:
    case 2: {
      // The count must match the request, 10 bits needing 2 bytes, and the array is measured again
      // before anything is stored.
      if (count != (read_quantity + 7u) / 8 || count > received || read_quantity > elements) {
        return kMasterBadByteCount;
      }
      for (uint32_t k = 0; k < read_quantity; ++k) a.elements.At(k)[0] = (data[k / 8] >> (k % 8)) & 1;
      return kMasterOk;
    }
    case 7:
      if (elements < 1) return kMasterBadByteCount;
      a.elements.At(0)[0] = static_cast<uint8_t>(count);
      return kMasterOk;
    case 17:
      if (count < 2 || count > elements || count > received) return kMasterBadByteCount;
      // The length is the device's choice; elements past the count keep their old values.
      for (uint32_t k = 0; k < count; ++k) a.elements.At(k)[0] = data[k];
      return kMasterOk;
    default:  // 3, 4, 23
      // Equality with twice the requested quantity also makes the count even, so the loop reads
      // whole registers only.
      if (count < 2 || count > 2 * elements || count != 2u * read_quantity || count > received) {
        return kMasterBadByteCount;
      }
      for (uint32_t k = 0; k < count / 2; ++k) {
        // Registers arrive high byte first: 0x12, 0x34 is stored as the value 0x1234.
        StoreU16(a.elements.At(k), static_cast<uint16_t>(data[2 * k] << 8 | data[2 * k + 1]));
      }
      return kMasterOk;
  }
}

uint16_t NextMasterTransaction(uint16_t id) {
  const auto next = static_cast<uint16_t>(id + 1);
  // 0 and the engine's tag are skipped. Counting up from 1 therefore reaches 0x4A37 and starts
  // again at 1; a larger number runs to 0xFFFF, wraps to 0 and becomes 1.
  return next == 0 || next == kEngineTag ? 1 : next;
}

}  // namespace velmora
