/*
 * Keeps the table of watched variables and turns their changes into value events. Subscribing
 * checks where a variable lives and stores its address; each scan then reads the value through
 * that address, compares it with the last one reported, builds one item and posts it to the
 * clients whose slots ask for it. A slot that could not be served stays pending and is tried again
 * by the next scan. Entries are found by position, and removing one moves the last entry into the
 * gap, so positions do not last. The functions here take no VMDB lock; the scan holds the event
 * server's lock while it walks the table.
 */
#include "events/variable_events.h"

#include <cstring>

#include "events/event_server.h"
#include "events/event_server_locked.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/date_time.h"
#include "foundation/string_bytes.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kLongStringFrom = 223;  // characters that leave the class-4 item
// The largest item: 5 bytes of head, 1 length byte, 222 characters, 4 bytes of raw offset and 8 of
// status, 240 in all. A longer inline string would need this size raised together with
// kLongStringFrom.
constexpr uint32_t kValueDataSize = 5 + 1 + 222 + 4 + 8;
constexpr uint32_t kPublicRecordFixedSize = 8;

// ---- The table -----------------------------------------------------------------

struct Table {
  EventSubscription* entries = nullptr;
  uint16_t* used = nullptr;
  uint32_t capacity = 0;
};

// Gives a view of the table, not a copy: entries and used point into the VMDB, so writes through
// them last. When entries is null, used is null too, and callers must test entries before touching
// either.
Table SubscriptionTable(Vmdb* vmdb) {
  Table t;
  if (vmdb == nullptr) return t;
  t.entries = VmdbTableAs<EventSubscription>(vmdb, kTableEventSubscriptions);
  if (t.entries == nullptr) return t;
  VmdbTable& d = vmdb->tables[kTableEventSubscriptions];
  const uint64_t fit = VmdbTableBytes(vmdb, kTableEventSubscriptions) / sizeof(EventSubscription);
  t.capacity = static_cast<uint32_t>(fit < d.capacity ? fit : d.capacity);
  t.used = &d.used;
  // Corrects the stored count itself, so that loops up to *t.used stay inside the entries. With
  // room for 256 entries, a stored 300 becomes 256.
  if (*t.used > t.capacity) *t.used = static_cast<uint16_t>(t.capacity);
  return t;
}

void EmptyTable(Vmdb* vmdb) {
  const Table t = SubscriptionTable(vmdb);
  if (t.entries == nullptr) return;
  std::memset(static_cast<void*>(t.entries), 0, t.capacity * sizeof(EventSubscription));
  *t.used = 0;
}

// The last entry takes the freed position.
void RemoveSubscription(const Table& t, uint32_t i) {
  // Needs i below *t.used. With four entries in use, removing position 1 copies entry 3 there and
  // clears position 3, so a position handed out earlier for the moved entry no longer names it.
  const uint32_t last = *t.used - 1u;
  if (i != last) t.entries[i] = t.entries[last];
  std::memset(static_cast<void*>(&t.entries[last]), 0, sizeof(EventSubscription));
  *t.used = static_cast<uint16_t>(last);
}

bool IsString(uint8_t type) { return (type & 0x7F) == kTypeString; }
bool IsPublic(const EventSubscription& e) { return (e.flags & kSubscriptionPublic) != 0; }

// ---- Where a variable lives ----------------------------------------------------------

// A StringValue at p whose whole storage (maximum, length, characters, NUL)
// lies inside the block.
bool StringStorageInside(Vmdb* vmdb, const uint8_t* p) {
  // A maximum of 80 needs 83 bytes. p[0] is read before the range is checked, so the caller must
  // already know that the first byte is readable.
  return p != nullptr && FromEngine(vmdb, ToEngine(vmdb, p), p[0] + 3u) != nullptr;
}

