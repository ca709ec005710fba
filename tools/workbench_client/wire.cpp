/*
 * Builds workbench and Modbus requests as byte vectors and takes replies apart; it does no I/O and
 * keeps no state between calls. Requests grow from the inside out: a builder fills a body with
 * big-endian fields and text, then Frame puts the "J8" header in front, with file and extended
 * requests passing through FileFrame or ExtendedFrame first. The reply readers check the body's
 * size before they touch it and answer nullopt on a mismatch, because GetU16 and GetU32 check no
 * bounds.
 */
#include "workbench_client/wire.h"

#include <algorithm>
#include <cstddef>

namespace wbclient {

uint16_t Crc16(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Takes the running value as an argument, so content can be summed in pieces: pass 0xFFFFFFFF
// first, then each result into the next call. A count of 0 returns the value unchanged.
uint32_t TransferCrc(uint32_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
namespace {
// The text and its terminating 0, copied into room made for both at once.
void PutText(Bytes& out, const std::string& text) {
  const size_t at = out.size();
  out.resize(at + text.size() + 1, 0);
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}
}  // namespace
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The upper half is widened before the shift; shifted as a promoted int, a half of 0x8000 or more
// would not fit. The caller guarantees four readable bytes.
uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetU16(p)) << 16 | GetU16(p + 2); }

Bytes Frame(uint8_t kind, const Bytes& data) {
  Bytes out{'J', '8'};
  // The length counts the kind byte too: 3 bytes of data give 00 04 and a frame of 8 bytes. Data
  // must stay within 65534 bytes for the field to hold it.
  PutU16(out, static_cast<uint16_t>(data.size() + 1));
  out.push_back(kind);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes SerialFrame(const Bytes& frame) {
  Bytes out = frame;
  // The CRC covers the header as well, but the length field does not count its two bytes;
  // SerialLink::Receive relies on both.
  PutU16(out, Crc16(frame.data(), frame.size()));
  return out;
}

Bytes RtuFrame(const Bytes& pdu) {
  Bytes out = pdu;
  const uint16_t crc = Crc16(pdu.data(), pdu.size());
  // Modbus order, the reverse of SerialFrame: a CRC of 0x4B37 goes out as 37 4B here and as 4B 37
  // there.
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

Bytes DownloadFrame(uint8_t kind, uint8_t block_type, const std::string& name, const Bytes& data) {
  Bytes body{block_type};
  // Counts the data alone, not the name. The name's terminating 0 marks where the data begins.
  PutU32(body, static_cast<uint32_t>(data.size()));
  PutText(body, name);
  body.insert(body.end(), data.begin(), data.end());
  return Frame(kind, body);
}

Bytes StartFrame(uint8_t kind, bool retained, bool paused, const std::string& name) {
  Bytes body{static_cast<uint8_t>(retained), static_cast<uint8_t>(paused)};
  PutText(body, name);
  return Frame(kind, body);
}

Bytes AliveFrame(uint8_t first, uint8_t second) { return Frame(21, {first, second, 0, 0, 0, 0, 0, 0, 0, 0}); }

Bytes ExtendedFrame(uint8_t id, uint8_t type, const Bytes& data) {
  Bytes body{id, type};
  // An inner length, separate from the one Frame writes: 4 bytes of data give 4 here and 9 in the
  // header (id, type, this field, data and kind).
  PutU16(body, static_cast<uint16_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return Frame(1, body);
}

Bytes ConnectionCheckFrame(uint8_t id, std::optional<uint32_t> key) {
  Bytes data;
  // Without a key the data stays empty, so the inner length is 0 instead of 4.
  if (key) PutU32(data, *key);
  return ExtendedFrame(id, 1, data);
}

Bytes MemoryReadFrame(uint8_t id, uint8_t area, uint32_t offset, uint16_t length, uint32_t stamp) {
  Bytes data{area};
  PutU32(data, offset);
  PutU16(data, length);
  PutU32(data, stamp);
  return ExtendedFrame(id, 8, data);
}

Bytes FileFrame(uint8_t command, const Bytes& payload) {
  Bytes body(1 + payload.size());
  body[0] = command;
  std::copy(payload.begin(), payload.end(), body.begin() + 1);
  return Frame(19, body);
}

Bytes FileOpenWriteFrame(const std::string& name, uint32_t size) {
  Bytes payload;
  PutU32(payload, size);
  PutText(payload, name);
  return FileFrame(1, payload);
}

Bytes FileWriteFrame(const Bytes& block) {
  Bytes payload;
  // The count in front of the block has the same form as in the read replies that Link::ReadFile
  // takes apart.
  PutU16(payload, static_cast<uint16_t>(block.size()));
  payload.insert(payload.end(), block.begin(), block.end());
  return FileFrame(2, payload);
}

Bytes FileNameFrame(uint8_t command, const std::string& name) {
  Bytes payload(name.begin(), name.end());
  payload.push_back(0);
  return FileFrame(command, payload);
}

Bytes MbapFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  Bytes out;
  PutU16(out, transaction);
  PutU16(out, 0);
  // Counts the unit byte and the PDU: a PDU of 5 bytes gives 6, and 12 bytes in all. No CRC
  // follows, as Modbus TCP has none.
  PutU16(out, static_cast<uint16_t>(pdu.size() + 1));
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

std::optional<uint16_t> StatusOf(const Reply& reply) {
  // The kind is not looked at here; Link::Status compares it first.
  if (reply.body.size() != 2) return std::nullopt;
  return GetU16(reply.body.data());
}

std::optional<FileReply> FileReplyOf(const Reply& reply) {
  // Status and command are required, data is not: a body of exactly 3 bytes gives an empty data
  // field.
  if (reply.kind != 19 || reply.body.size() < 3) return std::nullopt;
  FileReply out;
  out.status = GetU16(reply.body.data());
  out.command = reply.body[2];
  out.data.assign(reply.body.begin() + 3, reply.body.end());
  return out;
}

std::optional<ExtendedReply> ExtendedReplyOf(const Reply& reply) {
  if (reply.kind != 1 || reply.body.size() < 4) return std::nullopt;
  ExtendedReply out;
  out.id = reply.body[0];
  out.status = reply.body[1];
  const uint16_t m = GetU16(reply.body.data() + 2);
  // The declared count must match exactly, so both a cut reply and one with surplus bytes are
  // refused.
  if (reply.body.size() != 4u + m) return std::nullopt;
  out.data.assign(reply.body.begin() + 4, reply.body.end());
  return out;
}

}  // namespace wbclient
