#include "blocks/modbus_rtu_frames.h"

#include <cstdlib>
#include <cstring>

#include "foundation/string_bytes.h"

namespace velmora {
namespace {

// Byte counts above these make a frame longer than the buffer.
constexpr uint8_t kMaxWriteByteCount = 246;
constexpr uint8_t kMaxReplyByteCount = 250;

bool FrameStartFunction(uint8_t function) {
  switch (function) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    case 15: case 16: case 17: case 23: case 43:
      return true;
    default:
      return false;
  }
}

// The last two of `length` bytes hold the CRC-16 of those before them, low byte first.
bool CrcFits(const uint8_t* frame, uint16_t length) {
  if (length < 3) return false;
  const uint16_t crc = BytesCrc16(frame, static_cast<uint16_t>(length - 2));
  return frame[length - 2] == static_cast<uint8_t>(crc) && frame[length - 1] == static_cast<uint8_t>(crc >> 8);
}

void StartOver(RtuSlaveInstance& s) {
  s.examined = 0;
  s.request_length = 0;
  s.reply_length = 0;
}

void Drop(RtuSlaveInstance& s, uint16_t count) {
  if (count > s.held) count = s.held;
  std::memmove(s.receive, s.receive + count, s.held - count);
  s.held = static_cast<uint16_t>(s.held - count);
  StartOver(s);
}

// Sets both candidates from the function byte; false when no frame has it.
bool TakeFunction(RtuSlaveInstance& s, uint8_t function) {
  uint16_t request = 0;
  uint16_t reply = 0;
  if ((function & 0x80) != 0) {
    reply = 5;
  } else {
    switch (function) {
      case 1: case 2: case 3: case 4: request = 8; reply = 3; break;
      case 5: case 6: case 8: request = 8; reply = 8; break;
      case 15: case 16: request = 7; reply = 8; break;
      case 17: request = 4; reply = 3; break;
      case 43: request = 7; reply = 10; break;
      default: return false;
    }
  }
  s.request_length = request;
  s.reply_length = reply;
  return true;
}

// Skips to the next place a request for this slave may begin.
void Resynchronise(RtuSlaveInstance& s, uint8_t unit) {
  uint16_t i = 1;
  while (i + 1 < s.held) {
    const uint8_t b = s.receive[i];
    if (b != unit && b != 0) {
      ++i;
    } else if (FrameStartFunction(s.receive[i + 1])) {
      break;
    } else {
      i = static_cast<uint16_t>(i + 2);
    }
  }
  Drop(s, i);
}

// A whole request with a good CRC: counted, served when it is for us, and
// taken from the buffer. True when a reply now waits to be sent.
bool TakeRequest(RtuSlaveInstance& s, uint8_t unit, uint16_t length, RtuRequestServer& server) {
  ++s.counters[kGoodCrc];
  const uint8_t to = s.receive[0];
  if (to == 0) ++s.counters[kBroadcasts];
  if (to == unit) ++s.counters[kFramesForUnit];
  bool replied = false;
  if (to == 0 || to == unit) {
    uint8_t reply[kRtuBufferSize];
    uint16_t n = server.Serve(s.receive, static_cast<uint16_t>(length - 2), reply);
    if (n != 0 && n + 2u <= kRtuBufferSize) {
      if (n >= 2 && (reply[1] & 0x80) != 0) {
        ++s.counters[kExceptionReplies];
      } else if (to != 0) {
        ++s.counters[kNormalReplies];
      }
      if (to != 0) {
        const uint16_t crc = BytesCrc16(reply, n);
        reply[n++] = static_cast<uint8_t>(crc);
        reply[n++] = static_cast<uint8_t>(crc >> 8);
        std::memcpy(s.send, reply, n);
        s.sending = n;
        s.sent = 0;
        replied = true;
      }
    }
  }
  Drop(s, length);
  return replied;
}

}  // namespace

void EndRtuFrameAtSilence(RtuSlaveInstance& s) { Drop(s, s.held); }

uint8_t RtuSilenceMs(const char* settings) {
  constexpr uint64_t kDefaultBaud = 9600;
  constexpr uint64_t kFixedAboveBaud = 19200;
  constexpr uint64_t kFixedSilenceUs = 1750;
  constexpr uint64_t kBitsInSilence = 385;  // 3.5 characters of 11 bits, in tenths
  uint64_t baud = 0;
  const char* comma = settings != nullptr ? std::strchr(settings, ',') : nullptr;
  if (comma != nullptr) baud = std::strtoull(comma + 1, nullptr, 10);
  if (baud == 0) baud = kDefaultBaud;
  const uint64_t us = baud > kFixedAboveBaud ? kFixedSilenceUs : (kBitsInSilence * 100000 + baud - 1) / baud;
  const uint64_t ms = (us + 999) / 1000 + 1;
  return static_cast<uint8_t>(ms < 255 ? ms : 255);
}

void CutRtuFrames(RtuSlaveInstance& s, uint8_t unit, RtuRequestServer& server) {
  if (s.held > kRtuBufferSize) s.held = kRtuBufferSize;  // a damaged instance
  if (s.examined > s.held) StartOver(s);
  while (s.examined < s.held) {
    const uint16_t p = s.examined;
    if (p == 0) {
      s.examined = 1;
      continue;
    }
    if (p == 1) {
      if (!TakeFunction(s, s.receive[1])) {
        // No frame has this function: the unit id was none either.
        std::memmove(s.receive, s.receive + 1, s.held - 1u);
        --s.held;
        continue;
      }
      s.examined = 2;
      continue;
    }
    const uint8_t function = s.receive[1];
    if (p == 2 && (function <= 4 || function == 17)) {
      s.reply_length = s.receive[2] > kMaxReplyByteCount ? 0 : static_cast<uint16_t>(s.receive[2] + 5);
    }
    s.examined = static_cast<uint16_t>(p + 1);
    const uint16_t at = s.examined;
    if (s.request_length != 0 && at == s.request_length) {
      if ((function == 15 || function == 16) && at == 7) {
        s.request_length = s.receive[6] > kMaxWriteByteCount ? 0 : static_cast<uint16_t>(s.receive[6] + 9);
      } else if (CrcFits(s.receive, at)) {
        if (TakeRequest(s, unit, at, server)) return;
        continue;
      } else {
        ++s.counters[kCrcErrors];
        s.request_length = 0;
      }
    }
    if (s.reply_length != 0 && at == s.reply_length) {
      if (CrcFits(s.receive, at)) {
        Drop(s, at);  // another slave's reply
        continue;
      }
      s.reply_length = 0;
    }
    const bool request_ahead = s.request_length > at;
    const bool reply_ahead = s.reply_length > at;
    if (!request_ahead && !reply_ahead) Resynchronise(s, unit);
  }
}

}  // namespace velmora
