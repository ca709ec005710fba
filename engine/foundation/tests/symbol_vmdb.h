#pragma once
// Test support for the symbol table: a VMDB sized for a code image, with the
// STRING storage laid out and the image attached: what the symbol build finds
// when the variable database build calls it.
// The fuzz target of the symbol build uses it as well.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/symbol_table.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {

struct VmdbDeleter {
  void operator()(Vmdb* vmdb) const { FreeVmdb(vmdb); }
};
using VmdbPtr = std::unique_ptr<Vmdb, VmdbDeleter>;

// Above this the fixture gives up rather than allocate what a lying image asks.
inline constexpr uint32_t kSymbolVmdbLimit = 64u << 20;

// Null when the image cannot be sized (the sizing refuses it, or the symbol
// section is absent or its count exceeds its capacity) or would need more than
// the limit.
inline VmdbPtr SizeSymbolVmdb(const CodeImage& image) {
  VmdbTable dir[kVmdbTableCount];
  if (SizeVmdbDirectory(image, dir) != 0) return nullptr;
  const uint64_t string_area = dir[kTableStringArea].byte_size;

  const uint32_t size = ComputeVmdbSize(dir);
  if (size == 0 || size > kSymbolVmdbLimit) return nullptr;
  VmdbPtr vmdb(AllocateVmdb(size));
  if (!vmdb) return nullptr;
  std::memcpy(vmdb->tables, dir, sizeof dir);
  if (!AssignVmdbAddresses(vmdb.get(), size)) return nullptr;
  SetVmdbCode(vmdb.get(), image.data, image.size);

  // STRING storage as the build lays it out: each StringValue at the next free
  // byte of the area, only its maximum written.
  uint8_t* area = VmdbTableData(vmdb.get(), kTableStringArea);
  auto* slots = VmdbTableData(vmdb.get(), kTableStringPointers);
  uint64_t used = 0;
  StringSizeWalker walker(image);
  StringSize s;
  while (area != nullptr && slots != nullptr && walker.Next(&s) && s.index < dir[kTableStringPointers].capacity) {
    if (used + s.max_length + 3 > string_area) break;
    area[used] = s.max_length;
    const EngineAddr address = ToEngine(vmdb.get(), area + used);
    std::memcpy(slots + 4 * s.index, &address, 4);
    used += s.max_length + 3u;
  }
  return vmdb;
}

// The block copied to a fresh allocation, as a warm start reloads "j8.hot"
// elsewhere, with the same image attached.
inline VmdbPtr CopySymbolVmdb(const Vmdb* from, const CodeImage& image) {
  const uint32_t size = VmdbSize(from);
  VmdbPtr copy(AllocateVmdb(size));
  if (!copy) return nullptr;
  std::memcpy(copy.get(), from, size);
  if (!AssignVmdbAddresses(copy.get(), size)) return nullptr;
  SetVmdbCode(copy.get(), image.data, image.size);
  return copy;
}

}  // namespace velmora
