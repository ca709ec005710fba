#include "vm/placed_tables.h"

#include "foundation/vmdb.h"

namespace velmora {
namespace {

// Entries of `width` bytes that VarAddress would place: below the capacity
// and wholly inside the table's span, which lies inside the block.
PlacedTables::Table Place(Vmdb* vmdb, int table, uint32_t width) {
  PlacedTables::Table t;
  t.data = VmdbTableData(vmdb, table);
  if (t.data == nullptr) return t;
  const uint64_t fit = VmdbTableBytes(vmdb, table) / width;
  const uint32_t capacity = vmdb->tables[table].capacity;
  t.count = capacity < fit ? capacity : static_cast<uint32_t>(fit);
  return t;
}

}  // namespace

PlacedTables PlacedTables::Of(Vmdb* vmdb) {
  PlacedTables v;
  if (vmdb == nullptr) return v;
  v.value[0] = Place(vmdb, kTable8Bit, 1);
  v.value[1] = Place(vmdb, kTable16Bit, 2);
  v.value[2] = Place(vmdb, kTable32Bit, 4);
  v.value[3] = Place(vmdb, kTable64Bit, 8);
  v.value[4] = Place(vmdb, kTableTime, 4);
  v.lock = Place(vmdb, kTableLockFlags, 1);
  v.status = GetVmdbStatus(vmdb);
  return v;
}

}  // namespace velmora
