#pragma once
// Test support: the CSV log-table section (extension word 14) as the
// workbench writes it, for CodeImageBuilder. Like the builder it shares no
// code with the engine's reader.
//
// Section (little-endian): u16 not read by the runtime, u16 number of groups
// G, then G u32 offsets of the groups counted from the start of the image.
// Group: u16 number of items n, 6 bytes not read by the runtime, then n items
// of 8 bytes: u16 type code, u16 variable index, u32 raw-area offset (0: the
// typed variable of the index).
//
// The offsets depend on where the builder places the section, so an image
// with log groups is built with BuildWithLogGroups.
#include <cstdint>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

struct LogItem {
  uint16_t type_code;
  uint16_t index;
  uint32_t raw_offset = 0;
};

class LogGroupWriter {
 public:
  LogGroupWriter& AddGroup(std::vector<LogItem> items) {
    groups_.push_back(std::move(items));
    return *this;
  }

  // The section as it reads when it starts at byte `section_offset` of the image.
  std::vector<uint8_t> Bytes(uint32_t section_offset) const {
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(groups_.size()));
    uint32_t at = 4 + 4 * static_cast<uint32_t>(groups_.size());
    for (const std::vector<LogItem>& group : groups_) {
      Put32(out, section_offset + at);
      at += 8 + 8 * static_cast<uint32_t>(group.size());
    }
    for (const std::vector<LogItem>& group : groups_) {
      Put16(out, static_cast<uint16_t>(group.size()));
      out.insert(out.end(), 6, 0);
      for (const LogItem& item : group) {
        Put16(out, item.type_code);
        Put16(out, item.index);
        Put32(out, item.raw_offset);
      }
    }
    return out;
  }

 private:
  static void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
  }
  std::vector<std::vector<LogItem>> groups_;
};

// Builds the image with the log groups as its word-14 section, their offsets
// counted from the image's start. The builder's extension level must include
// word 14 (13 or higher).
inline std::vector<uint8_t> BuildWithLogGroups(CodeImageBuilder builder, const LogGroupWriter& groups,
                                               CodeImageLayout* layout = nullptr) {
  CodeImageLayout placed;
  builder.SetExtensionSection(14, groups.Bytes(0));
  builder.Build(&placed);  // the section's size does not depend on where it lies
  builder.SetExtensionSection(14, groups.Bytes(placed.extension_words[14]));
  return builder.Build(layout);
}

}  // namespace velmora::tools
