// Sizing, building and resolving the binding tables from the code.
#include <cstring>

#include "binding/binding.h"
#include "binding/binding_sections.h"
#include "binding/binding_storage.h"
#include "events/event_frame.h"
#include "events/event_server.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// System events, value events, status bits.
constexpr uint8_t kBindingClassMask = kMaskQueue0 | kMaskQueue2 | kMaskStatusBits;

// The length field counts only what follows the first four bytes, hence the subtraction.
// Multi-byte fields are big-endian, and the last one announces this side's buffer size.
void BuildEventRequest(uint8_t (&request)[kBindingRequestSize]) {
  request[0] = 'J';
  request[1] = '8';
  StoreBe16(request + 2, kBindingRequestSize - 4);
  request[4] = kEventVersion;
  request[5] = kBindingClassMask;
  StoreBe32(request + 6, 0);
  StoreBe32(request + 10, kBindingBufferSize);
}

uint32_t BuildVariables(const CodeImage& code, const BindingTables& t) {
  BoundVariableWalker walk(code);
  BoundView view;
  uint32_t n = 0;
  // The table size is tested before the walker advances, so a longer list is cut off at the
  // table's end. The count returned is what producers' lists are checked against.
  for (; n < t.variable_count && walk.Next(&view); ++n) {
    BindingVariable& v = t.variables[n];
    v.key = view.key;
    v.kind = view.kind;
    v.type = view.type;
    v.index = view.raw ? 0 : view.index;
    // For now the address holds the plain offset; ResolveBoundVariables replaces it with an engine
    // address. raw_offset keeps its value, so resolving can be repeated.
    if (view.raw) v.raw_offset = v.address = view.raw_offset;
  }
  return n;
}

uint32_t BuildConnections(const CodeImage& code, Vmdb* vmdb, const BindingTables& t, uint32_t variables) {
  ProducerWalker walk(code);
  ProducerView view;
  uint32_t n = 0;
  for (; n < t.connection_count && walk.Next(&view); ++n) {
    BindingConnection& c = t.connections[n];
    c.record = CodeOffset(vmdb, view.record);
    c.port = view.port;
    c.pairing = view.flags & (kProducerPairFirst | kProducerPairSecond | kProducerNoStamps);
    BuildEventRequest(c.request);
    // The tables were zeroed beforehand, so a skipped producer keeps its slot and port with count
    // and own at 0, and later producers keep their numbers.
    if (view.count == 0) continue;
    // Added in 32 bits, so the sum cannot wrap at 16. With 14 variables, a list starting at 10
    // with 5 entries gives 15 and is refused; with 15 variables it just fits.
    if (uint32_t{view.first} + view.count > variables) {
      TracePrint("Producer %u names bound variables beyond the list: it is not connected\n", n + 1);
      continue;
    }
    c.count = view.count;
    c.own = ToEngine(vmdb, &t.variables[view.first]);
  }
  return n;
}

// A pair is two neighbouring producers, the first flagged 0x10 and the second
// 0x20, with lists of one length, the second's right behind the first's.
// Anything else would send a walk in step out of the lists (or out of table
// 34), so such producers are bound alone.
void CheckPairs(const BindingTables& t, uint32_t producers) {
  constexpr uint16_t kRoles = kProducerPairFirst | kProducerPairSecond;
  for (uint32_t i = 0; i < producers; ++i) {
    BindingConnection& c = t.connections[i];
    if ((c.pairing & kRoles) != kProducerPairFirst) continue;
    BindingConnection* next = i + 1 < producers ? &t.connections[i + 1] : nullptr;
    // own is an engine address, so adjacency is tested in bytes: a list of 3 must be followed by
    // the partner's exactly 3 * sizeof(BindingVariable) further on. The zero test matters because
    // two empty lists, both with own 0, would otherwise pass as neighbours.
    const bool sound = next != nullptr && (next->pairing & kRoles) == kProducerPairSecond && c.count != 0 &&
                       next->count == c.count && next->own == c.own + c.count * sizeof(BindingVariable);
    if (!sound) continue;
    // partner is the address of the other producer's list, not of its connection.
    c.partner = next->own;
    next->partner = c.own;
  }
  // A second producer gets its partner only when the first is visited, so leftovers can be told
  // only after the whole first pass. Clearing the role bits leaves kProducerNoStamps as it was.
  for (uint32_t i = 0; i < producers; ++i) {
    BindingConnection& c = t.connections[i];
    if ((c.pairing & kRoles) == 0 || c.partner != 0) continue;
    TracePrint("Producer %u has no matching partner: it is bound alone\n", i + 1);
    c.pairing &= static_cast<uint16_t>(~kRoles);
  }
}

