/*
 * Presents VMDB tables 33 and 34 as typed arrays and follows the links between their records.
 * GetBindingTables takes the pointers and counts from the block, and the other lookups check
 * engine addresses and indexes against those counts before handing out a pointer. Nothing is
 * cached, so a result is only as current as the BindingTables passed in.
 */
#include "binding/binding_records.h"

#include <algorithm>

#include "foundation/vmdb.h"

namespace velmora {
namespace {

template <class T>
uint32_t RecordCount(const Vmdb* vmdb, int table) {
  // The smaller of two bounds counts: 3300 bytes hold three whole 1080-byte connections, so a
  // capacity of 5 still yields 3.
  const uint64_t fit = VmdbTableBytes(vmdb, table) / sizeof(T);
  return static_cast<uint32_t>(std::min<uint64_t>(fit, vmdb->tables[table].capacity));
}

// `count` records from the engine address `first`, only when they lie wholly
// inside table 34 on record boundaries.
BindingVariable* VariablesAt(Vmdb* vmdb, const BindingTables& t, EngineAddr first, uint16_t count) {
  if (first == 0 || t.variables == nullptr) return nullptr;
  const EngineAddr base = ToEngine(vmdb, t.variables);
  // With 32-byte records, base + 64 is index 2, while base + 40 falls inside a record and is
  // refused.
  if (first < base || (first - base) % sizeof(BindingVariable) != 0) return nullptr;
  const uint32_t index = (first - base) / sizeof(BindingVariable);
  if (uint64_t{index} + count > t.variable_count) return nullptr;
  return t.variables + index;
}

}  // namespace

BindingTables GetBindingTables(Vmdb* vmdb) {
  BindingTables t;
  if (vmdb == nullptr) return t;
  t.connections = VmdbTableAs<BindingConnection>(vmdb, kTableBindingConnections);
  if (t.connections != nullptr) t.connection_count = RecordCount<BindingConnection>(vmdb, kTableBindingConnections);
  t.variables = VmdbTableAs<BindingVariable>(vmdb, kTableBoundVariables);
  if (t.variables != nullptr) t.variable_count = RecordCount<BindingVariable>(vmdb, kTableBoundVariables);
  return t;
}

BindingVariable* OwnVariables(Vmdb* vmdb, const BindingTables& t, const BindingConnection& c) {
  return VariablesAt(vmdb, t, c.own, c.count);
}

BindingVariable* PartnerVariables(Vmdb* vmdb, const BindingTables& t, const BindingConnection& c) {
  return VariablesAt(vmdb, t, c.partner, c.count);
}

BindingConnection* PartnerConnection(const BindingTables& t, uint32_t i) {
  if (i >= t.connection_count) return nullptr;
  const uint16_t pairing = t.connections[i].pairing;
  // The first flag wins when both are set, as long as a next connection exists.
  if ((pairing & kProducerPairFirst) != 0 && i + 1 < t.connection_count) return &t.connections[i + 1];
  if ((pairing & kProducerPairSecond) != 0 && i > 0) return &t.connections[i - 1];
  return nullptr;
}

}  // namespace velmora
