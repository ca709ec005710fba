// Resolution of the mapped variables: where each mapping's value lives, its
// lock byte and group bit, its property record, and where in its request's
// data it reads or writes. A mapping whose variable cannot be placed, or
// whose bytes would reach past its request's data, keeps no variable address
// and is never exchanged.
#include <cstring>

#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_section.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

constexpr uint16_t kMaxStringRegisters = 127;
constexpr uint16_t kFunctionSixBytes = 101;  // the runtime's own request of 48-bit values

// Mapping types that move values between a variable and the data area.
enum : uint16_t {
  kMapDataToVariable = 0,
  kMapVariableToData = 1,
  kMapRegistersToString = 19,
  kMapStringToRegisters = 20,
};

bool IsBitFunction(uint16_t function) { return function == 1 || function == 2 || function == 5 || function == 15; }

uint8_t LockGroup(uint16_t type_code) {
  switch (ModbusValueWidth(type_code)) {
    case 1:
      return kLock8Bit;
    case 2:
      return kLock16Bit;
    case 4:
      return type_code == kTypeTime ? kLockTime : kLock32Bit;
    case 8:
      return kLock64Bit;
    default:
      return type_code == kTypeString ? kLockString : 0;
  }
}

// Bytes of a variable at an engine address: an elementary value's width, or
// a STRING's whole storage as its maximum-length byte gives it; 0 when the
// variable cannot be placed there.
uint32_t StorageAt(Vmdb* vmdb, EngineAddr address, uint16_t type_code) {
  if (type_code != kTypeString) {
    const uint32_t width = ModbusValueWidth(type_code);
    return FromEngine(vmdb, address, width) != nullptr ? width : 0;
  }
  const auto* head = static_cast<const uint8_t*>(FromEngine(vmdb, address, 2));
  return head != nullptr ? head[0] + 3u : 0;
}

void* PlaceAt(Vmdb* vmdb, EngineAddr address, uint16_t type_code, uint64_t room) {
  const uint32_t bytes = StorageAt(vmdb, address, type_code);
  return bytes != 0 && bytes <= room ? FromEngine(vmdb, address, bytes) : nullptr;
}

struct Placed {
  void* address = nullptr;
  uint8_t group = 0;
};

Placed PlaceVariable(Vmdb* vmdb, const ModbusNode& node) {
  const uint16_t type_code = node.U16(node_field::kMappingTypeCode);
  const uint16_t index = node.U16(node_field::kMappingIndex);
  if (node.type == kModbusNodeMappingRaw || node.type == kModbusNodeMappingScaledRaw) {
    const EngineAddr raw = ToEngine(vmdb, VmdbTableData(vmdb, kTableRawArea));
    const uint64_t offset = node.U32(node_field::kMappingRawOffset);
    const uint64_t bytes = VmdbTableBytes(vmdb, kTableRawArea);
    if (raw == 0 || offset >= bytes) return {};
    return {PlaceAt(vmdb, static_cast<EngineAddr>(raw + offset), type_code & 0x7F, bytes - offset), 0};
  }
  if ((type_code & kTypeByPointer) != 0) {
    const auto* pointers = VmdbTableAs<EngineAddr>(vmdb, kTablePointers);
    if (pointers == nullptr || index >= VmdbTableBytes(vmdb, kTablePointers) / sizeof(EngineAddr)) return {};
    return {PlaceAt(vmdb, pointers[index], type_code & 0x7F, UINT32_MAX), kLockByPointer};
  }
  return {VarAddress(vmdb, type_code, index), LockGroup(type_code)};
}

// The end (exclusive) of the bytes of its request's data that a mapping
// touches; 0 for the types that touch none (status, triggers, diagnostics).
uint32_t DataEnd(const ModbusNode& node, uint16_t function, bool bit, uint32_t byte_offset) {
  const uint16_t type = node.U16(node_field::kMappingType);
  const uint16_t format = node.U16(node_field::kMappingFormat);
  if (type == kMapDataToVariable || type == kMapVariableToData) {
    if (bit) return byte_offset + 1;
    if (function == kFunctionSixBytes) {
      const uint32_t n = node.U16(node_field::kMappingOffset);
      return n == 0 ? 0 : 2 + 6 * n;
    }
    return byte_offset + ((format & 0xF) == 2 ? 4 : 2);
  }
  if (type == kMapRegistersToString || type == kMapStringToRegisters) {
    const uint32_t registers = format < kMaxStringRegisters ? format : kMaxStringRegisters;
    return bit ? byte_offset + 1 : byte_offset + 2 * registers;
  }
  return 0;
}

// Fills one mapping; false when it stays without a variable because its
// bytes lie outside its request's data.
bool ResolveMapping(Vmdb* vmdb, ModbusMapping* mapping) {
  mapping->variable = mapping->lock_flags = mapping->properties = 0;
  ModbusNode node;
  ModbusNode request_node;
  const auto* request = EngineAs<ModbusRequest>(vmdb, mapping->request);
  if (!ModbusNodeAt(vmdb, mapping->node, &node) || request == nullptr ||
      !ModbusNodeAt(vmdb, request->node, &request_node)) {
    return true;
  }
  const uint16_t function = request_node.U16(node_field::kFunction);
  const uint32_t offset = node.U16(node_field::kMappingOffset);
  const bool bit = IsBitFunction(function);
  const uint32_t byte_offset = bit ? offset / 8 : offset * 2;
  mapping->byte_offset = static_cast<uint16_t>(byte_offset);
  mapping->mask = bit ? static_cast<uint16_t>(1u << (offset % 8)) : node.U16(node_field::kMappingMask);
  mapping->bit = bit ? 1 : 0;
  mapping->type = node.U16(node_field::kMappingType);

  const uint16_t index = node.U16(node_field::kMappingIndex);
  if (index < VmdbTableBytes(vmdb, kTableLockFlags)) {
    mapping->lock_flags = ToEngine(vmdb, VmdbTableData(vmdb, kTableLockFlags) + index);
  }
  const Placed placed = PlaceVariable(vmdb, node);
  mapping->lock_group = placed.group;
  const uint32_t end = DataEnd(node, function, bit, byte_offset);
  if (end != 0 && (request->data == 0 || end > request_node.U16(node_field::kDataSize))) return false;
  mapping->variable = ToEngine(vmdb, placed.address);
  mapping->properties = ToEngine(vmdb, VariablePropertiesByAddress(vmdb, placed.address));
  return true;
}

}  // namespace

int ResolveModbusVariables(Vmdb* vmdb) {
  const ModbusConfigHeader* config = GetModbusConfig(vmdb);
  if (config == nullptr) return 0;
  uint32_t outside = 0;
  for (uint32_t i = 0; i < config->mapping_count; ++i) {
    auto* mapping = ModbusRecordAt<ModbusMapping>(vmdb, config->first_mapping, i);
    if (mapping == nullptr) break;
    if (mapping->node != 0 && !ResolveMapping(vmdb, mapping)) ++outside;
  }
  if (outside != 0) {
    TracePrint("MODBUS configuration: %u mappings outside their request's data are not exchanged\n", outside);
  }
  return 0;
}

uint32_t ModbusValueWidth(uint16_t type_code) { return ElementaryWidth(type_code); }

}  // namespace velmora
