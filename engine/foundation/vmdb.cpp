/*
 * Sizes the block's tables, lays them out one behind the other after the directory, and turns
 * table numbers into pointers. ComputeVmdbSize gives the block size and AssignVmdbAddresses fills
 * in the offsets that VmdbTableData later reads.
 */
#include "foundation/vmdb.h"

namespace velmora {

uint64_t VmdbTableSpan(const VmdbTable& table) {
  uint64_t bytes = table.byte_size != 0 ? table.byte_size : uint64_t{table.element_size} * table.capacity;
  // Rounds up to a multiple of 8, so tables laid out from byte 640 keep 8-byte offsets: 13 bytes
  // take 16.
  return (bytes + 7) & ~uint64_t{7};
}

namespace {

uint64_t DirectorySpan(const VmdbTable* tables) {
  uint64_t total = kVmdbDirectorySize;
  for (int k = 0; k < kVmdbTableCount; ++k) total += VmdbTableSpan(tables[k]);
  return total;
}

}  // namespace

uint32_t ComputeVmdbSize(const VmdbTable (&directory)[kVmdbTableCount]) {
  const uint64_t total = DirectorySpan(directory);
  // Engine addresses live in DINTs on the application side: keep them non-negative.
  return total <= 0x7FFFFFF0u ? static_cast<uint32_t>(total) : 0;
}

bool AssignVmdbAddresses(Vmdb* vmdb, uint32_t block_size) {
  // Measured before the first address is written, so a refusal leaves the directory unchanged.
  if (vmdb == nullptr || DirectorySpan(vmdb->tables) > block_size) return false;
  uint64_t address = kVmdbDirectorySize;
  for (VmdbTable& table : vmdb->tables) {
    table.address = static_cast<EngineAddr>(address);
    address += VmdbTableSpan(table);
  }
  return true;
}

uint64_t VmdbTableBytes(const Vmdb* vmdb, int table) {
  if (vmdb == nullptr || table < 0 || table >= kVmdbTableCount) return 0;
  return VmdbTableSpan(vmdb->tables[table]);
}

const uint8_t* VmdbTableData(const Vmdb* vmdb, int table) {
  const uint64_t span = VmdbTableBytes(vmdb, table);
  // A larger span would be cut by the 32-bit cast below.
  if (span == 0 || span > UINT32_MAX) return nullptr;
  return static_cast<const uint8_t*>(FromEngine(vmdb, vmdb->tables[table].address, static_cast<uint32_t>(span)));
}

uint8_t* VmdbTableData(Vmdb* vmdb, int table) {
  return const_cast<uint8_t*>(VmdbTableData(static_cast<const Vmdb*>(vmdb), table));
}

}  // namespace velmora
