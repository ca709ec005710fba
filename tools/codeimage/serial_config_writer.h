#pragma once
// Test support: the payloads of the serial driver's configuration records,
// for IoConfigWriter::Group (a port), SubGroup (a module) and Channel (one of
// its channels). Written from the format's tables, sharing nothing with the
// readers.
//
//   io.Group(SerialPortPayload("COM7", "9600", "N,8,1", 0, 10))
//     .SubGroup(SerialModulePayload(1, "Brask-08PW", "0,On Call,200,3,1000"))
//     .Channel(kTypeUdint, 1, 0, SerialChannelPayload("Error code"));
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::tools {

// SerialPortConfig: port, baud, frame (8 bytes each), i32 checksum flag, i32
// host-watchdog seconds.
inline std::vector<uint8_t> SerialPortPayload(const std::string& port, const std::string& baud,
                                              const std::string& frame, int32_t checksum, int32_t watchdog_s) {
  std::vector<uint8_t> bytes(32, 0);
  const std::string texts[] = {port, baud, frame};
  for (size_t i = 0; i < 3; ++i) std::memcpy(bytes.data() + 8 * i, texts[i].data(), std::min<size_t>(8, texts[i].size()));
  for (int i = 0; i < 4; ++i) {
    bytes[24 + i] = static_cast<uint8_t>(static_cast<uint32_t>(checksum) >> (8 * i));
    bytes[28 + i] = static_cast<uint8_t>(static_cast<uint32_t>(watchdog_s) >> (8 * i));
  }
  return bytes;
}

// ModuleConfig: u16 address, series, kind, model, version (16 bytes each),
// then the NUL-terminated parameter text.
inline std::vector<uint8_t> SerialModulePayload(uint16_t address, const std::string& model,
                                                const std::string& parameters, const std::string& version = "1.2.4",
                                                const std::string& kind = "MODULE", const std::string& series = "Brask") {
  std::vector<uint8_t> bytes(66 + parameters.size() + 1, 0);
  bytes[0] = static_cast<uint8_t>(address);
  bytes[1] = static_cast<uint8_t>(address >> 8);
  const std::string texts[] = {series, kind, model, version};
  for (size_t i = 0; i < 4; ++i) {
    std::memcpy(bytes.data() + 2 + 16 * i, texts[i].data(), std::min<size_t>(16, texts[i].size()));
  }
  std::memcpy(bytes.data() + 66, parameters.data(), parameters.size());
  return bytes;
}

// ChannelConfig: name, text (16 bytes each), u32 code (kind << 8 | index),
// then the NUL-terminated parameter text.
inline std::vector<uint8_t> SerialChannelPayload(const std::string& name, uint32_t code = 0x400,
                                                 const std::string& parameters = "") {
  std::vector<uint8_t> bytes(36 + parameters.size() + 1, 0);
  std::memcpy(bytes.data(), name.data(), std::min<size_t>(16, name.size()));
  for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<uint8_t>(code >> (8 * i));
  std::memcpy(bytes.data() + 36, parameters.data(), parameters.size());
  return bytes;
}

}  // namespace velmora::tools
