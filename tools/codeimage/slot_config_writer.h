#pragma once
// Test support: the payloads of the slot I/O driver's configuration records,
// for IoConfigWriter::SubGroup (a card) and IoConfigWriter::Channel (one of
// its channels). Written from the format's tables, sharing nothing with the
// driver's reader.
//
//   io.SubGroup(SlotModulePayload(1, "quedd", SlotModuleId(0xA0090000), "Q09"))
//     .Channel(1, 5, 0, SlotChannelPayload(0x100));   // BOOL 5 drives output 0
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmora::tools {

// ModuleConfig: u16 slot, series, kind, model, version (16 bytes each), then
// the NUL-terminated parameter text.
inline std::vector<uint8_t> SlotModulePayload(uint16_t slot, const std::string& series, const std::string& parameters,
                                              const std::string& model = "") {
  std::vector<uint8_t> bytes(66 + parameters.size() + 1, 0);
  bytes[0] = static_cast<uint8_t>(slot);
  bytes[1] = static_cast<uint8_t>(slot >> 8);
  const std::string texts[] = {series, "DIO", model, "1.0.0"};
  for (size_t i = 0; i < 4; ++i) {
    std::memcpy(bytes.data() + 2 + 16 * i, texts[i].data(), std::min<size_t>(16, texts[i].size()));
  }
  std::memcpy(bytes.data() + 66, parameters.data(), parameters.size());
  return bytes;
}

// The parameter text of a slot card.
inline std::string SlotModuleId(uint32_t id) { return "{\"module_id\": " + std::to_string(id) + "}"; }

// ChannelConfig: name, text (16 bytes each), u32 code (kind << 8 | index),
// then the NUL-terminated parameter text.
inline std::vector<uint8_t> SlotChannelPayload(uint32_t code, const std::string& parameters = "") {
  std::vector<uint8_t> bytes(36 + parameters.size() + 1, 0);
  std::memcpy(bytes.data(), "CH", 2);
  for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<uint8_t>(code >> (8 * i));
  std::memcpy(bytes.data() + 36, parameters.data(), parameters.size());
  return bytes;
}

}  // namespace velmora::tools
