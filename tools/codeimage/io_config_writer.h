#pragma once
// Test support: the I/O configuration section (extension word 7) of a code
// image, written from the format's tables: a list of 20-byte declarations
// (tree offset, 16-byte driver name) ended by a 0 offset, each driver's tree
// of records ended by a u16 0. Header-only, sharing nothing with the reader.
//
//   IoConfigWriter io;
//   io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 1).Channel(2, 2);
//   std::vector<uint8_t> image = io.BuildInto(builder);
#include <cstdint>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

class IoConfigWriter {
 public:
  // Starts a declaration; its tree receives the records that follow. A name
  // of 16 characters leaves no NUL (for tests).
  IoConfigWriter& Driver(std::string name) {
    drivers_.push_back({std::move(name), {}});
    return *this;
  }
  // Level 1: driver id at byte 4, payload from byte 16.
  IoConfigWriter& Root(uint16_t driver_id, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> fixed(12, 0);
    fixed[0] = static_cast<uint8_t>(driver_id);
    fixed[1] = static_cast<uint8_t>(driver_id >> 8);
    return Record(1, fixed, payload);
  }
  // Levels 2 and 3: payload from byte 8.
  IoConfigWriter& Group(std::vector<uint8_t> payload = {}) { return Record(2, std::vector<uint8_t>(4, 0), payload); }
  IoConfigWriter& SubGroup(std::vector<uint8_t> payload = {}) {
    return Record(3, std::vector<uint8_t>(4, 0), payload);
  }
  // Level 4: type code at 8, variable index at 10, raw-area offset at 12,
  // payload from 16.
  IoConfigWriter& Channel(uint16_t type_code, uint16_t index, uint32_t raw_offset = 0,
                          std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> fixed(12, 0);
    Put16(fixed, 4, type_code);
    Put16(fixed, 6, index);
    Put16(fixed, 8, static_cast<uint16_t>(raw_offset));
    Put16(fixed, 10, static_cast<uint16_t>(raw_offset >> 16));
    return Record(4, fixed, payload);
  }
  // Any record: size and level, then the bytes as given.
  IoConfigWriter& Record(uint16_t level, const std::vector<uint8_t>& fixed, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t>& tree = drivers_.back().tree;
    const size_t at = tree.size();
    tree.resize(at + 4);
    Put16(tree, at + 2, level);
    tree.insert(tree.end(), fixed.begin(), fixed.end());
    tree.insert(tree.end(), payload.begin(), payload.end());
    Put16(tree, at, static_cast<uint16_t>(tree.size() - at));
    return *this;
  }

  // The section with tree offsets relative to the section's start.
  std::vector<uint8_t> Section() const {
    std::vector<uint8_t> bytes(20 * (drivers_.size() + 1), 0);
    for (size_t k = 0; k < drivers_.size(); ++k) {
      Put32(bytes, 20 * k, static_cast<uint32_t>(bytes.size()));
      const std::string& name = drivers_[k].name;
      for (size_t i = 0; i < name.size() && i < 16; ++i) bytes[20 * k + 4 + i] = static_cast<uint8_t>(name[i]);
      bytes.insert(bytes.end(), drivers_[k].tree.begin(), drivers_[k].tree.end());
      bytes.push_back(0);  // the u16 0 that ends the tree
      bytes.push_back(0);
    }
    return bytes;
  }

  // Places the section as word 7 (raising the extension level to 5 when
  // lower), builds the image, turns the tree offsets into image offsets and
  // restamps the CRC. `tree_offsets` (may be null) receives them.
  std::vector<uint8_t> BuildInto(CodeImageBuilder builder, CodeImageLayout* layout = nullptr,
                                 std::vector<uint32_t>* tree_offsets = nullptr) const {
    CodeImageLayout own;
    CodeImageLayout& where = layout != nullptr ? *layout : own;
    builder.SetExtensionSection(7, Section());
    std::vector<uint8_t> image = builder.Build(&where);
    if (where.extension_level < 5) {
      builder.SetExtensionLevel(5);
      image = builder.Build(&where);
    }
    const uint32_t section = where.extension_words[7];
    for (size_t k = 0; k < drivers_.size(); ++k) {
      const uint32_t tree = ReadU32(image, section + 20 * k) + section;
      PatchU32(image, section + 20 * k, tree);
      if (tree_offsets != nullptr) tree_offsets->push_back(tree);
    }
    RestampCrc(image);
    return image;
  }

 private:
  struct DriverTree {
    std::string name;
    std::vector<uint8_t> tree;
  };
  static void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
  }
  static void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
  }
  std::vector<DriverTree> drivers_;
};

}  // namespace velmora::tools
