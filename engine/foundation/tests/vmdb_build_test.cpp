/*
 * Builds VMDBs from synthetic code images and checks what the build stores, refuses and undoes.
 * Image() gives the small valid image that a test alters in one respect, and Application() one
 * that exercises the value tables, programs, pointers, symbols, raw area and heap together. Built
 * runs sizing, allocation and build in its constructor, so a test then reads the sizing and result
 * codes and inspects the block. A few tests go on to call a single load step again on a finished
 * or hand-sized block, to reach cases the whole build does not produce. The build hooks are shared
 * state and have to be put back after use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "built_vmdb.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/sample_images.h"
#include "codeimage/symbol_section_writer.h"
#include "concat.h"
#include "foundation/byte_order.h"
#include "foundation/handle_heap.h"
#include "foundation/string_value.h"
#include "foundation/symbol_table.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_build_hooks.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::ValueTable;

// An image sized, allocated and built the way a cold start does it.
class Built : public BuiltVmdb {
 public:
  explicit Built(const CodeImageBuilder& builder) : BuiltVmdb(builder.Build()) {}
  // Copies element `index` out of a table. T has to have the table's element width, because
  // sizeof(T) is also the stride: index 3 of the 16-bit table is read at byte 6.
  template <class T>
  T At(int table, uint32_t index) {
    T v;
    std::memcpy(&v, VmdbTableData(vmdb, table) + index * sizeof(T), sizeof v);
    return v;
  }
  std::string Text(uint16_t index) {
    const char* chars = StringChars(vmdb, index);
    return chars ? std::string(chars, StringLength(vmdb, index)) : "<none>";
  }
};

// Every startable image has a symbol section.
CodeImageBuilder Image() {
  CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  // The highest used TIME index must stay below the highest allocated one.
  b.SetSizing(ValueTable::kTime, 1, 0, 0);
  return b;
}

// The full-featured image. Sizing calls take the highest allocated index, the highest used index
// and the last index to keep, while the built tables count index 0 as well: 9, 8, 4 for the 8-bit
// table becomes used 9 and keep_from 5.
CodeImageBuilder Application() {
  CodeImageBuilder b;
  tools::SymbolSectionWriter symbols;
  auto symbol = [](uint16_t type_code, uint16_t index, const char* name) {
    tools::SymbolDesc symbol;
    symbol.type_code = type_code;
    symbol.index = index;
    symbol.name = name;
    return symbol;
  };
  // Type code 0x80 | 2 is a DINT reached through the pointer table, so index 1 is a pointer entry
  // and not a variable. That entry is the first AddPointer below, DINT 10, which makes "Via" an
  // alias of "Counter".
  symbols.Add(symbol(2, 10, "Counter")).Add(symbol(0x80 | 2, 1, "Via"));
  b.SetSymbolSection(symbols.SetCapacity(8).Bytes());
  b.SetName("Mixer").SetPeriodUs(5000).SetCodeStamp(0x1234).SetChangeKeys(7, 8).SetCompatibilityStamp(0x55);
  b.SetDescriptorWord16(0xAA).SetDescriptorWord34(0xBB);
  b.SetSizing(ValueTable::k8Bit, 9, 8, 4).SetSizing(ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(ValueTable::k32Bit, 10, 10, 2).SetSizing(ValueTable::k64Bit, 3, 2, 0);
  b.SetSizing(ValueTable::kTime, 5, 4, 0).SetSizing(ValueTable::kString, 3, 3, 0);
  b.AddInitial8(1, 1).AddInitial8(8, 0x7F).AddInitial8(9, 0x55);  // 9 is beyond the used range
  b.AddInitial16(3, 0xBEEF).AddInitial32(10, 0xDEADBEEF).AddInitial64(2, 0x0102030405060708ull);
  b.AddInitialTime(4, 86399999);
  // Maximum lengths of STRING 1, 2 and 3. The twelve characters given to STRING 1 below exceed its
  // maximum of 5, which provides the cut that the test expects.
  b.AddStringSize(5).AddStringSize(10).AddStringSize(1);
  b.AddInitialString(1, "Hello, world").AddInitialString(2, "odd").AddInitialString(3, "");
  b.SetCallDepth(4);
  // The second argument is the program's kind. Programs 1 and 3 have kind 0 and get a save area;
  // program 2 has kind 1 and gets none.
  b.AddProgram({1, 2, 3, 4}, 0, 0x99);
  b.AddProgram({5, 6, 7, 8}, 1);
  b.AddProgram({9, 10, 11, 12}, 0);
  b.AddProgramList("@@B", {1, 3});
  b.SetPointerSizing(4, 3);
  // One pointer each to a DINT, a STRING and a LINT, since the three resolve through different
  // tables.
  b.AddPointer(2, 10).AddPointer(5, 2).AddPointer(12, 2);
  // The second raw initialiser covers bytes 61 to 63 and so ends exactly on the last byte of the
  // 64-byte area.
  b.SetExtensionLevel(25).SetRawArea(64, 32).AddRawInitial(16, {1, 2, 3}).AddRawInitial(61, {9, 9, 9});
  b.SetHeapSize(1000);
  return b;
}

// Walks through one complete build and compares each kind of record with the values set in
// Application().
TEST(VmdbBuild, FillsTablesAndRecordsFromTheImage) {
  Built b(Application());
  ASSERT_EQ(b.sizing, 0);
  ASSERT_EQ(b.result, 0);
  Vmdb* v = b.vmdb;

  const VmdbStatus* s = GetVmdbStatus(v);
  EXPECT_STREQ(s->app_name, "Mixer");
  EXPECT_EQ(s->timing.period_us, 5000u);
  EXPECT_EQ(s->code_stamp, 0x1234u);
  EXPECT_EQ(s->compat_stamp, 0x55u);
  EXPECT_EQ(s->descriptor_word16, 0xAAu);
  EXPECT_EQ(s->descriptor_word34, 0xBBu);
  // The image carries its CRC in its last four bytes, and the status record repeats it.
  EXPECT_EQ(s->image_crc, LoadU32(b.image().data + b.image().size - 4));
  EXPECT_EQ(s->flags, kStatusBuildMark8000 | kStatusBuildMark400 | kStatusRunning | kStatusRawArea);
  EXPECT_EQ(s->call_depth, 4);
  EXPECT_EQ(s->csv_separator, ';');
  EXPECT_EQ(s->csv_decimal_point, '.');

  const VmdbAppInfo* info = GetVmdbAppInfo(v);
  EXPECT_EQ(info->marker, kAppInfoMarker);
  EXPECT_EQ(info->code_attached, 1u);
  // The block points at the image bytes in place, so the image has to stay alive as long as code
  // is reached through this VMDB.
  EXPECT_EQ(VmdbCodeBase(v), b.image().data);
  EXPECT_EQ(info->change_key, 7u);
  EXPECT_EQ(info->change_key2, 8u);
  EXPECT_EQ(info->raw_area_used, 32u);

  // Initial values, the one beyond the used range ignored, the long string cut.
  EXPECT_EQ(b.At<uint8_t>(kTable8Bit, 1), 1);
  EXPECT_EQ(b.At<uint8_t>(kTable8Bit, 8), 0x7F);
  EXPECT_EQ(b.At<uint8_t>(kTable8Bit, 9), 0);
  EXPECT_EQ(b.At<uint16_t>(kTable16Bit, 3), 0xBEEF);
  EXPECT_EQ(b.At<uint32_t>(kTable32Bit, 10), 0xDEADBEEFu);
  EXPECT_EQ(b.At<uint64_t>(kTable64Bit, 2), 0x0102030405060708ull);
  EXPECT_EQ(b.At<uint32_t>(kTableTime, 4), 86399999u);
  EXPECT_EQ(b.Text(1), "Hello");
  EXPECT_EQ(b.Text(2), "odd");
  EXPECT_EQ(b.Text(3), "");
  EXPECT_EQ(StringMaxLength(v, 2), 10);
  // Highest used index 8 plus index 0 makes 9; last kept index 4 makes 5 the first index to
  // initialise again.
  EXPECT_EQ(v->tables[kTable8Bit].used, 9);
  EXPECT_EQ(v->tables[kTable8Bit].keep_from, 5);

  // Programs with their save areas: depth + 1 entries each, behind the active stack.
  const auto* programs = VmdbTableAs<ProgramEntry>(v, kTablePrograms);
  ASSERT_EQ(v->tables[kTablePrograms].used, 3);
  EXPECT_EQ(CodeAt(v, programs[1].code, 4)[0], 1);
  EXPECT_EQ(programs[1].word2, 0x99u);
  EXPECT_EQ(programs[1].save_area, 5);
  EXPECT_EQ(programs[2].kind, 1);
  EXPECT_EQ(programs[2].save_area, 0);
  EXPECT_EQ(programs[3].save_area, 10);
  // Call depth 4 needs 5 entries per area. The active stack takes entries 0 to 4, program 1 takes
  // 5 to 9 and program 3 takes 10 to 14, which makes 15.
  EXPECT_EQ(v->tables[kTableCallStack].capacity, 15);

  // Pointer table: engine addresses of the named variables.
  const auto* pointers = VmdbTableAs<EngineAddr>(v, kTablePointers);
  EXPECT_EQ(FromEngine(v, pointers[1], 4), VarAddress(v, 2, 10));
  // A STRING pointer leads to the StringValue itself, not to its slot in the STRING pointer table.
  EXPECT_EQ(FromEngine(v, pointers[2], 3), static_cast<void*>(StringValueAt(v, 2)));
  EXPECT_EQ(FromEngine(v, pointers[3], 8), VarAddress(v, 12, 2));
  EXPECT_EQ(v->tables[kTablePointers].used, 4);

  // Symbols, the one reached through the pointer table included.
  const SymbolEntry* counter = FindSymbolByName(v, "Counter");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(SymbolVariableData(v, counter, 4), VarAddress(v, 2, 10));
  const SymbolEntry* via = FindSymbolByName(v, "Via");
  ASSERT_NE(via, nullptr);
  // Same address as "Counter": the lookup has followed pointer entry 1 to DINT 10.
  EXPECT_EQ(SymbolVariableData(v, via, 4), VarAddress(v, 2, 10));

  const auto* lists = VmdbTableAs<ProgramListEntry>(v, kTableProgramLists);
  EXPECT_EQ(v->tables[kTableProgramLists].used, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(CodeAt(v, lists[0].name, 4)), "@@B");
  // The indexes are consecutive 16-bit words, so byte offset 2 holds the second program of the
  // list {1, 3}.
  EXPECT_EQ(LoadU16(CodeAt(v, lists[0].indexes, 6) + 2), 3);

  const uint8_t* raw = VmdbTableData(v, kTableRawArea);
  EXPECT_EQ(raw[16], 1);
  EXPECT_EQ(raw[18], 3);
  EXPECT_EQ(raw[63], 9);

  HandleHeap* heap = AppHeap(v);
  ASSERT_NE(heap, nullptr);
  const uint32_t handle = HandleHeapAlloc(heap, 100);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(v->tables[kTableHandles].used, 128);
  EXPECT_EQ(v->tables[kTableSignalRecorder].used, 1);
}

// Runs the limit of each value table. Most tables accept a used index equal to the allocated one,
// but TIME needs it strictly below, hence the extra cases at the boundary.
TEST(VmdbBuild, CapacityChecks) {
  struct Case {
    const char* name;
    ValueTable table;
    uint16_t allocated, used;
    uint16_t expected;
  } cases[] = {
      {"32-bit used = allocated passes", ValueTable::k32Bit, 4, 4, 0},
      {"TIME used = allocated fails", ValueTable::kTime, 4, 4, kBuildTimeCapacity},
      {"TIME below allocated passes", ValueTable::kTime, 4, 3, 0},
      {"8-bit beyond", ValueTable::k8Bit, 4, 5, kBuild8BitCapacity},
      {"16-bit beyond", ValueTable::k16Bit, 4, 5, kBuild16BitCapacity},
      {"32-bit beyond", ValueTable::k32Bit, 4, 5, kBuild32BitCapacity},
      {"64-bit beyond", ValueTable::k64Bit, 4, 5, kBuild64BitCapacity},
  };
  for (const Case& c : cases) {
    // A fresh image per case keeps the one altered table the only possible reason for a failure.
    CodeImageBuilder builder = Image();
    builder.SetSizing(c.table, c.allocated, c.used, 0);
    Built b(builder);
    // Sizing accepts these images; the mismatch is found later, by the build itself.
    ASSERT_EQ(b.sizing, 0) << c.name;
    EXPECT_EQ(b.result, c.expected) << c.name;
  }
  CodeImageBuilder builder = Image();
  // Three pointers used with room for two.
  builder.SetPointerSizing(2, 3);
  EXPECT_EQ(Built(builder).result, kBuildPointerCapacity);
}

TEST(VmdbBuild, RefusesPointersItCannotResolve) {
  CodeImageBuilder usint = Image();
  usint.SetPointerSizing(2, 1).AddPointer(14, 1);
  EXPECT_EQ(Built(usint).result, kBuildBadImage) << "USINT is not an accepted pointer type";

  CodeImageBuilder beyond = Image();
  // The type is acceptable here and the index is not: the 32-bit table ends at index 3 and the
  // pointer names 200.
  beyond.SetSizing(ValueTable::k32Bit, 3, 3, 0).SetPointerSizing(2, 1).AddPointer(2, 200);
  EXPECT_EQ(Built(beyond).result, kBuildBadImage) << "a variable beyond its table";
}

// Drives the steps by hand, because sizing an image normally yields a string area that fits its
// strings. The directory is shrunk between sizing and allocation to create the shortage.
TEST(VmdbBuild, StringAreaTooSmallFailsAtTheFirstStringThatDoesNotFit) {
  CodeImageBuilder builder = Image();
  builder.SetSizing(ValueTable::kString, 3, 3, 0).AddStringSize(10).AddStringSize(10).AddStringSize(10);
  const std::vector<uint8_t> bytes = builder.Build();
  // CodeImage holds a pointer into `bytes`, so the vector has to outlive it and stay unchanged.
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
  VmdbTable dir[kVmdbTableCount];
  ASSERT_EQ(SizeVmdbDirectory(image, dir), 0);
  dir[kTableStringArea].byte_size = 20;  // room for one string of 13 bytes, not two
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(dir));
  // The directory has to be in the block before addresses are assigned, since the addresses are
  // worked out from the sizes stored there.
  std::memcpy(vmdb->tables, dir, sizeof dir);
  AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
  ASSERT_EQ(CheckCapacityString(image, &vmdb->tables[kTableStringPointers]), 0);
  // STRING 1 takes bytes 0 to 12. STRING 2 would need bytes 13 to 25, past the 20 available, so
  // loading stops there: the first string stays usable and slot 2 keeps its zero address.
  EXPECT_EQ(LoadStringTable(image, vmdb), kBuildStringCapacity);
  EXPECT_EQ(StringMaxLength(vmdb, 1), 10);
  EXPECT_EQ(VmdbTableAs<EngineAddr>(vmdb, kTableStringPointers)[2], 0u);
  FreeVmdb(vmdb);
}

// Checks the pass that leaves retained values alone: indexes below keep_from survive and the ones
// from there up to the used range are written from the image.
TEST(VmdbBuild, KeepPassInitialisesOnlyTheNewIndexes) {
  CodeImageBuilder builder = Image();
  builder.SetSizing(ValueTable::k32Bit, 9, 8, 4);
  for (uint16_t i = 1; i <= 8; ++i) builder.AddInitial32(i, 100 + i);
  Built b(builder);
  ASSERT_EQ(b.result, 0);
  auto* values = VmdbTableAs<uint32_t>(b.vmdb, kTable32Bit);
  // Overwrites what the build has just written. Without this a kept value and a freshly loaded one
  // would both read 100 + i.
  for (uint16_t i = 1; i <= 8; ++i) values[i] = 7;
  // keep-from 5, used 9: indices 5 to 8 get their initial values again.
  ASSERT_EQ(b.vmdb->tables[kTable32Bit].keep_from, 5);
  ASSERT_EQ(LoadInitial32Bit(b.image(), b.vmdb, false), 0);
  for (uint16_t i = 1; i <= 4; ++i) EXPECT_EQ(values[i], 7u) << i;
  for (uint16_t i = 5; i <= 8; ++i) EXPECT_EQ(values[i], 100u + i) << i;
}

// A program whose save area does not fit is still loaded, with save_area 0 instead of an error.
TEST(VmdbBuild, SaveAreasOnlyWhereTheyFit) {
  CodeImageBuilder builder = Image();
  builder.SetCallDepth(4).AddProgram({1, 0, 0, 0}, 0);
  builder.AddProgram({1, 0, 0, 0}, 0);
  Built b(builder);
  ASSERT_EQ(b.result, 0);
  // Entries 0 to 4 are the active stack and 5 to 9 belong to program 1. Program 2 would need 10 to
  // 14, beyond 12.
  b.vmdb->tables[kTableCallStack].capacity = 12;  // room for the active stack and one area
  ASSERT_EQ(LoadProgramTable(b.image(), b.vmdb), 0);
  const auto* programs = VmdbTableAs<ProgramEntry>(b.vmdb, kTablePrograms);
  EXPECT_EQ(programs[1].save_area, 5);
  EXPECT_EQ(programs[2].save_area, 0);
}

TEST(VmdbBuild, ProgramDescriptorsBeyondTheTableFail) {
  CodeImageBuilder builder = Image();
  for (int i = 0; i < 3; ++i) builder.AddProgram({1, 0, 0, 0});
  // Three descriptors remain in the image while the table is now sized for program index 1, so the
  // second one already has no place.
  builder.SetHighestProgramIndex(1);
  EXPECT_EQ(Built(builder).result, kBuildBadImage);
}

TEST(VmdbBuild, ProgramListLimit) {
  CodeImageBuilder eight = Image();
  for (int i = 0; i < 8; ++i) eight.AddProgramList(testing_support::Concat("L", std::to_string(i)), {});
  EXPECT_EQ(Built(eight).result, 0);
  // Copying the accepted builder makes the ninth list the only difference between the two images.
  CodeImageBuilder nine = eight;
  nine.AddProgramList("L8", {});
  EXPECT_EQ(Built(nine).result, kBuildTooManyLists);
}

// Covers the growable heap, which lives outside the block, and the fixed heap, which is stored
// behind the VmdbAppInfo record and therefore travels with a saved VMDB.
TEST(VmdbBuild, ApplicationHeapKinds) {
  CodeImageBuilder growable = Image();
  // A heap size of -1 asks for the growable kind; a positive number is a fixed size in bytes.
  growable.SetExtensionLevel(25).SetHeapSize(-1);
  Built cold(growable);
  ASSERT_EQ(cold.result, 0);
  EXPECT_EQ(GetVmdbAppInfo(cold.vmdb)->heap, kGrowableHeapToken);
  EXPECT_NE(AppHeap(cold.vmdb), nullptr);
  EXPECT_EQ(CreateAppHeap(cold.image(), cold.vmdb, true), kBuildHeapAttach) << "a growable heap is not saved";

  CodeImageBuilder fixed = Image();
  fixed.SetExtensionLevel(25).SetHeapSize(4000);
  Built b(fixed);
  ASSERT_EQ(b.result, 0);
  // 112 bytes of record plus 4000 bytes of heap.
  EXPECT_EQ(b.vmdb->tables[kTableAppInfo].byte_size, 4112u);
  HandleHeap* heap = AppHeap(b.vmdb);
  const uint32_t handle = HandleHeapAlloc(heap, 16);
  // Five bytes, so that the terminator is stored too and the later string comparison is bounded.
  std::memcpy(HandleHeapLock(heap, handle), "kept", 5);
  HandleHeapUnlock(heap, handle);

  // Reloaded elsewhere, the heap attaches and keeps its data.
  const uint32_t size = VmdbSize(b.vmdb);
  Vmdb* copy = AllocateVmdb(size);
  std::memcpy(copy, b.vmdb, size);
  // Works the table addresses out again for the new block and checks that the directory fits its
  // size.
  ASSERT_TRUE(AssignVmdbAddresses(copy, size));
  ASSERT_EQ(CreateAppHeap(b.image(), copy, true), 0);
  // The handle came from the original heap and still finds its data in the copy, so it does not
  // depend on where the block lies.
  EXPECT_STREQ(static_cast<const char*>(HandleHeapLock(AppHeap(copy), handle)), "kept");
  // A damaged saved heap is refused.
  uint8_t* block = reinterpret_cast<uint8_t*>(GetVmdbAppInfo(copy)) + sizeof(VmdbAppInfo);
  block[0] ^= 0xFF;
  EXPECT_EQ(CreateAppHeap(b.image(), copy, true), kBuildHeapAttach);
  FreeVmdb(copy);
}

// Records hook calls in order. The list is static so that the lambdas below can reach it without
// capturing anything.
struct HookLog {
  static inline std::vector<std::string> calls;
};

TEST(VmdbBuild, LateFailureClosesDriversAndLibraryHook) {
  VmdbBuildHooks hooks;
  // The comma expression logs the call and then returns 0, the code for success.
  hooks.library_hook_open = [](const CodeImage&, Vmdb*) -> uint16_t { return HookLog::calls.push_back("hook open"), 0; };
  hooks.library_hook_close = [](Vmdb*) { HookLog::calls.push_back("hook close"); };
  hooks.io_drivers_open = [](const CodeImage&, Vmdb*) -> uint16_t { return HookLog::calls.push_back("drivers open"), 0; };
  hooks.io_drivers_close = [](Vmdb*) { HookLog::calls.push_back("drivers close"); };
  InstallBuildHooks(hooks);
  HookLog::calls.clear();

  CodeImageBuilder builder = Image();
  builder.SetPointerSizing(2, 3);  // fails at the pointer check, after the drivers opened
  EXPECT_EQ(Built(builder).result, kBuildPointerCapacity);
  // Closing runs in the reverse order of opening: drivers first, then the library hook.
  EXPECT_EQ(HookLog::calls, (std::vector<std::string>{"hook open", "drivers open", "drivers close", "hook close"}));

  HookLog::calls.clear();
  EXPECT_EQ(Built(Image()).result, 0);
  // The temporary is already destroyed here and no close was logged, so the close hooks belong to
  // the failure path of the build and not to freeing the block.
  EXPECT_EQ(HookLog::calls, (std::vector<std::string>{"hook open", "drivers open"}));
  // Installed hooks outlive the test; putting back the defaults keeps later builds from calling
  // these lambdas.
  InstallBuildHooks(VmdbBuildHooks{});
}

TEST(VmdbBuild, DemoSampleBuilds) {
  Built b(tools::DemoApplication());
  ASSERT_EQ(b.sizing, 0);
  EXPECT_EQ(b.result, 0);
  EXPECT_NE(FindSymbolByName(b.vmdb, "CounterRef"), nullptr);
}

// These images fail in the sizing step, before a block is allocated, each with its own code.
TEST(VmdbSizing, RefusesBadImagesAndOversizeTables) {
  VmdbTable dir[kVmdbTableCount];
  CodeImageBuilder builder = Image();
  builder.SetFormatWord(2);
  const std::vector<uint8_t> bad = builder.Build();
  EXPECT_EQ(SizeVmdbDirectory(CodeImage{bad.data(), static_cast<uint32_t>(bad.size())}, dir), kSizingBadImage);

  CodeImageBuilder wide = Image();
  wide.SetSizing(ValueTable::k8Bit, 0xFFFF, 0, 0);  // 65536 entries do not fit a descriptor
  const std::vector<uint8_t> bytes = wide.Build();
  EXPECT_EQ(SizeVmdbDirectory(CodeImage{bytes.data(), static_cast<uint32_t>(bytes.size())}, dir), kSizingTooLarge);
}

}  // namespace
}  // namespace velmora