// The variable's storage (a STRING's StringValue), checked against the table
// that the index, the pointer index or the raw offset addresses; null when it
// does not lie inside.
uint8_t* VariableStorage(Vmdb* vmdb, uint8_t type, uint16_t index, uint32_t raw_offset, uint8_t size) {
  const bool string = IsString(type);
  // A STRING's full size is known only after its maximum has been read, so the first check covers
  // just the maximum and length bytes.
  const uint32_t head = string ? 2 : size;
  uint8_t* p = nullptr;
  if (raw_offset != 0) {
    uint8_t* raw = VmdbTableData(vmdb, kTableRawArea);
    const uint64_t bytes = VmdbTableBytes(vmdb, kTableRawArea);
    // The sum is formed in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus 2 would wrap to 1 and
    // pass the check.
    if (raw == nullptr || uint64_t{raw_offset} + head > bytes) return nullptr;
    p = raw + raw_offset;
    if (string && uint64_t{raw_offset} + p[0] + 3u > bytes) return nullptr;
  } else if (type & kTypeByPointer) {
    const auto* pointers = VmdbTableAs<EngineAddr>(vmdb, kTablePointers);
    const uint64_t count = VmdbTableBytes(vmdb, kTablePointers) / sizeof(EngineAddr);
    if (pointers == nullptr || index >= count) return nullptr;
    p = static_cast<uint8_t*>(FromEngine(vmdb, pointers[index], head));
  } else {
    p = static_cast<uint8_t*>(VarAddress(vmdb, type, index));
  }
  if (p == nullptr || (string && !StringStorageInside(vmdb, p))) return nullptr;
  return p;
}

