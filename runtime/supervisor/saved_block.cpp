#include "supervisor/saved_block.h"

#include <cstring>

#include "foundation/string_value.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {
namespace {

void ClearTable(Vmdb* vmdb, int table) {
  if (uint8_t* data = VmdbTableData(vmdb, table)) std::memset(data, 0, VmdbTableBytes(vmdb, table));
}

bool TableFits(const VmdbTable& saved, const VmdbTable& sized) {
  if (saved.element_size != sized.element_size || VmdbTableSpan(saved) < VmdbTableSpan(sized)) return false;
  if (sized.byte_size != 0) return saved.byte_size >= sized.byte_size;
  // A table of records: its capacity is what every reader indexes by.
  return saved.byte_size == 0 && saved.capacity >= sized.capacity && saved.used <= saved.capacity &&
         saved.keep_from <= saved.capacity;
}

}  // namespace

uint16_t CheckSavedDirectory(const CodeImage& image, const Vmdb* vmdb) {
  if (vmdb == nullptr) return 1;
  VmdbTable sized[kVmdbTableCount];
  if (SizeVmdbDirectory(image, sized) != 0) return 1;
  for (int k = 0; k < kVmdbTableCount; ++k) {
    if (!TableFits(vmdb->tables[k], sized[k])) return 1;
  }
  return 0;
}

void ForgetSavedExecutionState(Vmdb* vmdb) {
  ClearTable(vmdb, kTableCallStack);
  vmdb->tables[kTableCallStack].used = 0;
  ClearTable(vmdb, kTablePointers);
  // The resources a saved block names died with the process that saved it.
  ClearTable(vmdb, kTableHandles);
  // Saved in the middle of an online change's first cycle: this is a start.
  if (VmdbStatus* s = GetVmdbStatus(vmdb)) s->options &= ~kOptionOnlineChange;
}

void ForgetResumePositions(Vmdb* vmdb) {
  auto* programs = VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms);
  const uint64_t rows = VmdbTableBytes(vmdb, kTablePrograms) / sizeof(ProgramEntry);
  for (uint64_t i = 0; programs != nullptr && i < rows; ++i) {
    programs[i].resume = 0;
    programs[i].saved_depth = 0;
  }
}

void SettleSavedValues(Vmdb* vmdb) {
  ForgetResumePositions(vmdb);
  const VmdbTable& slots = vmdb->tables[kTableStringPointers];
  auto* slot = VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers);
  const uint8_t* area = VmdbTableData(vmdb, kTableStringArea);
  const uint64_t area_bytes = VmdbTableBytes(vmdb, kTableStringArea);
  for (uint32_t i = 0; slot != nullptr && i < slots.capacity; ++i) {
    StringValue* value = i < slots.used ? StringValueAt(vmdb, static_cast<uint16_t>(i)) : nullptr;
    const auto* at = reinterpret_cast<const uint8_t*>(value);
    // A slot may only name storage inside the STRING area, whole.
    if (value == nullptr || area == nullptr || at < area || uint64_t(at - area) + value->max + 3 > area_bytes) {
      slot[i] = 0;
      continue;
    }
    value->len = static_cast<uint8_t>(StringValueLength(value));
    value->chars()[value->len] = 0;
  }
}

}  // namespace velmora
