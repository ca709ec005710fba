#pragma once
// Test support: the producer section (extension word 5) and the bound-variable
// section (word 6) of a code image, laid out as the workbench writes them.
// Header-only, sharing nothing with the runtime's reader.
//
// Producer record (little-endian): u16 record size, u16 event port, u16 flags
// (0x10 paired with the next, 0x20 with the previous, 0x40 no stamp
// comparison), u16 first bound variable, u16 count, host text with its NUL;
// a record size of 0 ends the list.
// Bound-variable record: u8 local type code, u8 kind (0x80: a raw offset
// follows), u16 local index, u16 remote key [, u32 raw offset]; a type of 0
// ends the list.
//
//   BindingSectionWriter binding;
//   binding.Producer("127.0.0.1", 9000).Bind(2, 1, 5, 7).Bind(2, 2, 6);
//   std::vector<uint8_t> image = binding.BuildInto(builder);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

struct BoundVariableDesc {
  uint8_t type = 2;
  uint8_t kind = 1;
  uint16_t index = 0;
  uint16_t key = 0;
  std::optional<uint32_t> raw_offset;
};

struct ProducerDesc {
  std::string host;
  uint16_t port = 9000;
  uint16_t flags = 0;
  // Default: where its variables begin in the list and how many it has.
  std::optional<uint16_t> first;
  std::optional<uint16_t> count;
  std::optional<uint16_t> record_size;  // for broken sections
  std::vector<BoundVariableDesc> variables;
};

class BindingSectionWriter {
 public:
  ProducerDesc& Add(ProducerDesc producer) {
    producers_.push_back(std::move(producer));
    return producers_.back();
  }
  BindingSectionWriter& Producer(const std::string& host, uint16_t port, uint16_t flags = 0) {
    ProducerDesc p;
    p.host = host;
    p.port = port;
    p.flags = flags;
    producers_.push_back(std::move(p));
    return *this;
  }
  // A variable of the last producer: local type, kind, local index, remote key.
  BindingSectionWriter& Bind(uint8_t type, uint8_t kind, uint16_t index, uint16_t key = 0,
                             std::optional<uint32_t> raw_offset = std::nullopt) {
    producers_.back().variables.push_back(BoundVariableDesc{type, kind, index, key, raw_offset});
    return *this;
  }

  std::vector<uint8_t> ProducerSection(bool terminate = true) const {
    std::vector<uint8_t> out;
    uint16_t first = 0;
    for (const ProducerDesc& p : producers_) {
      const auto count = static_cast<uint16_t>(p.variables.size());
      const auto size = static_cast<uint16_t>(10 + p.host.size() + 1);
      Put16(out, p.record_size.value_or(size));
      Put16(out, p.port);
      Put16(out, p.flags);
      Put16(out, p.first.value_or(first));
      Put16(out, p.count.value_or(count));
      out.insert(out.end(), p.host.begin(), p.host.end());
      out.push_back(0);
      first = static_cast<uint16_t>(first + count);
    }
    if (terminate) Put16(out, 0);
    return out;
  }

  std::vector<uint8_t> BoundSection(bool terminate = true) const {
    std::vector<uint8_t> out;
    for (const ProducerDesc& p : producers_) {
      for (const BoundVariableDesc& v : p.variables) {
        out.push_back(v.type);
        out.push_back(static_cast<uint8_t>(v.kind | (v.raw_offset ? 0x80 : 0)));
        Put16(out, v.index);
        Put16(out, v.key);
        if (v.raw_offset) {
          Put16(out, static_cast<uint16_t>(*v.raw_offset));
          Put16(out, static_cast<uint16_t>(*v.raw_offset >> 16));
        }
      }
    }
    if (terminate) out.push_back(0);
    return out;
  }

  // Places both sections (words 5 and 6), raising the extension level to 4
  // when lower.
  std::vector<uint8_t> BuildInto(CodeImageBuilder builder, CodeImageLayout* layout = nullptr) const {
    CodeImageLayout own;
    CodeImageLayout& where = layout != nullptr ? *layout : own;
    builder.SetExtensionSection(5, ProducerSection()).SetExtensionSection(6, BoundSection());
    std::vector<uint8_t> image = builder.Build(&where);
    if (where.extension_level < 4) {
      builder.SetExtensionLevel(4);
      image = builder.Build(&where);
    }
    return image;
  }

 private:
  static void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  std::vector<ProducerDesc> producers_;
};

}  // namespace velmora::tools
