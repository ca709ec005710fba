/*
 * Works out how large each table of a VMDB must be for one code image. SizeVmdbDirectory checks
 * the image, then passes counts from the image, the build hooks and the network services through a
 * DirectoryWriter into the directory rows. The writer remembers a value that does not fit instead
 * of stopping, so the verdict is read once after the last row. Symbol-table sizing and the total
 * size come last because both work from the filled rows.
 */
#include "foundation/vmdb_sizing.h"

#include <cstring>

#include "foundation/code_image.h"
#include "foundation/symbol_table.h"
#include "foundation/vmdb_build_hooks.h"
#include "services/network_services.h"

namespace velmora {
namespace {

constexpr uint32_t kMaxCapacity = 0xFFFF;

struct DirectoryWriter {
  VmdbTable* tables;
  bool too_large = false;

  // The limit is tested before the narrowing to 16 bits: 65536 would be stored as 0 and pass for
  // an empty table. A rejected row keeps its zeros, and too_large is never reset.
  void Entries(int table, uint32_t element_size, uint64_t capacity) {
    if (capacity > kMaxCapacity) {
      too_large = true;
      return;
    }
    tables[table].element_size = static_cast<uint16_t>(element_size);
    tables[table].capacity = static_cast<uint16_t>(capacity);
  }
  // Byte-sized tables keep their length in byte_size with an element size of 1; their capacity
  // stays 0 from the memset.
  void Bytes(int table, uint64_t bytes) {
    if (bytes > UINT32_MAX) {
      too_large = true;
      return;
    }
    tables[table].element_size = 1;
    tables[table].byte_size = static_cast<uint32_t>(bytes);
  }
};

// The section is taken to run to the end of the image: a section at offset 900 of a 1000-byte
// image gives 100.
uint32_t ModbusSectionSize(const CodeImage& image, const uint8_t** section) {
  *section = CodeModbusMasterConfig(image);
  if (*section == nullptr) return 0;
  return static_cast<uint32_t>(image.data + image.size - *section);
}

}  // namespace

uint32_t CallStackEntries(const CodeImage& image) {
  // Call depth 8 with 3 main programs gives (8 + 1) * (3 + 1) = 36 entries. A product beyond 32
  // bits is clamped rather than cut, and the clamped value is still above kMaxCapacity, so Entries
  // rejects it.
  const uint64_t stride = uint64_t{CodeCallDepth(image)} + 1;
  const uint64_t entries = stride * (uint64_t{CodeMainProgramCount(image)} + 1);
  return entries > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(entries);
}

uint16_t SizeVmdbDirectory(const CodeImage& image, VmdbTable (&directory)[kVmdbTableCount]) {
  std::memset(directory, 0, sizeof directory);
  if (CheckCodeSignature(image) != kCodeSignatureOk || CheckCodeImage(image) != CodeImageFault::kNone) {
    return kSizingBadImage;
  }
  const VmdbBuildHooks& hooks = BuildHooks();
  DirectoryWriter dir{directory};

  dir.Entries(kTableStatus, sizeof(VmdbStatus), 1);
  dir.Bytes(kTableErrorQueue, 128);
  dir.Entries(kTableSystemProgram, 1, 1024);
  const int32_t heap = CodeHeapSize(image);
  dir.Bytes(kTableAppInfo, sizeof(VmdbAppInfo) + (heap > 0 ? uint64_t(heap) : 0));
  dir.Entries(kTablePrograms, 24, CodeProgramCapacity(image));
  dir.Entries(kTableLockFlags, 1, CodeLockTableSize(image));
  dir.Entries(kTable8Bit, 1, CodeCount8Bit(image));
  dir.Entries(kTable16Bit, 2, CodeCount16Bit(image));
  dir.Entries(kTable32Bit, 4, CodeCount32Bit(image));
  dir.Entries(kTable64Bit, 8, CodeCount64Bit(image));
  dir.Entries(kTableTime, 4, CodeCountTime(image));
  dir.Entries(kTableRunningTimers, 8, CodeCountTimers(image));
  dir.Entries(kTableBlockClasses, 36, hooks.count_registered_blocks ? hooks.count_registered_blocks() : 0);
  dir.Entries(kTableBlockInstances, 20, CodeCountFbInstances(image));
  dir.Bytes(kTableClassData, hooks.sum_block_class_data_size ? hooks.sum_block_class_data_size() : 0);
  const uint32_t instance_bytes =
      hooks.block_instance_data_size ? hooks.block_instance_data_size(image) : CodeFbInstanceDataSize(image);
  // The larger figure wins, so a hook that answers less than the image asks for cannot shrink the
  // table.
  dir.Bytes(kTableInstanceData, std::max(instance_bytes, CodeFbInstanceDataSize(image)));
  dir.Entries(kTableCustomFunctions, 24, CodeCountCustomFunctions(image));
  uint64_t string_area = 0;
  // Also fills string_area, so it has to run before the string area row is written.
  dir.Entries(kTableStringPointers, 4, CodeCountString(image, &string_area));
  dir.Bytes(kTableStringArea, string_area);
  dir.Entries(kTableHandles, 12, 128);
  dir.Entries(kTableSfcSteps, 12, CodeCountSfcSteps(image));
  dir.Entries(kTableSfcTransitions, 4, CodeCountTransitions(image));
  dir.Entries(kTableUnresolvedNames, 16, 16);
  dir.Bytes(kTableLibraryArea, hooks.library_hook_size ? hooks.library_hook_size() : 0);
  dir.Entries(kTablePointers, 4, CodeCountPointers(image));
  dir.Entries(kTableSignalRecorder, 960, 1);
  dir.Entries(kTableProgramLists, 8, 8);
  dir.Entries(kTableCallStack, 4, CallStackEntries(image));
  const uint8_t* modbus = nullptr;
  const uint32_t modbus_size = ModbusSectionSize(image, &modbus);
  dir.Bytes(kTableModbus, Network().ModbusConfigSize(modbus, modbus_size));
  dir.Entries(kTableEventSubscriptions, 64, 256);
  dir.Entries(kTableBindingConnections, 1080, Network().CountBindingProducers(image));
  dir.Entries(kTableBoundVariables, 32, Network().CountBoundVariables(image));
  dir.Bytes(kTableRawArea, CodeRawAreaSize(image));
  dir.Bytes(kTableIoDrivers, hooks.io_drivers_size ? hooks.io_drivers_size(image) : 0);
  if (dir.too_large) return kSizingTooLarge;

  if (const uint16_t symbols = SymbolTableSize(directory, image); symbols != 0) return symbols;
  if (ComputeVmdbSize(directory) == 0) return kSizingTooLarge;
  return kSizingOk;
}

}  // namespace velmora