// The current value: its bytes, or for a STRING its characters and length.
struct CurrentValue {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

bool ReadValue(Vmdb* vmdb, const EventSubscription& e, CurrentValue* out) {
  if (IsString(e.type)) {
    // e.value addresses the length byte of a STRING, so the maximum lies one byte before it. The
    // two bytes are checked first because StringStorageInside reads the maximum.
    const auto* s = static_cast<const uint8_t*>(FromEngine(vmdb, e.value - 1, 2));
    if (s == nullptr || !StringStorageInside(vmdb, s)) return false;
    out->bytes = s + 2;
    // A length above the maximum is cut to it, which keeps the characters inside the checked
    // storage: maximum 20 and length 35 give 20.
    out->length = s[1] <= s[0] ? s[1] : s[0];
    return true;
  }
  out->bytes = static_cast<const uint8_t*>(FromEngine(vmdb, e.value, e.value_size));
  out->length = e.value_size;
  return out->bytes != nullptr;
}

// ---- Hystereses ----------------------------------------------------------------------

template <class T>
T Load(const uint8_t* p) {
  // Copied byte by byte because the value may lie at an address that does not suit T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The new bound is smaller than the present one, compared as the type asks.
bool Smaller(uint8_t type, const uint8_t* candidate, const uint8_t* present) {
  switch (type & 0x7F) {
    case kTypeReal: return Load<float>(candidate) < Load<float>(present);
    case kTypeLreal: return Load<double>(candidate) < Load<double>(present);
    case kTypeLint: return Load<int64_t>(candidate) < Load<int64_t>(present);
    case kTypeSint: case kTypeUsint: return Load<uint8_t>(candidate) < Load<uint8_t>(present);
    case kTypeInt: case kTypeUint: return Load<uint16_t>(candidate) < Load<uint16_t>(present);
    case kTypeDint: case kTypeTime: case kTypeUdint: return Load<uint32_t>(candidate) < Load<uint32_t>(present);
    case kTypeUlint: return Load<uint64_t>(candidate) < Load<uint64_t>(present);
    default: return false;
  }
}

// All subscribers of an entry share one pair of bounds. The first pair is copied, and later ones
// can only narrow it, each bound on its own: 10 and 10 merged with 5 and 20 give 5 and 10. Callers
// must raise e->count after this call, since a count of 0 marks the first pair. If either pointer
// is null, nothing changes.
void MergeHystereses(EventSubscription* e, const void* upper, const void* lower) {
  if (upper == nullptr || lower == nullptr) return;
  const auto* up = static_cast<const uint8_t*>(upper);
  const auto* down = static_cast<const uint8_t*>(lower);
  if (e->count == 0) {
    std::memcpy(e->upper, up, e->value_size);
    std::memcpy(e->lower, down, e->value_size);
    e->flags |= kSubscriptionHystereses;
    return;
  }
  bool taken = false;
  if (Smaller(e->type, up, e->upper)) {
    std::memcpy(e->upper, up, e->value_size);
    taken = true;
  }
  if (Smaller(e->type, down, e->lower)) {
    std::memcpy(e->lower, down, e->value_size);
    taken = true;
  }
  if (taken) e->flags |= kSubscriptionHystereses;
}

// Signed or unsigned bands without overflow (SINT, INT, USINT, UINT).
bool OutsideNarrow(int64_t v, int64_t last, int64_t up, int64_t down, bool down_test) {
  // Reaching a bound counts as outside: with last 100 and both bounds 10, the values 110 and 90
  // are reported, 109 and 91 are not. In 64 bits a SINT sum such as 120 + 20 stays 140.
  return v >= last + up || ((!down_test || down <= last) && v <= last - down);
}

// Bands in the type's own wrapping arithmetic.
template <class T>
bool OutsideWrapping(const uint8_t* value, const EventSubscription& e, bool down_test) {
  using U = std::make_unsigned_t<T>;
  const T v = Load<T>(value), last = Load<T>(e.last), up = Load<T>(e.upper), down = Load<T>(e.lower);
  // The sums go through the unsigned type because signed overflow is undefined in C++.
  const T high = static_cast<T>(static_cast<U>(last) + static_cast<U>(up));
  const T low = static_cast<T>(static_cast<U>(last) - static_cast<U>(down));
  // With down_test, a lower bound larger than the last value switches the downward test off. For a
  // UDINT with last 5 and bound 10, low wraps to 4294967291, and without this test nearly every
  // value would count as a drop.
  return v >= high || ((!down_test || down <= last) && v <= low);
}

template <class T>
bool OutsideFloat(const uint8_t* value, const EventSubscription& e) {
  const T v = Load<T>(value), last = Load<T>(e.last);
  return v >= last + Load<T>(e.upper) || v <= last - Load<T>(e.lower);
}

// Compares with the last reported value, not the last one seen. For a STRING only the length and a
// CRC-16 are compared, because the eight bytes of last cannot hold the characters.
bool ValueChanged(const EventSubscription& e, const CurrentValue& value) {
  if (IsString(e.type)) {
    const uint16_t crc = BytesCrc16(value.bytes, static_cast<uint16_t>(value.length));
    return value.length != e.last[2] || crc != LoadU16(e.last);
  }
  // Equal bytes must leave here: with a bound of 0 the band tests below would report an unchanged
  // value in every scan.
  if (std::memcmp(value.bytes, e.last, e.value_size) == 0) return false;
  if (!(e.flags & kSubscriptionHystereses)) return true;
  const uint8_t* v = value.bytes;
  switch (e.type & 0x7F) {
    case kTypeBool: return true;
    case kTypeSint: return OutsideNarrow(Load<int8_t>(v), Load<int8_t>(e.last), Load<int8_t>(e.upper), Load<int8_t>(e.lower), false);
    case kTypeInt: return OutsideNarrow(Load<int16_t>(v), Load<int16_t>(e.last), Load<int16_t>(e.upper), Load<int16_t>(e.lower), false);
    case kTypeUsint: return OutsideNarrow(v[0], e.last[0], e.upper[0], e.lower[0], true);
    case kTypeUint: return OutsideNarrow(Load<uint16_t>(v), Load<uint16_t>(e.last), Load<uint16_t>(e.upper), Load<uint16_t>(e.lower), true);
    case kTypeDint: return OutsideWrapping<int32_t>(v, e, false);
    case kTypeTime:
    case kTypeUdint: return OutsideWrapping<uint32_t>(v, e, true);
    case kTypeLint: return OutsideWrapping<int64_t>(v, e, false);
    case kTypeUlint: return OutsideWrapping<uint64_t>(v, e, false);
    case kTypeReal: return OutsideFloat<float>(v, e);
    case kTypeLreal: return OutsideFloat<double>(v, e);
    default: return false;
  }
}

void StoreLastValue(EventSubscription* e, const CurrentValue& value) {
  if (IsString(e->type)) {
    StoreU16(e->last, BytesCrc16(value.bytes, static_cast<uint16_t>(value.length)));
    e->last[2] = static_cast<uint8_t>(value.length);
  } else {
    std::memcpy(e->last, value.bytes, e->value_size);
  }
}

// ---- Value data ------------------------------------------------------------------------

struct ValueData {
  uint8_t bytes[kValueDataSize];
  uint32_t length = 0;  // without the status bits, which follow when sent
  bool long_string = false;
  // Points into the VMDB, not into bytes, so it is good only while the scan is handling this
  // entry.
  const uint8_t* chars = nullptr;
  uint32_t char_count = 0;
};

// Lays out the item as key or position + 1, type, index, value and, in some cases, the raw offset,
// with numbers in big-endian order. For the subscription at position 0 on an INT with index 7 and
// value 0x1234, the bytes are 00 01, the type, 00 07, 12 34, and the length is 7.
void BuildValueData(const EventSubscription& e, uint32_t position, const CurrentValue& value,
                    const PropertyRecord* properties, ValueData* out) {
  uint8_t* d = out->bytes;
  StoreBe16(d, IsPublic(e) ? e.key : static_cast<uint16_t>(position + 1));
  d[2] = e.type;
  StoreBe16(d + 3, e.raw_offset != 0 ? 0 : e.index);
  uint32_t at = 5;
  if (IsString(e.type)) {
    out->long_string = value.length >= kLongStringFrom;
    out->chars = value.bytes;
    out->char_count = value.length;
    if (out->long_string) {
      // The length byte is 0 here because the characters travel in a long-text event of their own,
      // which SendToSlot posts first.
      d[at++] = 0;
    } else {
      d[at++] = static_cast<uint8_t>(value.length);
      std::memcpy(d + at, value.bytes, value.length);
      at += value.length;
    }
  } else {
    // Big-endian: the processor's bytes reversed.
    for (uint32_t i = 0; i < e.value_size; ++i) d[at + i] = value.bytes[e.value_size - 1 - i];
    at += e.value_size;
  }
  // An index field of 0 is always followed by four offset bytes. A typed variable with index 0
  // therefore sends an offset of 0, which tells it apart from a raw variable.
  if (e.raw_offset != 0 || e.index == 0) {
    StoreBe32(d + at, e.raw_offset);
    at += 4;
  }
  out->length = at;
  // Written behind the counted length, so one buffer serves all clients: SendToSlot adds 8 to the
  // length for those that get the status words.
  if (properties != nullptr) {
    StoreBe32(d + at, properties->status_high);
    StoreBe32(d + at + 4, properties->status_low);
  }
}

// ---- The scan --------------------------------------------------------------------------

struct ScanContext {
  EventServer* server;
  uint8_t wants[kEventClientCount];
};

// Sends the entry's value to client k and moves its slot on.
void SendToSlot(const ScanContext& scan, EventSubscription* e, int k, const ValueData& data, bool status_changed,
                bool has_properties, uint32_t date, uint32_t time) TSA_REQUIRES(scan.server->lock) {
  const uint8_t code = IsPublic(*e) ? kCodePublicValue : kCodeSubscribedValue;
  // Must be read before the slot is overwritten below. A client whose last send failed may have
  // missed a status change, so it gets the status words again even if they did not change in this
  // scan.
  const bool was_pending = (e->slots[k] & 3) == kSlotValuePending;
  uint8_t absent = 0;
  int result = 0;
  if (data.long_string) {
    result = PostEventToClientLocked(scan.server, kEventLongText, code, data.char_count, data.chars, k, &absent,
                                     date, time);
  }
  // If the long text was refused, the value item is held back too. The slot then stays pending,
  // and the next scan sends both.
  if (result == 0) {
    const bool with_status = has_properties && scan.wants[k] && (status_changed || was_pending);
    result = PostEventToClientLocked(scan.server, kEventValue, code, data.length + (with_status ? 8 : 0),
                                     data.bytes, k, &absent, date, time);
  }
  // A client that is gone gives up its slot. When that leaves a subscription entry without
  // subscribers, the scan removes it once all slots are done.
  if (absent) {
    e->slots[k] = kSlotNone;
    if (e->count > 0) --e->count;
  } else if (result == 0) {
    e->slots[k] = kSlotUpToDate;
  } else {
    // Nothing of the failed item is kept: the next scan reads the variable anew and sends the
    // value it has then. The entry flag is what makes that scan look at the slots of an unchanged
    // entry.
    e->slots[k] = kSlotValuePending;
    e->flags |= kSubscriptionPending;
  }
}

}  // namespace

uint8_t SubscriptionValueSize(uint8_t type) {
  switch (type & 0x7F) {
    case kTypeBool: case kTypeSint: case kTypeUsint: case kTypeString: return 1;
    case kTypeInt: case kTypeUint: return 2;
    case kTypeDint: case kTypeReal: case kTypeTime: case kTypeUdint: return 4;
    case kTypeLint: case kTypeLreal: case kTypeUlint: return 8;
    default: return 0;
  }
}

// A client first looks for an entry that is not public and has the same type, index and raw
// offset, and joins it by taking its own slot there. Otherwise, and for client 0 in every case, a
// new entry is written behind the last one, and the used count is raised only once the entry is
// complete.
int SubscribeVariable(Vmdb* vmdb, int client, uint8_t type, uint16_t index, uint16_t key, const void* upper,
                      const void* lower, uint32_t raw_offset) {
  if (client < 0 || client > kEventClientCount) return 0;
  const Table t = SubscriptionTable(vmdb);
  if (t.entries == nullptr) return 0;
  if (client != 0) {
    for (uint32_t i = 0; i < *t.used; ++i) {
      EventSubscription& e = t.entries[i];
      if (e.type != type || e.index != index || e.raw_offset != raw_offset || IsPublic(e)) continue;
      if (e.slots[client - 1] != kSlotNone) return 0;
      // Every subscriber gets the value again at the next scan.
      e.slots[client - 1] = kSlotValuePending;
      e.flags = kSubscriptionPending;
      MergeHystereses(&e, upper, lower);
      ++e.count;
      return static_cast<int>(i + 1);
    }
  }
  if (*t.used >= t.capacity) return 0;
  // A refusal for the type or the place takes no position.
  const uint8_t size = SubscriptionValueSize(type);
  if (size == 0) return 0;
  uint8_t* storage = VariableStorage(vmdb, type, index, raw_offset, size);
  const EngineAddr address = ToEngine(vmdb, storage);
  if (address == 0) return 0;

  const uint32_t i = *t.used;
  EventSubscription& e = t.entries[i];
  // Leaves count at 0, which MergeHystereses below needs in order to copy the bounds, and leaves
  // the scanned flag clear, which makes the first scan send the value.
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.type = type;
  e.index = index;
  e.raw_offset = raw_offset;
  e.value_size = size;
  if (client == 0) {
    // All eight slots start pending, although count becomes just 1: for a public entry, count does
    // not tell how many clients are served.
    std::memset(e.slots, kSlotValuePending, sizeof e.slots);
    e.flags = kSubscriptionPending | kSubscriptionPublic;
    e.key = key;
  } else {
    // Up to date only marks the slot as taken. The value still goes out at the next scan, because
    // the entry has not been scanned yet.
    e.slots[client - 1] = kSlotUpToDate;
  }
  // Skips the maximum byte of a STRING; ReadValue steps back over it.
  e.value = address + (IsString(type) ? 1 : 0);
  e.properties = ToEngine(vmdb, VariablePropertiesByAddress(vmdb, storage));
  MergeHystereses(&e, upper, lower);
  ++e.count;
  *t.used = static_cast<uint16_t>(i + 1);
  return static_cast<int>(i + 1);
}

int UnsubscribeVariable(Vmdb* vmdb, int client, uint8_t type, uint16_t index, uint32_t raw_offset) {
  if (client < 0 || client > kEventClientCount) return 1;
  const Table t = SubscriptionTable(vmdb);
  if (t.entries == nullptr) return 1;
  for (uint32_t i = 0; i < *t.used; ++i) {
    EventSubscription& e = t.entries[i];
    if (e.type != type || e.index != index || e.raw_offset != raw_offset) continue;
    if (client == 0) {
      if (!IsPublic(e)) return 1;
      RemoveSubscription(t, i);
      return 0;
    }
    if (IsPublic(e) || e.slots[client - 1] == kSlotNone) continue;
    e.slots[client - 1] = kSlotNone;
    if (e.count > 0) --e.count;
    // The entry goes with its last subscriber. Another entry may then stand at position i, so e
    // must not be used after this.
    if (e.count == 0) RemoveSubscription(t, i);
    return 0;
  }
  return 1;
}

// An image without a public-variable section leaves at_ null, and Next then ends the walk at once
// without setting truncated.
PublicVariableWalker::PublicVariableWalker(const CodeImage& code) {
  at_ = CodePublicVariables(code);
  if (at_ != nullptr) end_ = code.data + code.size;
}

bool PublicVariableWalker::Next(PublicVariableRecord* out) {
  if (at_ == nullptr || truncated_) return false;
  // The end is tested before the type byte is read, so a section that lacks its closing 0 counts
  // as truncated.
  if (at_ >= end_) {
    truncated_ = true;
    return false;
  }
  if (at_[0] == 0) return false;
  const size_t left = static_cast<size_t>(end_ - at_);
  if (left < kPublicRecordFixedSize) {
    truncated_ = true;
    return false;
  }
  PublicVariableRecord r{};
  r.type = at_[0];
  r.flags = at_[1];
  r.index = LoadU16(at_ + 2);
  r.key = LoadU16(at_ + 4);
  r.hysteresis_size = LoadU16(at_ + 6);
  // Two hystereses of equal size, then four bytes of raw offset if flagged: for an INT with both,
  // 8 + 2 * 2 + 4 = 16 bytes.
  const size_t size = kPublicRecordFixedSize + 2u * r.hysteresis_size + ((r.flags & 0x80) ? 4u : 0u);
  if (left < size) {
    truncated_ = true;
    return false;
  }
  if (r.hysteresis_size != 0) {
    // The bounds point into the code image and are good only as long as it stays loaded.
    r.upper = at_ + kPublicRecordFixedSize;
    r.lower = r.upper + r.hysteresis_size;
  }
  if (r.flags & 0x80) r.raw_offset = LoadU32(at_ + kPublicRecordFixedSize + 2u * r.hysteresis_size);
  at_ += size;
  *out = r;
  return true;
}

int CreatePublicSubscriptions(const CodeImage& code, Vmdb* vmdb) {
  const Table t = SubscriptionTable(vmdb);
  for (uint32_t i = 0; t.entries != nullptr && i < *t.used; ++i) {
    if (IsPublic(t.entries[i])) {
      t.entries[i].type = 0;
      t.entries[i].count = 0;
    }
  }
  int result = 0;
  PublicVariableWalker walker(code);
  PublicVariableRecord r;
  while (walker.Next(&r)) {
    // Hystereses of another size than the value's would be read past.
    const bool sized = r.hysteresis_size == 0 || r.hysteresis_size == SubscriptionValueSize(r.type);
    if (!sized || SubscribeVariable(vmdb, 0, r.type, r.index, r.key, r.upper, r.lower, r.raw_offset) == 0) {
      result = 1;
    }
  }
  // A truncated section gives 1 as well, though the records before the cut have been entered.
  return walker.truncated() ? 1 : result;
}

int ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server) {
  // This clears the clients' own subscriptions along with the public entries, so clients must
  // subscribe again after a start.
  EmptyTable(vmdb);
  if (server != nullptr) PostPublicVariablesProduced(server);
  return CreatePublicSubscriptions(code, vmdb);
}

