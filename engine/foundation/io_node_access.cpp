/*
 * Starts from the pointer to a node's private area, steps back to the header in front of it, and
 * from there reaches the configuration record, the neighbouring nodes and, for a channel, the
 * bound variable. Value getters and setters share one path: ResolveChannel finds the variable, its
 * type code and its lock, then ConvertValue translates between the variable's type and the
 * caller's. Setters leave a locked variable alone; getters ignore the lock. No result is kept
 * between calls, so links are resolved anew each time.
 */
#include "foundation/io_node_access.h"

#include <algorithm>
#include <cstring>

#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/value_convert.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kHeaderSize = sizeof(DriverNodeHeader);

// The area of the node whose header lies at `header`, or null for none.
void* AreaOf(Vmdb* vmdb, EngineAddr header) {
  auto* bytes = static_cast<uint8_t*>(FromEngine(vmdb, header, kHeaderSize));
  return bytes != nullptr ? bytes + kHeaderSize : nullptr;
}

// The low byte of the type code alone decides. Types not listed count as one byte, STRING among
// them, so RawVariable works out a string's size itself.
uint32_t StorageSize(uint16_t type_code) {
  switch (type_code & 0xFF) {
    case kTypeInt:
    case kTypeUint:
      return 2;
    case kTypeDint:
    case kTypeReal:
    case kTypeTime:
    case kTypeUdint:
      return 4;
    case kTypeLint:
    case kTypeLreal:
    case kTypeUlint:
      return 8;
    default:
      return 1;
  }
}

bool IsString(uint16_t type_code) { return (type_code & 0xFF) == kTypeString; }

// A raw-area variable, when it lies wholly inside the raw data area.
void* RawVariable(Vmdb* vmdb, uint32_t offset, uint16_t type_code) {
  uint8_t* area = VmdbTableData(vmdb, kTableRawArea);
  const uint64_t bytes = VmdbTableBytes(vmdb, kTableRawArea);
  if (area == nullptr) return nullptr;
  uint64_t needed = StorageSize(type_code);
  // A STRING takes its maximum length plus 3 bytes: the maximum, the current count and the closing
  // NUL. A maximum of 80 needs 83 bytes.
  if (IsString(type_code)) needed = offset + 2 <= bytes ? area[offset] + 3u : 3u;
  return offset + needed <= bytes ? area + offset : nullptr;
}

struct Channel {
  void* variable = nullptr;
  uint8_t lock = 0;
  uint16_t type_code = 0;
};

// The type code can be filled in even when the result is false, so callers must test the result
// before using the fields.
bool ResolveChannel(Vmdb* vmdb, const void* area, Channel* channel) {
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  if (record == nullptr) return false;
  channel->variable = IoChannelAddress(vmdb, record, &channel->lock);
  channel->type_code = record->type_code;
  return channel->variable != nullptr;
}

template <class T>
T Get(Vmdb* vmdb, const void* area, uint16_t as_type) {
  Channel channel;
  if (!ResolveChannel(vmdb, area, &channel)) return T{};
  // Eight bytes hold the widest type asked for, LREAL or LINT; the copy below takes just the
  // leading sizeof(T) of them.
  uint8_t buffer[8] = {};
  ConvertValue(buffer, channel.variable, as_type, channel.type_code);
  T value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

template <class T>
void Set(Vmdb* vmdb, const void* area, uint16_t from_type, T value) {
  Channel channel;
  // The lock is tested last because ResolveChannel fills it in. A refused value is dropped
  // silently.
  if (!ResolveChannel(vmdb, area, &channel) || channel.lock != 0) return;
  ConvertValue(channel.variable, &value, channel.type_code, from_type);
}

}  // namespace

DriverNodeHeader* IoNodeHeader(Vmdb* vmdb, const void* area) {
  if (area == nullptr) return nullptr;
  // The header sits directly before the area. The trip through a VMDB address and back is what
  // turns a pointer outside the block into null.
  const auto header = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(area) - kHeaderSize);
  const EngineAddr at = ToEngine(vmdb, header);
  return static_cast<DriverNodeHeader*>(FromEngine(vmdb, at, kHeaderSize));
}

const IoConfigRecord* IoNodeRecord(Vmdb* vmdb, const void* area) {
  const DriverNodeHeader* header = IoNodeHeader(vmdb, area);
  if (header == nullptr) return nullptr;
  // The fixed head must be readable before the size in it can be used; the whole record is then
  // checked at that size. The size is little-endian: bytes 0x2C 0x01 give 44 + 256 = 300.
  const uint8_t* head = CodeAt(vmdb, header->record, kIoRecordHeaderSize);
  if (head == nullptr) return nullptr;
  const uint16_t size = static_cast<uint16_t>(head[0] | head[1] << 8);
  if (size < kIoRecordHeaderSize || CodeAt(vmdb, header->record, size) == nullptr) return nullptr;
  return reinterpret_cast<const IoConfigRecord*>(head);
}

const uint8_t* IoNodePayload(Vmdb* vmdb, const void* area) {
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  if (record == nullptr) return nullptr;
  // Zero stands for a level without payload. A record that ends exactly at its payload offset
  // still gives a pointer, with no payload bytes behind it.
  uint32_t offset = 0;
  if (record->level == kIoLevelRoot || record->level == kIoLevelChannel) offset = kIoPayloadRootChannel;
  if (record->level == kIoLevelGroup || record->level == kIoLevelSubGroup) offset = kIoPayloadGroup;
  if (offset == 0 || record->size < offset) return nullptr;
  return reinterpret_cast<const uint8_t*>(record) + offset;
}

