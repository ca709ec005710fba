// Reassembles requests from a byte stream. A header with an impossible length
// is dropped and the next bytes are read as a new header, so a peer that sends
// garbage loses only its own bytes and the connection stays usable.
#include <cstring>

#include "foundation/string_bytes.h"
#include "foundation/trace_print.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

constexpr uint16_t kHeaderSize = 4;
constexpr uint16_t kMbapHeaderSize = 6;
constexpr uint16_t kCrcSize = 2;

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool IsEngineHeader(const uint8_t* frame) {
  return frame[0] == 'J' && frame[1] == '8' && (frame[2] != 0 || frame[3] != 0);
}

// Once per request: a peer that sends nothing but bad headers cannot flood
// the trace.
void TraceBadSize(CommSlot* slot) {
  if ((slot->flags & kSlotBadSizeTraced) != 0) return;
  slot->flags |= kSlotBadSizeTraced;
  TracePrint("Invalid frame size - endianness maybe incorrect");
}

void DropHeader(CommSlot* slot) {
  slot->received = 0;
  slot->expected = 0;
  slot->flags &= static_cast<uint16_t>(~kSlotReceivingBody);
}

// The request is whole. Whatever lies behind it in the buffer is cleared, so
// that a reader of a short request finds zeros, never an older request's bytes.
void Complete(CommSlot* slot) {
  slot->flags &= static_cast<uint16_t>(~(kSlotReceivingBody | kSlotBadSizeTraced));
  slot->flags |= kSlotRequestComplete;
  std::memset(slot->receive + slot->received, 0, kCommBufferSize - slot->received);
}

// The first length to probe for a Modbus RTU request, by function code; 0
// for a code the channel does not take.
uint16_t FirstRtuLength(uint8_t function) {
  if (function >= 1 && function <= 4) return 6;
  if (function == 5 || function == 6 || function == 8 || function == 15 || function == 16) return 8;
  if (function == 43) return 7;
  return 0;
}

bool RtuCrcMatches(const CommSlot* slot) {
  const uint16_t n = slot->received;
  const uint16_t crc = BytesCrc16(slot->receive, static_cast<uint16_t>(n - kCrcSize));
  return slot->receive[n - 2] == (crc & 0xFF) && slot->receive[n - 1] == (crc >> 8);
}

bool EngineCrcMatches(const CommSlot* slot) {
  const uint16_t n = slot->received;
  const uint16_t crc = BytesCrc16(slot->receive, static_cast<uint16_t>(n - kCrcSize));
  return slot->receive[n - 2] == (crc >> 8) && slot->receive[n - 1] == (crc & 0xFF);
}

// The next length to probe after a Modbus CRC mismatch; 0 to resynchronise.
uint16_t NextRtuLength(const CommSlot* slot) {
  const uint8_t function = slot->receive[1];
  const uint16_t n = slot->received;
  if (function >= 1 && function <= 4) {
    if (n == 6) return 7;
    if (n == 7) return 8;
    if (n == 8) {
      const uint16_t next = static_cast<uint16_t>(slot->receive[2] + 5);
      return next > n ? next : 0;
    }
    return 0;
  }
  if ((function == 15 || function == 16) && n == 8) return static_cast<uint16_t>(slot->receive[6] + 9);
  return 0;
}

}  // namespace

uint16_t CommSlotWanted(const CommSlot* slot) {
  const uint16_t target = slot->expected != 0 ? slot->expected : kHeaderSize;
  return slot->received < target ? static_cast<uint16_t>(target - slot->received) : 0;
}

void CollectTcpBytes(CommSlot* slot) {
  const uint8_t* frame = slot->receive;
  if (slot->received == kHeaderSize && slot->expected == 0) {
    if (IsEngineHeader(frame)) {
      const uint16_t n = BigEndian16(frame + 2);
      if (n > kMaxEngineFrameLength) {
        TraceBadSize(slot);
        DropHeader(slot);
        return;
      }
      slot->expected = static_cast<uint16_t>(n + kHeaderSize);
    } else if (frame[2] != 0 || frame[3] != 0) {
      DropHeader(slot);
      return;
    } else {
      slot->expected = kMbapHeaderSize;
    }
    slot->flags |= kSlotReceivingBody;
  }
  if (slot->received == kMbapHeaderSize && slot->expected == kMbapHeaderSize && !IsEngineHeader(frame)) {
    const uint16_t m = BigEndian16(frame + 4);
    if (m == 0 || m > kMaxMbapLength) {
      DropHeader(slot);
      return;
    }
    slot->expected = static_cast<uint16_t>(m + kMbapHeaderSize);
  }
  if (slot->expected != 0 && slot->received >= slot->expected) Complete(slot);
}

bool CollectSerialBytes(CommSlot* slot) {
  const uint8_t* frame = slot->receive;
  if (slot->received == kHeaderSize && slot->expected == 0) {
    if (frame[0] == 'J' && frame[1] == '8') {
      const uint16_t n = BigEndian16(frame + 2);
      if (n == 0 || n > kMaxEngineFrameLength) {
        TraceBadSize(slot);
        return true;
      }
      slot->expected = static_cast<uint16_t>(n + kHeaderSize + kCrcSize);
    } else {
      slot->expected = FirstRtuLength(frame[1]);
      if (slot->expected == 0) return true;
    }
    slot->flags |= kSlotReceivingBody;
  }
  if (slot->expected == 0 || slot->received < slot->expected) return false;
  if (frame[0] == 'J' && frame[1] == '8') {
    if (!EngineCrcMatches(slot)) return true;
    Complete(slot);
    return false;
  }
  if (RtuCrcMatches(slot)) {
    Complete(slot);
    return false;
  }
  slot->expected = NextRtuLength(slot);
  return slot->expected == 0;
}

}  // namespace velmora
