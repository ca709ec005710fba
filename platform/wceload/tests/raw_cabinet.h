#pragma once
// Cabinets written byte by byte, for names no archiver would write: one
// uncompressed folder, one data block (at most 32 KiB of contents).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// The data block's checksum: 32-bit little-endian words folded by XOR, the
// last one to three bytes taken in reverse order.
inline uint32_t CabinetChecksum(const std::string& bytes, uint32_t seed) {
  uint32_t sum = seed;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 4; n -= 4, p += 4) sum ^= p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  uint32_t rest = 0;
  switch (n) {
    case 3: rest |= static_cast<uint32_t>(*p++) << 16; [[fallthrough]];
    case 2: rest |= static_cast<uint32_t>(*p++) << 8; [[fallthrough]];
    case 1: rest |= *p;
  }
  return sum ^ rest;
}

inline std::string RawCabinet(const std::vector<std::pair<std::string, std::string>>& files) {
  auto u16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  std::string entries, data;
  for (const auto& [name, contents] : files) {
    u32(entries, static_cast<uint32_t>(contents.size()));
    u32(entries, static_cast<uint32_t>(data.size()));  // offset in the folder
    u16(entries, 0);                                   // folder 0
    u16(entries, 0x5B91);                              // date
    u16(entries, 0x7695);                              // time
    u16(entries, 0x20);                                // archive attribute
    entries += name;
    entries += '\0';
    data += contents;
  }
  constexpr uint32_t kHeader = 36, kFolder = 8, kBlockHeader = 8;
  const uint32_t files_at = kHeader + kFolder;
  const uint32_t data_at = files_at + static_cast<uint32_t>(entries.size());
  const uint32_t total = data_at + kBlockHeader + static_cast<uint32_t>(data.size());
  std::string cab = "MSCF";
  u32(cab, 0);
  u32(cab, total);
  u32(cab, 0);
  u32(cab, files_at);
  u32(cab, 0);
  cab += '\x03';
  cab += '\x01';
  u16(cab, 1);  // folders
  u16(cab, static_cast<uint32_t>(files.size()));
  u16(cab, 0);  // flags
  u16(cab, 0x1234);
  u16(cab, 0);
  u32(cab, data_at);
  u16(cab, 1);  // data blocks
  u16(cab, 0);  // no compression
  cab += entries;
  std::string sizes;
  u16(sizes, static_cast<uint32_t>(data.size()));
  u16(sizes, static_cast<uint32_t>(data.size()));
  u32(cab, CabinetChecksum(sizes, CabinetChecksum(data, 0)));
  cab += sizes;
  cab += data;
  return cab;
}

}  // namespace velmora::test