void StopVariableEvents(Vmdb* vmdb, EventServer* server) {
  if (server != nullptr) {
    // The queues are cleared before the end notice is posted; the other way round, old values
    // could still stand ahead of it.
    ClearValueQueues(server);
    PostEvent(server, kEventSystem, kCodePublicEnded, 0, nullptr);
  }
  EmptyTable(vmdb);
}

int ScanVariableEvents(Vmdb* vmdb, EventServer* server, bool scan_public, bool scan_subscriptions) {
  const Table t = SubscriptionTable(vmdb);
  if (t.entries == nullptr || *t.used == 0 || server == nullptr) return 0;
  uint32_t date = 0, time = 0;
  uint8_t local_flag = 0;
  // Read once, so that values without a time stamp of their own carry the same time throughout a
  // scan.
  CurrentDateTime(1, &date, &time, &local_flag);
  ScanContext scan{server, {}};
  EventServerLock lock(scan.server);
  ClientsWantingStatusBitsLocked(scan.server, scan.wants);
  const bool mask_changed = TakeMaskChangedLocked(scan.server) != 0;

  int produced = 0;
  ValueData data;
  // Runs from the back because RemoveSubscription fills the gap with the last entry, which has
  // then been visited already. With five entries, removing position 2 brings entry 4 there, and
  // the scan goes on with 1.
  for (uint32_t i = *t.used; i-- > 0;) {
    EventSubscription& e = t.entries[i];
    if (e.type == 0) continue;
    const bool is_public = IsPublic(e);
    if (is_public ? !scan_public : !scan_subscriptions) continue;
    CurrentValue value;
    if (!ReadValue(vmdb, e, &value)) continue;

    bool changed = false;
    if (mask_changed) {
      // A public entry offers its value again to clients whose slots were given up, while a
      // subscription refreshes only the slots that are taken.
      for (uint8_t& slot : e.slots) {
        if (is_public && slot == kSlotNone) {
          slot = kSlotValuePending;
          ++e.count;
        } else if (!is_public && slot != kSlotNone) {
          slot = kSlotValuePending;
        }
      }
      // The value goes out now: it counts as scanned, or the next scan
      // would send it once more.
      e.flags |= kSubscriptionPending | kSubscriptionScanned;
      changed = true;
    } else if (!(e.flags & kSubscriptionScanned)) {
      e.flags |= kSubscriptionScanned;
      changed = true;
    } else {
      changed = ValueChanged(e, value);
    }

    const PropertyRecord* properties = EngineAs<PropertyRecord>(vmdb, e.properties);
    bool status_changed = false;
    // A new status makes the entry count as changed even when the value is the same or lies within
    // its hystereses.
    if (properties != nullptr && (properties->status_high != e.status[0] || properties->status_low != e.status[1])) {
      e.status[0] = properties->status_high;
      e.status[1] = properties->status_low;
      status_changed = true;
      changed = true;
    }
    // A date of 0 in the record means that it carries no time stamp, and the scan's own time is
    // used.
    const bool stamped = properties != nullptr && properties->date != 0;
    const uint32_t item_date = stamped ? properties->date : date;
    const uint32_t item_time = stamped ? properties->time_of_day : time;

    if (changed || (e.flags & kSubscriptionPending)) {
      BuildValueData(e, i, value, properties, &data);
      // Only a change moves the reference value, so slow drift adds up: from 100 with an upper
      // bound of 10, steps of 1 are reported at 110.
      if (changed) StoreLastValue(&e, value);
      // Cleared before the sends, because SendToSlot sets it again for a client that could not be
      // served. Clearing it afterwards would lose the retry.
      e.flags &= static_cast<uint16_t>(~kSubscriptionPending);
      for (int k = 0; k < kEventClientCount; ++k) {
        const uint8_t slot = e.slots[k] & 3;
        // With slots up to date, pending and none, a change goes to the first two clients, while
        // an unchanged entry is sent only to the second.
        if (changed ? slot != kSlotNone : slot == kSlotValuePending) {
          SendToSlot(scan, &e, k, data, status_changed, properties != nullptr, item_date, item_time);
        }
      }
      ++produced;
    }
    // Public entries stay even without clients, so that a later mask change can fill their slots
    // again.
    if (!is_public && e.count == 0) RemoveSubscription(t, i);
  }
  return produced;
}

