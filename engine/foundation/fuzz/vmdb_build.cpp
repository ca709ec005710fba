// Fuzz target: an image is sized and, when it passes, a VMDB is built from it
// the way a cold start does; then every reader of the symbol table walks it
// and the table is rebuilt. A hostile image must be refused or read within
// bounds, never crash.
#include <cstddef>
#include <cstdint>

#include <cstring>

#include "foundation/code_image.h"
#include "foundation/handle_heap.h"
#include "foundation/symbol_table.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {
namespace {

void ReadEverything(Vmdb* vmdb) {
  uint8_t desc[14 + 255 + 1];
  const uint16_t count = SymbolCount(vmdb);
  for (uint16_t position = 0; position < count; ++position) {
    SymbolEntry* e = SymbolAt(vmdb, position);
    if (SymbolDescSizeLong(vmdb, position) <= sizeof desc) {
      WriteSymbolDesc(vmdb, position, desc);
      WriteSymbolDescLong(vmdb, position, desc);
    }
    if (const char* name = SymbolName(vmdb, e)) FindSymbolByName(vmdb, name);
    FindSymbolByIndex(vmdb, SymbolType(vmdb, e), SymbolIndex(vmdb, e));
    FindSymbolByKey(vmdb, SymbolKey(vmdb, e));
    FindSymbolByAddress(vmdb, SymbolVariableData(vmdb, e));
    IsSymbolEntry(vmdb, SymbolHandle(vmdb, e));
    SymbolTypeName(vmdb, e);
    SymbolShortText(vmdb, e);
    SymbolTrailingTextSize(vmdb, e);
    uint16_t elements = 0;
    uint16_t type = 0;
    SymbolArrayShape(vmdb, e, &elements, &type);
    SymbolGetLreal(vmdb, e);
    SymbolSetLint(vmdb, e, -1);
    uint8_t length = 0;
    SymbolGetString(vmdb, e, &length);
    SymbolSetString(vmdb, e, "fuzz", 0);
    BindPointerVariable(vmdb, e, SymbolVariableData(vmdb, e));
    SetVariableBit(vmdb, SymbolType(vmdb, e), SymbolIndex(vmdb, e), 63, 1);
    StampVariableNowUtc(vmdb, SymbolType(vmdb, e), SymbolIndex(vmdb, e));
  }
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  if (size > UINT32_MAX) return 0;
  const CodeImage image{data, static_cast<uint32_t>(size)};
  VmdbTable directory[kVmdbTableCount];
  if (SizeVmdbDirectory(image, directory) != 0) return 0;
  const uint32_t block_size = ComputeVmdbSize(directory);
  if (block_size > (64u << 20)) return 0;  // a lawful but huge block says nothing more
  Vmdb* vmdb = AllocateVmdb(block_size);
  if (vmdb == nullptr) return 0;
  std::memcpy(vmdb->tables, directory, sizeof directory);
  if (AssignVmdbAddresses(vmdb, block_size) && BuildVmdb(image, vmdb, true, true) == 0) {
    ReadEverything(vmdb);
    if (HandleHeap* heap = AppHeap(vmdb)) {
      const uint32_t handle = HandleHeapAlloc(heap, 64);
      if (void* p = HandleHeapLock(heap, handle)) std::memset(p, 0xA5, 64);
      HandleHeapFree(heap, handle);
    }
    RebuildSymbolTable(vmdb, image);
    ReadEverything(vmdb);
  }
  ReleaseAppHeap(vmdb);
  FreeVmdb(vmdb);
  return 0;
}
