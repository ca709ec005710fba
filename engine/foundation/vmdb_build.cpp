/*
 * Fills the tables of an already sized block from a code image, with one function per table, and
 * chains them in Build. The functions return 0 or a result code, and the first non-zero code stops
 * the chain. They share the block's table directory: a capacity check writes a table's used and
 * keep-from counts, and the loader for that table later reads them to decide which records apply,
 * so the check has to run first. BuildVmdb runs the chain on the caller's block, while
 * CheckImageBuilds runs it on a scratch block and keeps only the result.
 */
#include "foundation/vmdb_build.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/handle_heap.h"
#include "foundation/string_value.h"
#include "foundation/symbol_table.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb_build_hooks.h"
#include "foundation/vmdb_sizing.h"
#include "services/network_services.h"

namespace velmora {
namespace {

constexpr uint32_t kSlotsPerGrowableChunk = 256;

// The pointer must lie inside the image. Null becomes 0, so a stored 0 means that the section is
// absent; a pointer 64 bytes past image.data becomes 64.
CodeAddr OffsetIn(const CodeImage& image, const uint8_t* p) {
  return p != nullptr ? static_cast<CodeAddr>(p - image.data) : 0;
}

// used = u + 1 and keep-from = k + 1, or the table's code when u does not fit.
uint16_t CheckGroup(const CodeImage& image, VmdbTable* table, CodeValueGroup group, uint32_t limit,
                    uint16_t code) {
  const SizingGroup g = CodeSizingGroup(image, group);
  // The group's used word is a highest index, not a count, so it must stay below the limit. With a
  // limit of 10, index 9 passes and sets used to 10, while index 10 is refused. A refusal leaves
  // the table's counts as they were.
  if (table == nullptr || g.used >= limit) return code;
  table->used = static_cast<uint16_t>(g.used + 1);
  table->keep_from = static_cast<uint16_t>(g.kept + 1);
  return 0;
}

// Walks one initial-value list and hands each record that the pass applies
// to `store` with its slot in the table.
template <class Store>
uint16_t LoadInitial(const CodeImage& image, Vmdb* vmdb, int table_no, CodeValueGroup group, bool cold,
                     Store store) {
  const VmdbTable& table = vmdb->tables[table_no];
  uint8_t* data = VmdbTableData(vmdb, table_no);
  InitialValueWalker walker(image, group);
  InitialValue value;
  while (walker.Next(&value)) {
    // Records outside the table are skipped, not treated as an error. Testing capacity as well as
    // used keeps the store inside the table even if used was set too high.
    if (value.index >= table.used || value.index >= table.capacity) continue;
    // In the keep pass, a variable below keep-from retains its present value. With keep-from 6 and
    // used 9, only indexes 6, 7 and 8 are written.
    if (!cold && value.index < table.keep_from) continue;
    // Without table storage nothing is stored, but the walk goes on so that a fault further along
    // the list is still reported.
    if (data != nullptr) store(data, value);
  }
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

// Yields 0 when the variable cannot be located, which LoadPointerTable takes as a refusal. A
// STRING resolves to the storage its slot names, not to the slot itself, so LoadStringTable must
// have filled the slots before this runs.
EngineAddr PointerTarget(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  if (type_code == kTypeString) {
    const auto* slots = VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers);
    if (slots == nullptr || index >= vmdb->tables[kTableStringPointers].capacity) return 0;
    return slots[index];
  }
  return ToEngine(vmdb, VarAddress(vmdb, type_code, index));
}

// LoadPointerTable refuses the whole image for a type code that is not listed here, before it
// tries to resolve an address.
bool AcceptedPointerType(uint16_t type_code) {
  switch (type_code) {
    case 1: case 2: case 3: case 4: case 5: case 10: case 11: case 12: case 13:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint16_t InitStatusFromCode(const CodeImage& image, VmdbStatus* status) {
  // Clearing comes first because flags and options are only ORed in below; bits from earlier
  // contents would otherwise survive. A missing descriptor leaves the fields read from it at zero.
  std::memset(status, 0, sizeof *status);
  CodeAppName(image, status->app_name);
  if (const uint8_t* d = CodeAppDescriptor(image)) {
    status->timing.period_us = LoadU32(d + kAppDescPeriod);
    status->descriptor_word34 = LoadU16(d + kAppDescWord34);
    status->descriptor_word16 = LoadU32(d + kAppDescWord16);
    status->code_stamp = LoadU32(d + kAppDescCodeStamp);
    if (LoadU16(d + kAppDescStartStopped) == 0) status->flags |= kStatusRunning;
    const uint32_t length = LoadU32(d + kAppDescTotalLength);
    // The checksum is the last four bytes of the total length: a length of 1000 reads offsets 996
    // to 999. The test for at least 4 stops the unsigned subtraction from wrapping, and a range
    // outside the image leaves image_crc at 0.
    if (const uint8_t* trailer = length >= 4 ? CodeRange(image, length - 4, 4) : nullptr) {
      status->image_crc = LoadU32(trailer);
    }
  }
  status->compat_stamp = CodeHeaderWord(image, kCodeWordCompatibilityStamp);
  status->flags |= kStatusBuildMark8000 | kStatusBuildMark400;
  if (CodeOptionWord12(image) == 0) status->options |= kOptionNoWord12Bit0;
  // The bits are independent: a value of 5 sets the first and third options and leaves the second
  // clear.
  const uint32_t bits = CodeInitialOptionBits(image);
  if (bits & 1) status->options |= kOptionSkipIoWhenHeld;
  if (bits & 2) status->options |= kOptionEdgesStartTrue;
  if (bits & 4) status->options |= kOptionShiftZeroFill;
  if (CodeRawAreaSize(image) != 0) status->flags |= kStatusRawArea;
  const uint32_t level = CodeExtensionDirectoryLevel(image);
  const uint32_t word21 = CodeOptionWord21(image);
  // Each bit counts only from its own directory level on. With word21 equal to 3, level 18 sets
  // neither option, level 19 only the first, and level 20 both.
  if (level >= 19 && (word21 & 1)) status->options |= kOptionWord21Bit0;
  if (level >= 20 && (word21 & 2)) status->options |= kOptionSfc;
  return 0;
}

// Both refusals come before the first write, so a result of 1 leaves the record unchanged. On
// success only the descriptor fields and the checksum are replaced; flags, options, call depth and
// the compatibility stamp keep their values.
uint16_t UpdateStatusFromCode(const CodeImage& image, VmdbStatus* status) {
  if (!IsSameApplication(image, status->app_name)) return 1;
  const uint8_t* d = CodeAppDescriptor(image);
  if (d == nullptr) return 1;
  status->timing.period_us = LoadU32(d + kAppDescPeriod);
  status->descriptor_word16 = LoadU32(d + kAppDescWord16);
  status->code_stamp = LoadU32(d + kAppDescCodeStamp);
  status->descriptor_word34 = LoadU16(d + kAppDescWord34);
  const uint32_t length = LoadU32(d + kAppDescTotalLength);
  if (const uint8_t* trailer = length >= 4 ? CodeRange(image, length - 4, 4) : nullptr) {
    status->image_crc = LoadU32(trailer);
  }
  return 0;
}

// A null table gives a limit of 0, and CheckGroup then returns the capacity code without touching
// anything. The 16, 32 and 64 bit and STRING checks work the same way.
uint16_t CheckCapacity8Bit(const CodeImage& image, VmdbTable* t) {
  return CheckGroup(image, t, CodeValueGroup::k8Bit, t ? t->capacity : 0, kBuild8BitCapacity);
}
uint16_t CheckCapacity16Bit(const CodeImage& image, VmdbTable* t) {
  return CheckGroup(image, t, CodeValueGroup::k16Bit, t ? t->capacity : 0, kBuild16BitCapacity);
}
uint16_t CheckCapacity32Bit(const CodeImage& image, VmdbTable* t) {
  return CheckGroup(image, t, CodeValueGroup::k32Bit, t ? t->capacity : 0, kBuild32BitCapacity);
}
uint16_t CheckCapacity64Bit(const CodeImage& image, VmdbTable* t) {
  return CheckGroup(image, t, CodeValueGroup::k64Bit, t ? t->capacity : 0, kBuild64BitCapacity);
}
uint16_t CheckCapacityTime(const CodeImage& image, VmdbTable* t) {
  // Against the group's own allocated word, not the table: an image whose
  // highest used TIME index equals its highest allocated one is refused.
  const uint32_t allocated = CodeSizingGroup(image, CodeValueGroup::kTime).allocated;
  // The smaller of the two bounds wins. With 10 allocated and a capacity of 11, a highest used
  // index of 9 passes and 10 is refused, although slot 10 exists.
  const uint32_t limit = t != nullptr && allocated < t->capacity ? allocated : (t ? t->capacity : 0);
  return CheckGroup(image, t, CodeValueGroup::kTime, limit, kBuildTimeCapacity);
}
uint16_t CheckCapacityString(const CodeImage& image, VmdbTable* t) {
  return CheckGroup(image, t, CodeValueGroup::kString, t ? t->capacity : 0, kBuildStringCapacity);
}
uint16_t CheckCapacityPointers(const CodeImage& image, VmdbTable* t) {
  const uint16_t used = CodeUsedPointers(image);
  if (t == nullptr || used >= t->capacity) return kBuildPointerCapacity;
  // Pointers have no separate kept index, so both counts become used + 1: a highest index of 4
  // gives 5 for each.
  t->used = t->keep_from = static_cast<uint16_t>(used + 1);
  return 0;
}

// Like the loaders below, this relies on the matching capacity check having set the table's
// counts. Each loader differs only in how it stores a record: the index is scaled by the element
// size, so index 3 lands at byte 3, 6, 12 or 24.
uint16_t LoadInitial8Bit(const CodeImage& image, Vmdb* vmdb, bool cold) {
  return LoadInitial(image, vmdb, kTable8Bit, CodeValueGroup::k8Bit, cold,
                     [](uint8_t* data, const InitialValue& v) { data[v.index] = static_cast<uint8_t>(v.U32()); });
}
uint16_t LoadInitial16Bit(const CodeImage& image, Vmdb* vmdb, bool cold) {
  return LoadInitial(image, vmdb, kTable16Bit, CodeValueGroup::k16Bit, cold, [](uint8_t* data, const InitialValue& v) {
    StoreU16(data + 2 * v.index, static_cast<uint16_t>(v.U32()));
  });
}
uint16_t LoadInitial32Bit(const CodeImage& image, Vmdb* vmdb, bool cold) {
  return LoadInitial(image, vmdb, kTable32Bit, CodeValueGroup::k32Bit, cold,
                     [](uint8_t* data, const InitialValue& v) { StoreU32(data + 4 * v.index, v.U32()); });
}
uint16_t LoadInitial64Bit(const CodeImage& image, Vmdb* vmdb, bool cold) {
  return LoadInitial(image, vmdb, kTable64Bit, CodeValueGroup::k64Bit, cold,
                     [](uint8_t* data, const InitialValue& v) { StoreU64(data + 8 * v.index, v.U64()); });
}
uint16_t LoadInitialTime(const CodeImage& image, Vmdb* vmdb, bool cold) {
  return LoadInitial(image, vmdb, kTableTime, CodeValueGroup::kTime, cold,
                     [](uint8_t* data, const InitialValue& v) { StoreU32(data + 4 * v.index, v.U32()); });
}
uint16_t LoadInitialStrings(const CodeImage& image, Vmdb* vmdb, bool cold) {
  // The data pointer handed to the store is that of the slot table and goes unused; the assignment
  // works from the block and the index. LoadStringTable must already have given each string its
  // storage and maximum length.
  return LoadInitial(image, vmdb, kTableStringPointers, CodeValueGroup::kString, cold,
                     [vmdb](uint8_t*, const InitialValue& v) {
                       // The record's length byte stands right before its characters.
                       StringAssignCounted(vmdb, v.index, v.value - 1);
                     });
}

uint16_t LoadInitialRaw(const CodeImage& image, Vmdb* vmdb, uint32_t threshold) {
  uint8_t* area = VmdbTableData(vmdb, kTableRawArea);
  const uint64_t area_size = VmdbTableBytes(vmdb, kTableRawArea);
  RawAreaWalker walker(image);
  RawAreaRecord record;
  while (walker.Next(&record)) {
    // Skipped records are not range-checked either. A threshold of 0 applies the whole list.
    if (record.offset < threshold) continue;
    // Every record must lie inside the raw data area the block really has.
    if (area == nullptr || uint64_t{record.offset} + record.length > area_size) return kBuildBadImage;
    std::memcpy(area + record.offset, record.bytes, record.length);
  }
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

uint16_t LoadProgramTable(const CodeImage& image, Vmdb* vmdb) {
  VmdbTable& table = vmdb->tables[kTablePrograms];
  auto* programs = VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms);
  const uint32_t stack_capacity = vmdb->tables[kTableCallStack].capacity;
  // A saved call stack holds depth + 1 entries, so the save areas are spaced
  // by that and the first starts behind the active stack of the same size.
  const uint32_t stride = uint32_t{CodeCallDepth(image)} + 1;
  uint32_t next_area = stride;
  table.used = 0;
  ProgramDescriptorWalker walker(image);
  ProgramDescriptor d;
  while (walker.Next(&d)) {
    // Programs are numbered from 1 and slot 0 is not filled, so a capacity of 4 holds programs 1
    // to 3 and a fourth descriptor refuses the image.
    if (programs == nullptr || table.used + 1u >= table.capacity) return kBuildBadImage;
    const uint16_t n = ++table.used;
    ProgramEntry& entry = programs[n];
    entry.code = d.code_offset;
    entry.word2 = d.word2;
    entry.kind = d.kind;
    entry.saved_depth = 0;
    entry.save_area = 0;
    // Comparing the capacity with the stride first keeps the subtraction from wrapping. With a
    // call depth of 7 and a capacity of 32, the stride is 8 and the save areas start at 8, 16 and
    // 24. Programs of kind 0 after that keep save_area 0, which is not an error.
    if (d.kind == 0 && stack_capacity >= stride && next_area <= stack_capacity - stride) {
      entry.save_area = static_cast<uint16_t>(next_area);
      next_area += stride;
    }
  }
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

uint16_t LoadStringTable(const CodeImage& image, Vmdb* vmdb) {
  const VmdbTable& pointers = vmdb->tables[kTableStringPointers];
  auto* slots = VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers);
  uint8_t* area = VmdbTableData(vmdb, kTableStringArea);
  const uint64_t area_size = VmdbTableBytes(vmdb, kTableStringArea);
  const uint32_t area_bytes = vmdb->tables[kTableStringArea].byte_size;
  uint64_t sum = 0;
  StringSizeWalker walker(image);
  StringSize s;
  // Ends quietly at the first index at or beyond the used count, which CheckCapacityString must
  // have set.
  while (walker.Next(&s) && s.index < pointers.used) {
    if (slots == nullptr || area == nullptr) return kBuildStringCapacity;
    const uint64_t at = sum;
    // Each string takes its maximum length plus 3 bytes, packed end to end: maximum lengths of 10
    // and 20 start at offsets 0 and 13 and need 36 bytes in all. The 64-bit sum cannot wrap before
    // it is compared with both area sizes.
    sum += uint64_t{s.max_length} + 3;
    if (sum > area_bytes || sum > area_size) return kBuildStringCapacity;
    slots[s.index] = ToEngine(vmdb, area + at);
    // The first byte of the storage records the maximum length; the other bytes are not written
    // here.
    area[at] = s.max_length;
  }
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

uint16_t LoadPointerTable(const CodeImage& image, Vmdb* vmdb) {
  const VmdbTable& table = vmdb->tables[kTablePointers];
  auto* entries = VmdbTableAs<EngineAddr>(vmdb, kTablePointers);
  PointerPairWalker walker(image);
  PointerPair pair;
  // A pair numbered at or beyond the used count ends the loading without an error, so
  // CheckCapacityPointers has to run first.
  while (walker.Next(&pair) && pair.number < table.used) {
    if (!AcceptedPointerType(pair.type_code) || entries == nullptr) return kBuildBadImage;
    // A pair naming a variable beyond its table would leave an entry that
    // points nowhere: refuse the image instead.
    const EngineAddr target = PointerTarget(vmdb, pair.type_code, pair.index);
    if (target == 0) return kBuildBadImage;
    entries[pair.number] = target;
  }
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

uint16_t CheckProgramLists(const CodeImage& image) {
  ProgramListWalker walker(image);
  ProgramList list;
  // The body is empty because only the fault left by the walker matters. Nothing is stored, so
  // this check needs no block.
  while (walker.Next(&list)) {
  }
  if (walker.fault() == CodeImageFault::kTooManyProgramLists) return kBuildTooManyLists;
  return walker.fault() == CodeImageFault::kNone ? 0 : kBuildBadImage;
}

uint16_t LoadProgramLists(const CodeImage& image, Vmdb* vmdb) {
  VmdbTable& table = vmdb->tables[kTableProgramLists];
  auto* entries = VmdbTableAs<ProgramListEntry>(vmdb, kTableProgramLists);
  uint16_t count = 0;
  ProgramListWalker walker(image);
  ProgramList list;
  while (walker.Next(&list)) {
    if (entries == nullptr || count >= table.capacity) return kBuildTooManyLists;
    // Name and index list are kept as offsets into the image, not copied, so an entry is only
    // meaningful together with the image it came from.
    entries[count].name = OffsetIn(image, reinterpret_cast<const uint8_t*>(list.name.data()));
    entries[count].indexes = OffsetIn(image, list.indexes);
    ++count;
  }
  if (walker.fault() == CodeImageFault::kTooManyProgramLists) return kBuildTooManyLists;
  if (walker.fault() != CodeImageFault::kNone) return kBuildBadImage;
  // The counts are written only after the whole walk succeeded; a refused image leaves the old
  // counts, though entries may already have been overwritten.
  table.used = table.keep_from = count;
  return 0;
}

uint16_t CreateAppHeap(const CodeImage& image, Vmdb* vmdb, bool attach) {
  VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  if (info == nullptr) return kBuildHeapAttach;
  // The sign of the size selects the kind of heap: 0 means none, negative a growable one, positive
  // a fixed one of that many bytes. Directory levels below 16 count as having no heap.
  const int32_t size = CodeExtensionDirectoryLevel(image) >= 16 ? CodeHeapSize(image) : 0;
  if (size == 0) {
    info->heap = 0;
    return 0;
  }
  if (size < 0) {
    // A growable heap lives outside the block and dies with the process.
    if (attach) return kBuildHeapAttach;
    HandleHeap* heap = CreateGrowableHandleHeap(kSlotsPerGrowableChunk);
    if (heap == nullptr) return kBuildHeapAttach;
    VmdbContextOf(vmdb)->growable_heap = heap;
    info->heap = kGrowableHeapToken;
    return 0;
  }
  // A fixed heap shares its table with the application record and starts right behind it, so only
  // the bytes left after that record are available.
  const uint64_t room = VmdbTableBytes(vmdb, kTableAppInfo) - sizeof(VmdbAppInfo);
  if (room < static_cast<uint32_t>(size)) return kBuildHeapAttach;
  uint8_t* block = reinterpret_cast<uint8_t*>(info) + sizeof(VmdbAppInfo);
  HandleHeap* heap = attach ? AttachHandleHeap(block, static_cast<uint32_t>(size))
                            : FormatHandleHeap(block, static_cast<uint32_t>(size), 0);
  if (heap == nullptr) return kBuildHeapAttach;
  info->heap = ToEngine(vmdb, heap);
  return 0;
}

// Undoes the encoding that CreateAppHeap stores: 0 is no heap, the token leads to the pointer held
// in the context, and another value is an engine address inside the block.
HandleHeap* AppHeap(Vmdb* vmdb) {
  const VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  if (info == nullptr || info->heap == 0) return nullptr;
  if (info->heap == kGrowableHeapToken) {
    VmdbContext* context = VmdbContextOf(vmdb);
    return context != nullptr ? static_cast<HandleHeap*>(context->growable_heap) : nullptr;
  }
  return static_cast<HandleHeap*>(FromEngine(vmdb, info->heap, kHandleHeapControlSize));
}

void ReleaseAppHeap(Vmdb* vmdb) {
  VmdbContext* context = VmdbContextOf(vmdb);
  if (context != nullptr && context->growable_heap != nullptr) {
    HandleHeapRelease(static_cast<HandleHeap*>(context->growable_heap));
    // Clearing the pointer makes a second call harmless, as the heap is then not released twice.
    context->growable_heap = nullptr;
  }
  if (VmdbAppInfo* info = GetVmdbAppInfo(vmdb)) info->heap = 0;
}

namespace {

// What a build does beyond the VMDB itself.
struct BuildReach {
  bool bind_blocks;        // block classes, instances and custom functions (their handlers run)
  bool open_library_hook;
  bool open_drivers;
};

// Expects a block whose tables are already sized and addressed. The image is verified before
// anything is written, because the later steps read its sections.
uint16_t Build(const CodeImage& image, Vmdb* vmdb, const BuildReach& reach) {
  if (CheckCodeSignature(image) != kCodeSignatureOk || CheckCodeImage(image) != CodeImageFault::kNone) {
    return kBuildBadImage;
  }
  VmdbStatus* status = GetVmdbStatus(vmdb);
  VmdbAppInfo* info = GetVmdbAppInfo(vmdb);
  if (status == nullptr || info == nullptr) return kBuildBadImage;
  const VmdbBuildHooks& hooks = BuildHooks();
  VmdbTable* t = vmdb->tables;

  t[kTableHandles].used = t[kTableHandles].keep_from = t[kTableHandles].capacity;
  InitStatusFromCode(image, status);
  status->call_depth = CodeCallDepth(image);
  status->csv_separator = ';';
  status->csv_decimal_point = '.';

  SetVmdbCode(vmdb, image.data, image.size);
  info->marker = kAppInfoMarker;
  info->dispatcher = hooks.dispatcher ? hooks.dispatcher() : 0;
  info->change_key = CodeChangeKey(image);
  info->change_key2 = CodeChangeKey2(image);
  info->aux_table = OffsetIn(image, CodeAuxTable(image));
  info->extension_word1 = CodeExtensionWord1(image);
  info->raw_area_used = CodeRawAreaUsed(image);
  info->string_table_number = CodeHasStringTables(image) ? 1 : 0;
  info->string_table = info->string_table_number ? OffsetIn(image, CodeStringTable(image, 1)) : 0;

  uint16_t result = LoadProgramTable(image, vmdb);
  if (result == 0) result = CreateAppHeap(image, vmdb, false);
  // These checks set the used counts that the string table and the initial-value loaders depend
  // on, so they must stay ahead of them.
  if (result == 0) result = CheckCapacity8Bit(image, &t[kTable8Bit]);
  if (result == 0) result = CheckCapacity16Bit(image, &t[kTable16Bit]);
  if (result == 0) result = CheckCapacity32Bit(image, &t[kTable32Bit]);
  if (result == 0) result = CheckCapacity64Bit(image, &t[kTable64Bit]);
  if (result == 0) result = CheckCapacityTime(image, &t[kTableTime]);
  if (result == 0) result = CheckCapacityString(image, &t[kTableStringPointers]);
  // Has to stand between the STRING capacity check, which bounds it, and the initial strings,
  // which are written into the storage it lays out.
  if (result == 0) result = LoadStringTable(image, vmdb);
  if (result == 0 && hooks.check_programs) result = hooks.check_programs(image, vmdb);
  if (result == 0 && hooks.init_program_states) result = hooks.init_program_states(vmdb);
  if (result == 0) result = LoadInitial8Bit(image, vmdb, true);
  if (result == 0) result = LoadInitial16Bit(image, vmdb, true);
  if (result == 0) result = LoadInitial32Bit(image, vmdb, true);
  if (result == 0) result = LoadInitial64Bit(image, vmdb, true);
  if (result == 0) result = LoadInitialTime(image, vmdb, true);
  if (result == 0) result = LoadInitialStrings(image, vmdb, true);
  if (result == 0) result = LoadInitialRaw(image, vmdb, 0);
  if (result == 0) result = BuildSymbolTable(vmdb, image);
  if (reach.bind_blocks) {
    if (result == 0 && hooks.bind_block_classes) result = hooks.bind_block_classes(image, vmdb);
    if (result == 0 && hooks.bind_block_instances) result = hooks.bind_block_instances(image, vmdb, true);
    if (result == 0 && hooks.bind_custom_functions) result = hooks.bind_custom_functions(image, vmdb);
  }
  // Up to here neither the library hook nor the drivers have been opened, so a failure can return
  // at once without the closing steps at the end.
  if (result != 0) return result;

  // These remember which opens succeeded, so that a later failure closes exactly those. An open
  // that itself fails is not followed by its close.
  bool hook_opened = false;
  bool drivers_opened = false;
  if (reach.open_library_hook && hooks.library_hook_open) {
    result = hooks.library_hook_open(image, vmdb);
    hook_opened = result == 0;
  }
  if (result == 0 && reach.open_drivers && hooks.io_drivers_open) {
    result = hooks.io_drivers_open(image, vmdb);
    drivers_opened = result == 0;
  }
  if (result == 0 && hooks.build_retain_layout) result = hooks.build_retain_layout(image, vmdb);
  if (result == 0 && reach.bind_blocks && hooks.after_build) result = hooks.after_build(image, vmdb);
  if (result == 0) result = CheckCapacityPointers(image, &t[kTablePointers]);
  if (result == 0) result = LoadPointerTable(image, vmdb);
  // The symbol entries of variables reached through the pointer table can
  // only name their storage now that the table is loaded.
  if (result == 0) RefreshPointerSymbols(vmdb);
  if (result == 0) {
    t[kTableSignalRecorder].used = t[kTableSignalRecorder].keep_from = t[kTableSignalRecorder].capacity;
    result = LoadProgramLists(image, vmdb);
  }
  if (result == 0) {
    t[kTableCallStack].used = t[kTableCallStack].keep_from = 0;
    const uint8_t* modbus = CodeModbusMasterConfig(image);
    // The size runs from the start of the configuration to the end of the image: in an image of
    // 1000 bytes, a configuration at offset 900 gives 100. Without one, the builder is still
    // called, with null and 0.
    const uint32_t modbus_size = modbus != nullptr ? static_cast<uint32_t>(image.data + image.size - modbus) : 0;
    result = Network().BuildModbusConfig(vmdb, modbus, modbus_size);
    if (result == 0) result = Network().ResolveModbusVariables(vmdb);
  }
  if (result == 0) {
    t[kTableEventSubscriptions].used = 0;
    result = Network().BuildBindingRecords(image, vmdb);
    if (result == 0) result = Network().ResolveBoundVariables(vmdb);
  }
  if (result != 0) {
    // Closed in the reverse of the opening order, drivers before the library hook.
    if (drivers_opened && hooks.io_drivers_close) hooks.io_drivers_close(vmdb);
    if (hook_opened && hooks.library_hook_close) hooks.library_hook_close(vmdb);
  }
  return result;
}

}  // namespace

uint16_t BuildVmdb(const CodeImage& image, Vmdb* vmdb, bool open_library_hook, bool open_drivers) {
  return Build(image, vmdb, BuildReach{true, open_library_hook, open_drivers});
}

uint16_t CheckImageBuilds(const CodeImage& image) {
  VmdbTable directory[kVmdbTableCount]{};
  // Sizing works on a local directory because the block cannot be allocated until its total size
  // is known. Its own refusal code is passed on unchanged.
  if (const uint16_t sized = SizeVmdbDirectory(image, directory); sized != 0) return sized;
  Vmdb* scratch = AllocateVmdb(ComputeVmdbSize(directory));
  if (scratch == nullptr) return kBuildBadImage;
  // The sized directory must be in the block before addresses are assigned and before the build
  // reads capacities from it.
  std::memcpy(scratch->tables, directory, sizeof directory);
  uint16_t result = AssignVmdbAddresses(scratch, VmdbSize(scratch)) ? 0 : kBuildBadImage;
  if (result == 0) result = Build(image, scratch, BuildReach{false, false, false});
  // Runs after a failed build too: a growable heap lives outside the block, so freeing the block
  // alone would leave it behind. It must come first, as the heap is found through the block.
  ReleaseAppHeap(scratch);
  FreeVmdb(scratch);
  return result;
}

}  // namespace velmora