void VariableEventsCycle(Vmdb* vmdb, EventServer* server) {
  if (server == nullptr) return;
  // A null vmdb counts as not suspended; the scan then finds no table and returns 0.
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  const bool suspended = s != nullptr && (s->flags & kStatusPublicEventsPaused) != 0;
  ScanVariableEvents(vmdb, server, !suspended, true);
}

void PublicVariableEventsCycle(Vmdb* vmdb, EventServer* server) {
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  if (s != nullptr && (s->flags & kStatusPublicEventsPaused) != 0) return;
  ScanVariableEvents(vmdb, server, true, false);
}

// Ignores the pause flag, which concerns public entries alone.
void SubscriptionEventsCycle(Vmdb* vmdb, EventServer* server) { ScanVariableEvents(vmdb, server, false, true); }

void RearmPublicSubscriptions(Vmdb* vmdb) {
  const Table t = SubscriptionTable(vmdb);
  for (uint32_t i = 0; t.entries != nullptr && i < *t.used; ++i) {
    // Only the scanned flag is cleared. The value then goes out even if it did not change, but
    // only to clients that still hold a slot.
    if (IsPublic(t.entries[i])) t.entries[i].flags &= static_cast<uint16_t>(~kSubscriptionScanned);
  }
}

}  // namespace velmora
