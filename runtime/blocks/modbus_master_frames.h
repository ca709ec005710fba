#pragma once
// What the Modbus master blocks share apart from their transports: the
// check of a request the application set up, its frame (unit id and PDU),
// the length of an RTU reply from its first bytes, and the judge that
// stores a reply into the application's array. Free of sockets and ports,
// so a fuzz target drives the judge with any bytes.
#include <cstdint>

#include "blocks/block_args.h"

namespace velmora {

// The block's frame buffer: an MBAP header, a unit id and the longest PDU.
constexpr uint16_t kMasterFrameSize = 262;

enum MasterError : uint8_t {
  kMasterOk = 0,
  kMasterUnexpectedFunction = 1,
  kMasterTimedOut = 128,
  kMasterBadCrc = 129,
  kMasterLinkFailed = 130,
  kMasterBadUnit = 200,
  kMasterBadAddress = 201,
  kMasterBadByteCount = 202,
  kMasterWrongArrayType = 203,
  kMasterBadQuantity = 204,
};

// A request as the block's inputs give it; addresses 1-based.
struct MasterRequest {
  int32_t unit = 0;
  int32_t function = 0;
  int32_t read_address = 0;
  int32_t read_quantity = 0;
  int32_t write_address = 0;
  int32_t write_quantity = 0;
};

// The application's data array: its element type and where its elements lie.
struct MasterArray {
  uint16_t type_code = 0;
  ArrayArg elements;  // null first: no array
};

// 0 when the request can go out, else the error of the first check that fails.
uint8_t CheckMasterRequest(const MasterRequest& request, const MasterArray& array);

// Writes the unit id and PDU of a checked request to `out` (at least
// kMasterFrameSize - 6 bytes) and returns their length.
uint16_t BuildMasterPdu(const MasterRequest& request, const MasterArray& array, uint8_t* out);

// The whole length of an RTU reply from its unit id, function and third
// byte, the CRC included; 0 for a function no reply of these blocks has.
uint16_t MasterRtuReplyLength(uint8_t function, uint8_t third);

// Judges `length` bytes of a reply from its unit id on (an RTU reply with
// its CRC) against the request's read quantity and stores its data into the
// array; never reads past `length` nor writes past the array. Returns the
// error code, 0 for a good reply.
uint8_t JudgeMasterReply(const uint8_t* reply, uint16_t length, bool rtu, uint16_t read_quantity,
                         const MasterArray& array);

// The transaction id before the next request: one more, never 0 and never
// the two bytes "J8" of an engine frame.
uint16_t NextMasterTransaction(uint16_t id);

}  // namespace velmora
