#pragma once
// Test support: the bytes of a public-variable section, laid out as the
// workbench writes them, for CodeImageBuilder::SetExtensionSection(4, ...).
// Like the builder it shares no code with the engine's reader.
//
// Record (little-endian, back to back): type code (0 ends the section),
// flags (0x80: a raw offset follows), u16 variable index, u16 public key,
// u16 hysteresis size n, n bytes upper and n bytes lower hysteresis, u32 raw
// offset with flag 0x80.
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::tools {

struct PublicVariableDesc {
  PublicVariableDesc(uint8_t type, uint16_t variable, uint16_t public_key)
      : type_code(type), index(variable), key(public_key) {}
  PublicVariableDesc& Hystereses(std::vector<uint8_t> up, std::vector<uint8_t> down) {
    upper = std::move(up);
    lower = std::move(down);
    return *this;
  }
  PublicVariableDesc& Raw(uint32_t offset) { return raw_offset = offset, *this; }

  uint8_t type_code;
  uint16_t index;
  uint16_t key;
  std::vector<uint8_t> upper;  // both empty: no hystereses
  std::vector<uint8_t> lower;
  std::optional<uint32_t> raw_offset;
  uint8_t other_flags = 0;  // passed on as they are
};

class PublicVariableWriter {
 public:
  PublicVariableWriter& Add(PublicVariableDesc desc) {
    descs_.push_back(std::move(desc));
    return *this;
  }
  // Hystereses of a value as its little-endian bytes.
  template <class T>
  static std::vector<uint8_t> ValueBytes(T value) {
    std::vector<uint8_t> out(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return out;
  }

  // The records and the terminating 0 (left off with `terminate` false, for
  // sections that run to the image's end).
  std::vector<uint8_t> Bytes(bool terminate = true) const {
    std::vector<uint8_t> out;
    for (const PublicVariableDesc& s : descs_) {
      out.push_back(s.type_code);
      out.push_back(static_cast<uint8_t>(s.other_flags | (s.raw_offset ? 0x80 : 0)));
      Put16(out, s.index);
      Put16(out, s.key);
      Put16(out, static_cast<uint16_t>(s.upper.size()));
      out.insert(out.end(), s.upper.begin(), s.upper.end());
      out.insert(out.end(), s.lower.begin(), s.lower.end());
      if (s.raw_offset) {
        Put16(out, static_cast<uint16_t>(*s.raw_offset));
        Put16(out, static_cast<uint16_t>(*s.raw_offset >> 16));
      }
    }
    if (terminate) out.push_back(0);
    return out;
  }

 private:
  static void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  std::vector<PublicVariableDesc> descs_;
};

}  // namespace velmora::tools