uint8_t* RawStorage(Vmdb* vmdb, uint8_t type, uint32_t offset) {
  uint8_t* raw = VmdbTableData(vmdb, kTableRawArea);
  const uint64_t bytes = VmdbTableBytes(vmdb, kTableRawArea);
  // The offset is tested first so that the subtraction below cannot wrap. In an area of 100 bytes,
  // offset 98 leaves 2, and a type needing 4 gets no storage.
  if (raw == nullptr || offset >= bytes) return nullptr;
  return StorageNeed(type, raw + offset, bytes - offset) <= bytes - offset ? raw + offset : nullptr;
}

uint8_t* PointerStorage(Vmdb* vmdb, uint8_t type, uint16_t index) {
  const auto* pointers = VmdbTableAs<EngineAddr>(vmdb, kTablePointers);
  if (pointers == nullptr || index >= VmdbTableBytes(vmdb, kTablePointers) / sizeof(EngineAddr)) return nullptr;
  // The stored pointer is not used directly: LocalStorage turns it into storage for this type.
  return LocalStorage(vmdb, pointers[index], type);
}

// Every slot counts as used, including the zeroed ones behind the last record, so these marks do
// not depend on how many records the code has.
void SetUsedToCapacity(Vmdb* vmdb, int table) {
  VmdbTable& d = vmdb->tables[table];
  d.used = d.keep_from = d.capacity;
}

}  // namespace

uint32_t CountBindingProducers(const CodeImage& code) { return CountProducerRecords(code); }

uint32_t CountBoundVariables(const CodeImage& code) { return CountBoundVariableRecords(code); }

bool BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb) {
  if (vmdb == nullptr) return true;
  const BindingTables t = GetBindingTables(vmdb);
  return CountBindingProducers(code) > t.connection_count || CountBoundVariables(code) > t.variable_count;
}

int BuildBinding(const CodeImage& code, Vmdb* vmdb) {
  // Checked before anything is cleared, so a refused code leaves the existing tables as they were.
  if (BindingCapacityExceeded(code, vmdb)) return 1;
  return BuildBindingRecords(code, vmdb);
}

int BuildBindingRecords(const CodeImage& code, Vmdb* vmdb) {
  const BindingTables t = GetBindingTables(vmdb);
  if (t.connections != nullptr) {
    // This also wipes the socket numbers, so connections have to be closed before a rebuild.
    std::memset(t.connections, 0, t.connection_count * sizeof(BindingConnection));
    for (uint32_t i = 0; i < t.connection_count; ++i) t.connections[i].socket = kNoSocket;
  }
  if (t.variables != nullptr) std::memset(t.variables, 0, t.variable_count * sizeof(BindingVariable));
  // The order matters: connections point into the variable table and need its filled count, and
  // pairs can be judged only when every connection has its list.
  const uint32_t variables = BuildVariables(code, t);
  const uint32_t producers = BuildConnections(code, vmdb, t, variables);
  CheckPairs(t, producers);
  if (vmdb != nullptr) {
    SetUsedToCapacity(vmdb, kTableBindingConnections);
    SetUsedToCapacity(vmdb, kTableBoundVariables);
  }
  return 0;
}

int ResolveBoundVariables(Vmdb* vmdb) {
  const BindingTables t = GetBindingTables(vmdb);
  uint8_t* locks = VmdbTableData(vmdb, kTableLockFlags);
  const uint64_t lock_count = VmdbTableBytes(vmdb, kTableLockFlags);
  for (uint32_t i = 0; i < t.variable_count; ++i) {
    BindingVariable& v = t.variables[i];
    // One byte per variable index; an index beyond the table gets 0. Raw variables carry index 0
    // and so point at the first byte, but their lock_bit of 0 selects nothing in it.
    v.lock_flags = locks != nullptr && v.index < lock_count ? ToEngine(vmdb, locks + v.index) : 0;
    uint8_t* storage = nullptr;
    // Raw variables are tested first, so a pointer flag in their type has no effect here.
    if (v.raw_offset != 0) {
      storage = RawStorage(vmdb, v.type, v.raw_offset);
      v.lock_bit = 0;
    } else if ((v.type & kTypeByPointer) != 0) {
      storage = PointerStorage(vmdb, v.type, v.index);
      v.lock_bit = kLockByPointer;
    } else {
      storage = static_cast<uint8_t*>(VarAddress(vmdb, v.type, v.index));
      v.lock_bit = LocalTypeOf(v.type).lock_bit;
    }
    v.address = ToEngine(vmdb, storage);
    // Properties are found through the storage address, so a variable without storage gets none.
    v.properties = storage != nullptr ? ToEngine(vmdb, VariablePropertiesByAddress(vmdb, storage)) : 0;
  }
  return 0;
}

}  // namespace velmora
