#pragma once
// The workbench wire as a workbench writes and reads it: request frames of
// every kind, the serial channel's CRC, and the replies taken apart.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wbclient {

using Bytes = std::vector<uint8_t>;

// CRC-16: start 0xFFFF, reflected polynomial 0xA001.
uint16_t Crc16(const uint8_t* bytes, size_t count);

void PutU16(Bytes& out, uint16_t v);  // big-endian
void PutU32(Bytes& out, uint32_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);

// "J8", length of kind and data, kind, data.
Bytes Frame(uint8_t kind, const Bytes& data);
// The frame followed by its CRC, high byte first.
Bytes SerialFrame(const Bytes& frame);
// A Modbus RTU request with its CRC, low byte first.
Bytes RtuFrame(const Bytes& pdu_with_address);

Bytes DownloadFrame(uint8_t kind, uint8_t block_type, const std::string& name, const Bytes& data);
Bytes StartFrame(uint8_t kind, bool retained, bool paused, const std::string& name);
Bytes AliveFrame(uint8_t first = 0, uint8_t second = 1);
Bytes ExtendedFrame(uint8_t id, uint8_t type, const Bytes& data);
Bytes ConnectionCheckFrame(uint8_t id, std::optional<uint32_t> key);
Bytes MemoryReadFrame(uint8_t id, uint8_t area, uint32_t offset, uint16_t length, uint32_t stamp);
Bytes FileFrame(uint8_t command, const Bytes& payload);
Bytes FileOpenWriteFrame(const std::string& name, uint32_t size);
Bytes FileWriteFrame(const Bytes& block);
Bytes FileNameFrame(uint8_t command, const std::string& name);  // open for reading, delete
Bytes MbapFrame(uint16_t transaction, uint8_t unit, const Bytes& pdu);

// A whole reply as it came: kind byte and everything behind it.
struct Reply {
  uint8_t kind = 0;
  Bytes body;  // the bytes after the kind
};

// Status replies carry kind and a 16-bit status.
std::optional<uint16_t> StatusOf(const Reply& reply);

struct FileReply {
  uint16_t status = 0;
  uint8_t command = 0;
  Bytes data;
};
std::optional<FileReply> FileReplyOf(const Reply& reply);

struct ExtendedReply {
  uint8_t id = 0;
  uint8_t status = 0;
  Bytes data;
};
std::optional<ExtendedReply> ExtendedReplyOf(const Reply& reply);

// The file-service checksum: reflected 0xA000A001 from 0xFFFFFFFF, no final XOR.
uint32_t TransferCrc(uint32_t crc, const uint8_t* bytes, size_t count);

}  // namespace wbclient
