/*
 * Reads nodes out of section bytes, with each offset checked against the size at hand. A node
 * comes from the walker, which steps through a section in order, or from ModbusNodeAt, which finds
 * it by code address. Either way it is a view and not a copy, so the bytes must outlive it.
 */
#include "modbus/modbus_section.h"

#include <cstring>

#include "foundation/byte_order.h"

namespace velmora {

// The sum is taken in 64 bits so that a large offset cannot wrap and pass the check.
uint16_t ModbusNode::U16(uint32_t at) const { return uint64_t{at} + 2 <= size ? LoadU16(bytes + at) : 0; }

uint32_t ModbusNode::U32(uint32_t at) const { return uint64_t{at} + 4 <= size ? LoadU32(bytes + at) : 0; }

float ModbusNode::Real(uint32_t at) const {
  const uint32_t bits = U32(at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string_view ModbusNode::Text(uint32_t at) const {
  if (at >= size) return {};
  const auto* start = reinterpret_cast<const char*>(bytes + at);
  return std::string_view(start, strnlen(start, size - at));
}

bool ModbusNodeWalker::Next(ModbusNode* node) {
  *node = ModbusNode{};
  if (uint64_t{at_} + 4 > size_) return false;
  const uint16_t node_size = LoadU16(section_ + at_);
  if (node_size < 4 || uint64_t{at_} + node_size > size_) {
    size_ = 0;  // a size of 0 ends the list; a broken one ends it too
    return false;
  }
  node->bytes = section_ + at_;
  node->size = node_size;
  node->type = LoadU16(section_ + at_ + 2);
  at_ += node_size;
  return true;
}

uint32_t ModbusDeclaredSize(const uint8_t* section, uint32_t section_size) {
  return section != nullptr && section_size >= 4 ? LoadU32(section) : 0;
}

bool ModbusNodeAt(const Vmdb* vmdb, CodeAddr address, ModbusNode* node) {
  *node = ModbusNode{};
  const uint8_t* head = CodeAt(vmdb, address, 4);
  if (head == nullptr) return false;
  const uint16_t size = LoadU16(head);
  // The size is known only once the four header bytes are in reach, hence two range checks.
  if (size < 4 || CodeAt(vmdb, address, size) == nullptr) return false;
  node->bytes = head;
  node->size = size;
  node->type = LoadU16(head + 2);
  return true;
}

}  // namespace velmora
