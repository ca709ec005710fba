// A producer's frame applied: its value events into the bound variables,
// then the connection's state into its status variables.
#include <cstring>

#include "binding/binding.h"
#include "binding/binding_storage.h"
#include "events/event_frame.h"
#include "events/event_server.h"
#include "foundation/byte_order.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/value_convert.h"
#include "foundation/variable_properties.h"

namespace velmora {
namespace {

constexpr uint32_t kValueHeadSize = 5;  // id, type, index
constexpr uint32_t kRawOffsetSize = 4;
constexpr uint32_t kStatusBitsSize = 8;

// One value event taken apart. value and status point into the connection's receive buffer, so an
// item must be used before the next frame is collected there.
struct ValueItem {
  uint16_t key = 0;
  uint32_t date = 0;
  uint32_t time = 0;
  uint8_t type = 0;            // the producer's TypeCode
  const uint8_t* value = nullptr;  // big-endian number, or a STRING's length byte
  const uint8_t* status = nullptr; // the 64 status bits, when carried
};

// Takes the value data of a class-4 item apart within its n bytes; false
// when the value, or the raw offset its index field announces, is cut short.
bool ParseValueItem(const uint8_t* data, uint32_t n, ValueItem* out) {
  if (n < kValueHeadSize) return false;
  out->key = LoadBe16(data);
  out->type = data[2];
  // An index of 0 means a raw offset follows the value; its four bytes are stepped over to reach
  // the status bits and are not kept.
  const bool raw = LoadBe16(data + 3) == 0;
  const LocalType remote = LocalTypeOf(out->type);
  uint32_t at = kValueHeadSize;
  if (remote.string) {
    if (n < at + 1 || n < at + 1u + data[at]) return false;
    at += 1u + data[at];
  } else {
    if (n < at + remote.size) return false;
    at += remote.size;
  }
  out->value = data + kValueHeadSize;
  if (raw) {
    if (n < at + kRawOffsetSize) return false;
    at += kRawOffsetSize;
  }
  // The status bits are optional. A 4-byte number with a raw offset ends at 5 + 4 + 4 = 13, so n =
  // 21 carries them and n = 13 leaves status null.
  if (n >= at + kStatusBitsSize) out->status = data + at;
  return true;
}

bool Locked(Vmdb* vmdb, const BindingVariable& v) {
  const auto* flags = static_cast<const uint8_t*>(FromEngine(vmdb, v.lock_flags, 1));
  return flags != nullptr && (*flags & v.lock_bit) != 0;
}

// (date, time) before the stamp, date first, both unsigned.
bool Older(uint32_t date, uint32_t time, const BindingVariable& stamp) {
  return date < stamp.date || (date == stamp.date && time < stamp.time_of_day);
}

void StoreUdint(uint8_t* local, uint8_t local_type, uint32_t value) {
  ConvertValue(local, &value, local_type & 0x7F, kTypeUdint);
}

uint32_t LoadUdint(const uint8_t* local, uint8_t local_type) {
  uint32_t value = 0;
  ConvertValue(&value, local, kTypeUdint, local_type & 0x7F);
  return value;
}

// The producer's value into the local type: numbers converted, a STRING only
// into a STRING (cut to its maximum).
void StoreRemoteValue(uint8_t* local, uint8_t local_type, const ValueItem& item) {
  const LocalType remote = LocalTypeOf(item.type);
  if (remote.string) {
    if (LocalTypeOf(local_type).string) {
      StringAssignBytes(reinterpret_cast<StringValue*>(local), item.value + 1, item.value[0]);
    }
    return;
  }
  if (remote.size == 0) return;
  uint8_t value[8];
  // Reverses the big-endian bytes for the little-endian local form: 00 00 01 02 becomes 02 01 00
  // 00, which is 258. LocalTypeOf gives at most 8, so the array holds any number.
  for (uint32_t i = 0; i < remote.size; ++i) value[i] = item.value[remote.size - 1 - i];
  ConvertValue(local, value, local_type & 0x7F, item.type & 0x7F);
}

void StoreStatusBits(Vmdb* vmdb, const BindingVariable& v, const ValueItem& item) {
  auto* record = EngineAs<PropertyRecord>(vmdb, v.properties);
  // Without carried status bits the record keeps its earlier bits and its earlier stamp as well.
  if (record == nullptr || item.status == nullptr) return;
  record->status_high = LoadBe32(item.status);
  record->status_low = LoadBe32(item.status + 4);
  record->date = item.date;
  record->time_of_day = item.time;
}

// The producer error bits of connection i: bit 0 for the first producer of
// a pair (or the only one), bit 1 for the second, each set while that
// producer is not in status 0.
uint32_t ProducerErrorBits(const BindingTables& t, uint32_t i) {
  // The low half belongs to the pair's first producer and the high half to the second: status 0x30
  // gives 2, status 0x04 gives 1.
  const uint8_t status = BindingStatusByte(t, i);
  return ((status & 0x0F) != 0 ? 1u : 0u) | ((status & 0xF0) != 0 ? 2u : 0u);
}

bool IsStatusBitKind(uint8_t kind) {
  // The high half carries n: 0x16 is bit 0 and 0x76 is bit 6, while 0x06 is refused.
  const uint8_t n = kind >> 4;
  return (kind & 0x0F) == kBoundStatusBit && n >= 1 && n <= 7;
}

// An integer type the status is shown in.
bool IntegerStatusType(uint8_t type) {
  switch (type & 0x7F) {
    case kTypeSint: case kTypeUsint: case kTypeInt: case kTypeUint: case kTypeDint: case kTypeUdint: return true;
    default: return false;
  }
}

void ShowStatus(Vmdb* vmdb, const BindingVariable& v, uint8_t status) {
  uint8_t* local = LocalStorage(vmdb, v.address, v.type);
  if (local == nullptr || Locked(vmdb, v)) return;
  const uint8_t type = v.type & 0x7F;
  if (v.kind == kBoundStatus) {
    if (type == kTypeBool || IntegerStatusType(type)) StoreUdint(local, type, status);
  } else if (IsStatusBitKind(v.kind)) {
    if (type == kTypeBool) {
      StoreUdint(local, type, status != 0 ? 1 : 0);
    } else if (IntegerStatusType(type)) {
      // Only the chosen bit changes: kind 0x36 has n = 3 and mask 4, so a variable holding 9
      // becomes 13 for a nonzero status and returns to 9 at status 0.
      const uint32_t bit = 1u << ((v.kind >> 4) - 1);
      const uint32_t value = LoadUdint(local, type);
      StoreUdint(local, type, status != 0 ? value | bit : value & ~bit);
    }
  }
}

void UpdateBindingStatusVariables(Vmdb* vmdb, const BindingTables& t, uint32_t i) {
  BindingVariable* own = OwnVariables(vmdb, t, t.connections[i]);
  if (own == nullptr) return;
  const uint8_t status = BindingStatusByte(t, i);
  // Connection-state records have key 0 and stand first, as the keys ascend, so the walk ends at
  // the first real key.
  for (uint32_t j = 0; j < t.connections[i].count && own[j].key == 0; ++j) ShowStatus(vmdb, own[j], status);
}

void UpdateProducerErrorBits(Vmdb* vmdb, const BindingTables& t, uint32_t i) {
  BindingVariable* own = OwnVariables(vmdb, t, t.connections[i]);
  if (own == nullptr) return;
  const uint32_t bits = ProducerErrorBits(t, i);
  // Error-bit records may carry a producer key, so this walk covers the whole count instead of
  // stopping after the key-0 records.
  for (uint32_t j = 0; j < t.connections[i].count; ++j) {
    const BindingVariable& v = own[j];
    if (v.kind != kBoundErrorBits || Locked(vmdb, v)) continue;
    if (uint8_t* local = LocalStorage(vmdb, v.address, v.type)) StoreUdint(local, v.type, bits);
  }
}

void ApplyBoundValue(Vmdb* vmdb, const BindingTables& t, uint32_t i, const ValueItem& item) {
  const BindingConnection& c = t.connections[i];
  BindingVariable* own = OwnVariables(vmdb, t, c);
  if (own == nullptr) return;
  // A null partner switches the stamp comparison off: for a single producer, and for a pair that
  // takes values in arrival order.
  const BindingVariable* partner = (c.pairing & kProducerNoStamps) == 0 ? PartnerVariables(vmdb, t, c) : nullptr;
  // The early end relies on ascending keys. Several records may share a key, and each of them can
  // take the item.
  for (uint32_t j = 0; j < c.count && own[j].key <= item.key; ++j) {
    BindingVariable& v = own[j];
    const bool takes_item = v.kind == kBoundValue || v.kind == kBoundErrorBits || v.kind == kBoundTime ||
                            v.kind == kBoundDate;
    if (v.key != item.key || !takes_item) continue;
    uint8_t* local = LocalStorage(vmdb, v.address, v.type);
    if (local == nullptr) continue;
    if (partner != nullptr) {
      // partner[j] is the matching record of the other producer. If it was stamped (10, 500), an
      // item at (10, 499) is skipped and one at (10, 500) is taken.
      if (Older(item.date, item.time, partner[j])) continue;
      // Stamped before the lock test, so values the partner brings later are measured against this
      // one even if the lock kept it from being stored.
      v.date = item.date;
      v.time_of_day = item.time;
    }
    if (Locked(vmdb, v)) continue;
    switch (v.kind) {
      case kBoundValue:
        StoreRemoteValue(local, v.type, item);
        StoreStatusBits(vmdb, v, item);
        break;
      case kBoundErrorBits:
        // During a connection's first values its own error bit is still set here, because the
        // received flag changes only after the items; the update that ends ApplyProducerFrame
        // stores the bits again from the new flags.
        StoreUdint(local, v.type, ProducerErrorBits(t, i));
        break;
      case kBoundTime:
        StoreUdint(local, v.type, item.time);
        break;
      default:
        StoreUdint(local, v.type, item.date);
        break;
    }
  }
}

}  // namespace

uint8_t BindingStatusByte(const BindingTables& t, uint32_t i) {
  auto status = [](const BindingConnection& c) -> uint8_t {
    switch (c.state) {
      case kBindingConnecting: return kBindingStatusConnecting;
      case kBindingError: return kBindingStatusError;
      case kBindingReceiving:
      case kBindingSending:
        // A connected producer counts as good only after a frame with a value event; until then it
        // shows 4 rather than 0.
        return (c.flags & kBindingValuesReceived) != 0 ? kBindingStatusOk : kBindingStatusNoValues;
      default: return kBindingStatusIdle;
    }
  };
  const BindingConnection& c = t.connections[i];
  const BindingConnection* partner = PartnerConnection(t, i);
  if (partner == nullptr) return status(c);
  const BindingConnection& first = (c.pairing & kProducerPairFirst) != 0 ? c : *partner;
  const BindingConnection& second = (c.pairing & kProducerPairFirst) != 0 ? *partner : c;
  // Each status is at most 4 and fits half a byte: first at 0 and second at 3 gives 0x30.
  return static_cast<uint8_t>(status(first) | status(second) << 4);
}

void UpdateConnectionVariables(Vmdb* vmdb, uint32_t i) {
  const BindingTables t = GetBindingTables(vmdb);
  if (i >= t.connection_count) return;
  // A pair shows both states in the variables of either side, so a change in one connection must
  // refresh the partner's too.
  const BindingConnection* partner = PartnerConnection(t, i);
  UpdateProducerErrorBits(vmdb, t, i);
  UpdateBindingStatusVariables(vmdb, t, i);
  if (partner != nullptr) {
    const auto p = static_cast<uint32_t>(partner - t.connections);
    UpdateProducerErrorBits(vmdb, t, p);
    UpdateBindingStatusVariables(vmdb, t, p);
  }
}

void ApplyProducerFrame(Vmdb* vmdb, uint32_t i) {
  const BindingTables t = GetBindingTables(vmdb);
  if (i >= t.connection_count) return;
  BindingConnection& c = t.connections[i];
  const uint8_t* frame = c.buffer;
  const uint32_t size = c.total <= kBindingBufferSize ? c.total : kBindingBufferSize;
  // A frame refused here changes neither the flags nor the variables.
  if (size < kEventFrameHeaderSize || frame[4] != kEventVersion) return;
  bool ended = false;
  bool value = false;
  uint32_t at = kEventFrameHeaderSize;
  for (uint32_t k = 0; k < frame[5] && at + kEventItemHeaderSize <= size; ++k) {
    const uint8_t* item = frame + at;
    const uint32_t n = item[2];
    // An item running past the frame ends the walk, whatever count frame[5] declares; the items
    // before it stay applied.
    if (at + kEventItemHeaderSize + n > size) break;
    at += kEventItemHeaderSize + n;
    if (item[0] == kEventValue && item[1] == kCodePublicValue) {
      value = true;
      ValueItem parsed;
      parsed.date = LoadBe32(item + 4);
      parsed.time = LoadBe32(item + 8);
      if (ParseValueItem(item + kEventItemHeaderSize, n, &parsed)) ApplyBoundValue(vmdb, t, i, parsed);
    } else if (item[0] == kEventSystem && item[1] == kCodePublicEnded) {
      ended = true;
    }
    // Class 1 code 8 and the hello mark a producer ready; every connection
    // asks for system events, so it is always taken as ready.
  }
  // An end event wins over values in the same frame, and a frame with neither leaves the flag as
  // it was.
  if (ended) {
    c.flags &= static_cast<uint16_t>(~kBindingValuesReceived);
  } else if (value) {
    c.flags |= kBindingValuesReceived;
  }
  UpdateConnectionVariables(vmdb, i);
}

}  // namespace velmora
