#pragma once
// Test support: the Modbus section (extension word 2) of a code image,
// written from the format's tables: u32 declared size, u32 not read, then the
// nodes (u16 size, u16 type, fields) ended by a node of size 0.
// Header-only, sharing nothing with the runtime's reader.
//
//   ModbusSectionWriter modbus;
//   modbus.SlaveMap(1, 5, "Plant").Area(10, 1, 3, 0, 100);
//   std::vector<uint8_t> image = modbus.BuildInto(builder);
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"

namespace velmora::tools {

struct ModbusRequestDesc {
  uint16_t id = 0;
  uint16_t connection = 0;
  uint16_t unit = 1;
  uint16_t trigger = 1;  // 1 periodic, 3 on change, else on trigger only
  uint16_t period = 1000;
  uint16_t function = 3;
  uint16_t start = 0;
  uint16_t quantity = 1;
  uint16_t tries = 1;
  uint16_t timeout = 1000;
  uint16_t data_size = 2;
  bool has_retry_delay = true;  // false: the 26-byte node
  uint16_t retry_delay = 0;
};

struct ModbusMappingDesc {
  uint16_t node_type = 3;  // 3 typed, 4 raw, 5 scaled typed, 6 scaled raw
  uint16_t request = 0;
  uint16_t offset = 0;
  uint16_t format = 0;
  uint16_t mask = 0xFFFF;
  uint16_t type_code = 11;
  uint16_t index = 0;
  uint16_t mapping_type = 0;
  uint32_t raw_offset = 0;
  float gain = 0.0f;
  float zero = 0.0f;
};

class ModbusSectionWriter {
 public:
  ModbusSectionWriter& SetDeclaredSize(uint32_t size) {
    declared_size_ = size;
    return *this;
  }

  // Type 1: a client connection (port, flags, pause, reconnect delay, address).
  ModbusSectionWriter& Connection(uint16_t id, uint16_t port, const std::string& address, uint16_t flags = 0,
                                  uint16_t pause = 0, uint16_t reconnect_delay = 0) {
    std::vector<uint8_t> f;
    for (uint16_t v : {id, port, pause, flags, reconnect_delay}) Put16(f, v);
    f.insert(f.end(), address.begin(), address.end());
    f.push_back(0);
    return Node(1, f);
  }
  // Type 1 flagged 0x0100: a slave map with its unit id and name.
  ModbusSectionWriter& SlaveMap(uint16_t id, uint16_t unit, const std::string& name) {
    return Connection(id, unit, name, 0x0100);
  }

  // Type 2: a request; the 26-byte node when it has no retry delay.
  ModbusSectionWriter& Request(const ModbusRequestDesc& r) {
    std::vector<uint8_t> f;
    for (uint16_t v : {r.id, r.connection, r.unit, r.trigger, r.period, r.function, r.start, r.quantity, r.tries,
                       r.timeout, r.data_size}) {
      Put16(f, v);
    }
    if (r.has_retry_delay) Put16(f, r.retry_delay);
    return Node(2, f);
  }
  // Type 2 in a slave map: an area of coils (1), discrete inputs (2),
  // holding (3) or input registers (4); data size 0 means the bytes the
  // quantity needs.
  ModbusSectionWriter& Area(uint16_t id, uint16_t map, uint16_t function, uint16_t start, uint16_t quantity,
                            uint16_t data_size = 0) {
    ModbusRequestDesc r;
    r.id = id;
    r.connection = map;
    r.trigger = 0;
    r.function = function;
    r.start = start;
    r.quantity = quantity;
    r.data_size = data_size != 0 ? data_size
                                 : static_cast<uint16_t>(function <= 2 ? (quantity + 7) / 8 : 2 * quantity);
    return Request(r);
  }

  // Types 3 to 6: the raw offset only for 4 and 6, gain and offset only for 5 and 6.
  ModbusSectionWriter& Mapping(const ModbusMappingDesc& m) {
    std::vector<uint8_t> f;
    for (uint16_t v : {m.request, m.offset, m.format, m.mask, m.type_code, m.index, m.mapping_type}) Put16(f, v);
    if (m.node_type != 3) {
      Put16(f, static_cast<uint16_t>(m.raw_offset));
      Put16(f, static_cast<uint16_t>(m.raw_offset >> 16));
    }
    if (m.node_type == 5 || m.node_type == 6) {
      PutReal(f, m.gain);
      PutReal(f, m.zero);
    }
    return Node(m.node_type, f);
  }

  // Type 7: the diagnostics record of one unit of a connection.
  ModbusSectionWriter& Diagnostics(uint16_t connection, uint16_t unit) {
    std::vector<uint8_t> f;
    Put16(f, connection);
    Put16(f, unit);
    return Node(7, f);
  }

  // Any node: its type and the bytes behind the 4-byte header; the size is
  // the whole node unless given (for broken sections).
  ModbusSectionWriter& Node(uint16_t type, const std::vector<uint8_t>& fields, int size = -1) {
    const size_t at = nodes_.size();
    nodes_.resize(at + 4);
    nodes_.insert(nodes_.end(), fields.begin(), fields.end());
    const auto whole = static_cast<uint16_t>(size >= 0 ? size : static_cast<int>(nodes_.size() - at));
    nodes_[at] = static_cast<uint8_t>(whole);
    nodes_[at + 1] = static_cast<uint8_t>(whole >> 8);
    nodes_[at + 2] = static_cast<uint8_t>(type);
    nodes_[at + 3] = static_cast<uint8_t>(type >> 8);
    return *this;
  }

  std::vector<uint8_t> Section() const {
    // An 8-byte header (the declared size, then zeros), the nodes, and the
    // node of size 0 that ends the list.
    std::vector<uint8_t> bytes(8 + nodes_.size() + 4, 0);
    const auto size = static_cast<uint32_t>(declared_size_);
    for (size_t k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(size >> (8 * k));
    std::copy(nodes_.begin(), nodes_.end(), bytes.begin() + 8);
    return bytes;
  }

  // Places the section as word 2 (raising the extension level to 2 when lower).
  std::vector<uint8_t> BuildInto(CodeImageBuilder builder, CodeImageLayout* layout = nullptr) const {
    CodeImageLayout own;
    CodeImageLayout& where = layout != nullptr ? *layout : own;
    builder.SetExtensionSection(2, Section());
    std::vector<uint8_t> image = builder.Build(&where);
    if (where.extension_level < 2) {
      builder.SetExtensionLevel(2);
      image = builder.Build(&where);
    }
    return image;
  }

 private:
  static void Put16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  static void PutReal(std::vector<uint8_t>& bytes, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Put16(bytes, static_cast<uint16_t>(bits));
    Put16(bytes, static_cast<uint16_t>(bits >> 16));
  }

  uint32_t declared_size_ = 0;
  std::vector<uint8_t> nodes_;
};

}  // namespace velmora::tools
