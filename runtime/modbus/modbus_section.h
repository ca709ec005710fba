#pragma once
// The Modbus section of a code image: a u32 declared size, a u32 the runtime
// does not read, then a list of nodes, each beginning with its u16 size and
// u16 type and ended by a node of size 0. The workbench writes it, so every
// read here stays inside the node and the node inside the section.
#include <cstdint>
#include <string_view>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

enum ModbusNodeType : uint16_t {
  kModbusNodeConnection = 1,  // a client connection or a slave map
  kModbusNodeRequest = 2,     // in a slave map: an area
  kModbusNodeMapping = 3,     // a typed variable
  kModbusNodeMappingRaw = 4,  // a variable in the raw data area
  kModbusNodeMappingScaled = 5,
  kModbusNodeMappingScaledRaw = 6,
  kModbusNodeDiagnostics = 7,
};

// Connection node flags (also kept in the connection record).
enum : uint16_t {
  kModbusReconnect = 0x0001,
  kModbusSerialLine = 0x0010,
  kModbusSlaveMap = 0x0100,
  kModbusOpenedUdp = 0x8000,
};

// Field offsets from the start of a node.
namespace modbus_node {
constexpr uint32_t kSize = 0;
constexpr uint32_t kType = 2;
// Connection or slave map.
constexpr uint32_t kConnectionId = 4;
constexpr uint32_t kPortOrUnit = 6;  // a slave map's unit id in the low byte
constexpr uint32_t kPause = 8;
constexpr uint32_t kFlags = 10;
constexpr uint32_t kReconnectDelay = 12;
constexpr uint32_t kText = 14;  // peer address, serial settings or map name
// Request or area.
constexpr uint32_t kRequestId = 4;
constexpr uint32_t kRequestConnection = 6;
constexpr uint32_t kUnitId = 8;
constexpr uint32_t kTrigger = 10;
constexpr uint32_t kPeriod = 12;
constexpr uint32_t kFunction = 14;
constexpr uint32_t kStart = 16;
constexpr uint32_t kQuantity = 18;
constexpr uint32_t kTries = 20;
constexpr uint32_t kTimeout = 22;
constexpr uint32_t kDataSize = 24;
constexpr uint32_t kRetryDelay = 26;  // only in nodes longer than 26 bytes
// Mappings.
constexpr uint32_t kMappingRequest = 4;
constexpr uint32_t kMappingOffset = 6;
constexpr uint32_t kMappingFormat = 8;
constexpr uint32_t kMappingMask = 10;
constexpr uint32_t kMappingTypeCode = 12;
constexpr uint32_t kMappingIndex = 14;
constexpr uint32_t kMappingType = 16;
constexpr uint32_t kMappingRawOffset = 18;  // u32, node types 4 and 6
constexpr uint32_t kMappingGain = 22;       // REAL, node types 5 and 6
constexpr uint32_t kMappingZero = 26;       // REAL offset, node types 5 and 6
// Unit diagnostics.
constexpr uint32_t kDiagnosticsConnection = 4;
constexpr uint32_t kDiagnosticsUnit = 6;
}  // namespace modbus_node

// The list starts behind the two header words.
constexpr uint32_t kModbusFirstNode = 8;

// One node. A field that lies past the node's end reads as 0, so a node
// shorter than its type's fields never reaches into the next one.
struct ModbusNode {
  const uint8_t* bytes = nullptr;
  uint16_t size = 0;
  uint16_t type = 0;

  uint16_t U16(uint32_t at) const;
  uint32_t U32(uint32_t at) const;
  float Real(uint32_t at) const;
  // The NUL-terminated text from `at`, cut at the node's end.
  std::string_view Text(uint32_t at) const;
};

// Walks the nodes in order. The walk ends at a node of size 0 and also at a
// node too short for its own header or reaching past the section's end.
class ModbusNodeWalker {
 public:
  ModbusNodeWalker(const uint8_t* section, uint32_t section_size)
      : section_(section), size_(section != nullptr ? section_size : 0) {}
  bool Next(ModbusNode* node);

 private:
  const uint8_t* section_;
  uint32_t size_;
  uint32_t at_ = kModbusFirstNode;
};

// The section's declared size; 0 when the section is too short to hold it.
uint32_t ModbusDeclaredSize(const uint8_t* section, uint32_t section_size);

// The node a record names by its code address, checked to lie whole inside
// the attached code image; false (and an empty node) otherwise.
bool ModbusNodeAt(const Vmdb* vmdb, CodeAddr address, ModbusNode* node);

}  // namespace velmora