void* IoNodeParent(Vmdb* vmdb, const void* area) {
  const DriverNodeHeader* header = IoNodeHeader(vmdb, area);
  return header != nullptr ? AreaOf(vmdb, header->parent) : nullptr;
}

void* IoNodeFirstChild(Vmdb* vmdb, const void* area) {
  const DriverNodeHeader* header = IoNodeHeader(vmdb, area);
  return header != nullptr ? AreaOf(vmdb, header->first_child) : nullptr;
}

void* IoNodeNextSibling(Vmdb* vmdb, const void* area) {
  const DriverNodeHeader* header = IoNodeHeader(vmdb, area);
  return header != nullptr ? AreaOf(vmdb, header->next_sibling) : nullptr;
}

void* IoChannelAddress(Vmdb* vmdb, const IoConfigRecord* record, uint8_t* lock) {
  // IoNodeRecord accepts a record as short as the common head, so the full structure is required
  // here before the binding is read.
  if (record == nullptr || record->level != kIoLevelChannel || record->size < sizeof(IoConfigRecord)) return nullptr;
  uint8_t locked = 0;
  // A nonzero raw offset selects the raw area and leaves `locked` at 0; zero means a lookup by
  // type and index. A variable at raw offset 0 can therefore not be bound.
  void* variable = record->raw_offset != 0 ? RawVariable(vmdb, record->raw_offset, record->type_code)
                                           : VarAddress(vmdb, record->type_code, record->index, &locked);
  if (variable != nullptr && lock != nullptr) *lock = locked;
  return variable;
}

void* IoChannelVariable(Vmdb* vmdb, const void* area, uint8_t* lock) {
  return IoChannelAddress(vmdb, IoNodeRecord(vmdb, area), lock);
}

PropertyRecord* IoChannelProperties(Vmdb* vmdb, const void* area) {
  void* variable = IoChannelVariable(vmdb, area, nullptr);
  return variable != nullptr ? VariablePropertiesByAddress(vmdb, variable) : nullptr;
}

uint8_t IoChannelGetBool(Vmdb* vmdb, const void* area) { return Get<uint8_t>(vmdb, area, kTypeBool); }
int32_t IoChannelGetDint(Vmdb* vmdb, const void* area) { return Get<int32_t>(vmdb, area, kTypeDint); }
uint32_t IoChannelGetUdint(Vmdb* vmdb, const void* area) { return Get<uint32_t>(vmdb, area, kTypeUdint); }
float IoChannelGetReal(Vmdb* vmdb, const void* area) { return Get<float>(vmdb, area, kTypeReal); }
double IoChannelGetLreal(Vmdb* vmdb, const void* area) { return Get<double>(vmdb, area, kTypeLreal); }
int64_t IoChannelGetLint(Vmdb* vmdb, const void* area) { return Get<int64_t>(vmdb, area, kTypeLint); }

const char* IoChannelGetString(Vmdb* vmdb, const void* area) {
  Channel channel;
  if (!ResolveChannel(vmdb, area, &channel) || !IsString(channel.type_code)) return nullptr;
  // Skips the maximum and count bytes. The pointer leads into the variable itself, so a later
  // write changes the text the caller sees.
  return static_cast<const char*>(channel.variable) + 2;
}

int IoChannelGetAs(Vmdb* vmdb, const void* area, uint16_t type_code, void* buffer) {
  if (buffer == nullptr) return 0;
  // Cleared before the channel is resolved, so a failed call leaves zeros and not old bytes.
  std::memset(buffer, 0, 8);
  Channel channel;
  if (!ResolveChannel(vmdb, area, &channel) || IsString(channel.type_code)) return 0;
  ConvertValue(buffer, channel.variable, type_code, channel.type_code);
  return 1;
}

void IoChannelSetBool(Vmdb* vmdb, const void* area, uint8_t value) { Set(vmdb, area, kTypeBool, value); }
void IoChannelSetDint(Vmdb* vmdb, const void* area, int32_t value) { Set(vmdb, area, kTypeDint, value); }
void IoChannelSetUdint(Vmdb* vmdb, const void* area, uint32_t value) { Set(vmdb, area, kTypeUdint, value); }
void IoChannelSetReal(Vmdb* vmdb, const void* area, float value) { Set(vmdb, area, kTypeReal, value); }
void IoChannelSetLreal(Vmdb* vmdb, const void* area, double value) { Set(vmdb, area, kTypeLreal, value); }
void IoChannelSetLint(Vmdb* vmdb, const void* area, int64_t value) { Set(vmdb, area, kTypeLint, value); }

void IoChannelSetString(Vmdb* vmdb, const void* area, const char* text, uint32_t length) {
  Channel channel;
  if (!ResolveChannel(vmdb, area, &channel) || !IsString(channel.type_code) || channel.lock != 0) return;
  auto* value = static_cast<uint8_t*>(channel.variable);
  // Masked first, then cut to the maximum: length 300 becomes 44, which a maximum of 80 leaves as
  // it is, while length 100 is cut to 80. A null text stores an empty string.
  const uint8_t count = text != nullptr ? std::min<uint8_t>(static_cast<uint8_t>(length & 0xFF), value[0]) : 0;
  value[1] = count;
  if (count != 0) std::memcpy(value + 2, text, count);
  // With `count` at most the maximum, the NUL lands no later than the last of the maximum + 3
  // bytes.
  value[2 + count] = '\0';
}

int IoChannelSetAs(Vmdb* vmdb, const void* area, uint16_t type_code, const void* buffer) {
  Channel channel;
  if (buffer == nullptr || !ResolveChannel(vmdb, area, &channel) || IsString(channel.type_code) ||
      channel.lock != 0) {
    return 0;
  }
  ConvertValue(channel.variable, buffer, channel.type_code, type_code);
  return 1;
}

}  // namespace velmora
