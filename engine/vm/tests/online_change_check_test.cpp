// New code against a running VMDB: the refusals in their order, what is
// posted, and what the adopt pass does to the running tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "concat.h"
#include "foundation/error_queue.h"
#include "foundation/string_value.h"
#include "foundation/vmdb_build_hooks.h"
#include "vm/block_registry.h"
#include "vm/engine_hooks.h"
#include "vm/online_change_check.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// What a case may change in the lists of the image (the builder only appends).
struct Shape {
  // Maximum lengths of strings 1 to 3. In the area a string takes its maximum plus 3 bytes, so 10
  // takes 13 and 4 takes 7.
  std::vector<uint8_t> string_sizes{10, 10, 4};
  // Code words of instances 1 to 4, compared one by one with those of the running application.
  std::vector<uint32_t> instance_words{0xA1, 0xA2, 0xA3, 0xA4};
  // Element 0 is the kind of program 1. A kind-2 program must keep its kind, while a kind-0
  // program may change it.
  std::vector<uint16_t> program_kinds{0, 2};
  std::vector<uint8_t> first_program = VmAssembler().Op("END").Bytes();
  std::string io_driver;  // non-empty: an I/O configuration with this driver
};

// The running application: every table has kept values, so that each
// refusal can be provoked by changing one thing.
CodeImageBuilder Running(const Shape& s = Shape{}) {
  // SetSizing takes capacity, last used index and last kept index. Setters can be called again by
  // a case to replace these values, but Add calls only append, which is why list contents come
  // from the Shape.
  CodeImageBuilder b;
  b.SetName("Plant").SetChangeKeys(0x1111, 0x2222).SetCompatibilityStamp(5);
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(ValueTable::k8Bit, 16, 8, 4).SetSizing(ValueTable::k16Bit, 16, 8, 4);
  b.SetSizing(ValueTable::k32Bit, 16, 8, 4).SetSizing(ValueTable::k64Bit, 16, 8, 4);
  b.SetSizing(ValueTable::kTime, 16, 8, 4).SetSizing(ValueTable::kString, 8, 3, 2);
  for (uint8_t size : s.string_sizes) b.AddStringSize(size);
  b.SetStringAreaMinimum(64).SetTimers(4);
  b.SetPointerSizing(4, 2).AddPointer(2, 3).AddPointer(1, 3);
  // The class name has to match the block the fixture registers.
  b.AddCustomFunction("CF").AddFbClass(1, 0, "OC_BLOCK");
  for (uint32_t word : s.instance_words) b.AddFbInstance(1, word);
  b.SetFbInstanceIndexes(6, 4);
  b.SetCallDepth(3).SetExtensionLevel(25).SetRawArea(64, 32);
  b.AddProgram(s.first_program, s.program_kinds[0]);
  for (size_t i = 1; i < s.program_kinds.size(); ++i) b.AddProgram(VmAssembler().Op("END").Bytes(), s.program_kinds[i]);
  // Initial values for an index the adopt test watches: its checks would notice if adopting
  // applied them.
  b.AddInitial8(6, 0x66).AddInitial8(2, 0x22);
  b.AddInitialString(3, "new");
  return b;
}

// The I/O configuration is added while the image is built, not by a builder setter, so the Shape
// is needed here a second time.
std::vector<uint8_t> ImageBytes(const CodeImageBuilder& b, const Shape& s) {
  if (s.io_driver.empty()) return b.Build();
  tools::IoConfigWriter io;
  io.Driver(s.io_driver).Root(7).Group().SubGroup().Channel(2, 3);
  return io.BuildInto(b);
}

using Change = std::function<void(CodeImageBuilder&, Vmdb*)>;

// One difference between running and new code. `returned` is the result of the check and `posted`
// the code in the error queue; they can differ, as for another application, which returns 44 but
// posts 1.
struct RefusalCase {
  const char* name;
  Shape shape;
  Change change;
  uint16_t returned;
  uint16_t posted;  // 0: nothing
};

// Handle entries are 12 bytes long; a non-zero byte 8 in entry 5 marks a resource as open.
void SetHandleInUse(Vmdb* vmdb) { VmdbTableData(vmdb, kTableHandles)[12 * 5 + 8] = 1; }

int QuietBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }
const FbDllBlock kBlocks[] = {{"OC_BLOCK", QuietBlock}};

// Build hooks and registered blocks are global to the process, so the fixture swaps in the
// engine's hooks and one block for each test and undoes both afterwards.
class OnlineChangeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the install, or TearDown would put the engine hooks back instead of the
    // earlier ones.
    saved_hooks_ = BuildHooks();
    InstallEngineBuildHooks();
    // Drops blocks left by other tests, so that the one added next is the only one registered.
    ClearFbDllBlocks();
    ASSERT_TRUE(AddFbDllBlocks(kBlocks, 1));
  }
  void TearDown() override {
    ClearFbDllBlocks();
    InstallBuildHooks(saved_hooks_);
  }
  VmdbBuildHooks saved_hooks_;
};

// These helpers replace one list of the default Shape and leave the rest as in the running
// application, so a case differs in that one respect.
Shape WithStringSizes(std::vector<uint8_t> sizes) {
  Shape s;
  s.string_sizes = std::move(sizes);
  return s;
}
Shape WithInstanceWords(std::vector<uint32_t> words) {
  Shape s;
  s.instance_words = std::move(words);
  return s;
}
Shape WithProgramKinds(std::vector<uint16_t> kinds) {
  Shape s;
  s.program_kinds = std::move(kinds);
  return s;
}
Shape WithFirstProgram(const VmAssembler& program) {
  Shape s;
  s.first_program = program.Bytes();
  return s;
}
Shape WithDriver(std::string name) {
  Shape s;
  s.io_driver = std::move(name);
  return s;
}

// For cases where the Shape alone makes the difference, or where nothing differs at all.
void Same(CodeImageBuilder&, Vmdb*) {}

// Capacities must match exactly, so growing from 16 to 17 is refused just like shrinking to 15.
// Kept ranges may grow but not shrink. Capacity codes run from 53 for 8-bit to 58 for STRING, and
// a shrinking kept range adds 100 to the code of its table. A bad signature or a program that
// fails its check returns 43 and posts nothing.
TEST_F(OnlineChangeCheckTest, RefusesTheFirstIncompatibilityInOrder) {
  // Where a case breaks two things, the earlier refusal must win.
  const RefusalCase cases[] = {
      {"identical code", {}, Same, 0, 0},
      {"signature", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSignatureText("J8XXX"); }, 43, 0},
      {"no application record", {},
       [](CodeImageBuilder& b, Vmdb* v) {
         GetVmdbAppInfo(v)->marker = 0;
         // A different name alone gives 44; the missing record must be noticed first and give 29.
         b.SetName("Other");
       },
       29, 29},
      {"compatibility stamp", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetCompatibilityStamp(6).SetName("Other"); },
       76, 76},
      {"another application", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetName("Other").SetChangeKeys(0, 0); }, 44, 1},
      {"change key zero", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetChangeKeys(0, 0x2222); }, 26, 26},
      {"change key differs", {},
       [](CodeImageBuilder& b, Vmdb* v) {
         b.SetChangeKeys(0x1112, 0x2222);
         // Held alone would give 72, so 26 shows that the first change key is compared before the
         // run state.
         GetVmdbStatus(v)->flags |= kStatusHeld;
       },
       26, 26},
      {"held at a breakpoint", {},
       [](CodeImageBuilder& b, Vmdb* v) {
         GetVmdbStatus(v)->flags |= kStatusHeld;
         // The second key alone would give 27, so 72 shows that the run state is looked at before
         // that key.
         b.SetChangeKeys(0x1111, 0x9999);
       },
       72, 72},
      {"breakpoint set", {}, [](CodeImageBuilder&, Vmdb* v) { GetVmdbStatus(v)->flags |= kStatusBreakpoints; }, 72,
       72},
      {"inside a call", {},
       [](CodeImageBuilder&, Vmdb* v) { VmdbTableAs<ProgramEntry>(v, kTablePrograms)[1].resume = 4; }, 73, 73},
      {"second change key", {},
       [](CodeImageBuilder& b, Vmdb*) { b.SetChangeKeys(0x1111, 0x2223).SetSizing(ValueTable::k8Bit, 17, 8, 4); },
       27, 27},
      {"8-bit kept grows", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k8Bit, 16, 9, 5); }, 0, 0},
      {"8-bit capacity", {},
       [](CodeImageBuilder& b, Vmdb*) {
         // Both tables are wrong; 53 rather than 54 shows that the 8-bit table is compared first.
         b.SetSizing(ValueTable::k8Bit, 17, 8, 4).SetSizing(ValueTable::k16Bit, 15, 8, 4);
       },
       53, 53},
      {"8-bit used beyond the table", {},
       [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k8Bit, 16, 17, 4); }, 53, 53},
      {"8-bit kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k8Bit, 16, 8, 3); }, 153,
       153},
      {"16-bit capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k16Bit, 15, 8, 4); }, 54, 54},
      {"16-bit kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k16Bit, 16, 8, 2); }, 154,
       154},
      {"32-bit capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k32Bit, 20, 8, 4); }, 55, 55},
      {"32-bit kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k32Bit, 16, 8, 0); }, 155,
       155},
      {"64-bit capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k64Bit, 15, 8, 4); }, 56, 56},
      {"64-bit kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::k64Bit, 16, 8, 1); }, 156,
       156},
      {"TIME capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kTime, 17, 8, 4); }, 57, 57},
      {"TIME kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kTime, 16, 8, 3); }, 157,
       157},
      {"STRING capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kString, 9, 3, 2); }, 58, 58},
      {"STRING kept shrinks", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kString, 8, 3, 1); }, 158,
       158},
      {"STRING area minimum", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetStringAreaMinimum(1000); }, 62, 62},
      {"kept and new strings overflow the area", WithStringSizes({10, 10, 4, 200}),
       [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kString, 8, 4, 2); }, 62, 62},
      {"kept STRING length 10 to 12", WithStringSizes({12, 10, 4}), Same, 63, 63},
      {"STRING added at the end", WithStringSizes({10, 10, 4, 5}),
       [](CodeImageBuilder& b, Vmdb*) { b.SetSizing(ValueTable::kString, 8, 4, 3); }, 0, 0},
      {"instance count", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetFbInstanceIndexes(7, 4); }, 59, 59},
      {"instances no longer used", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetFbInstanceIndexes(6, 2); }, 159, 159},
      {"instance data", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetFbInstanceDataSize(1u << 20); }, 64, 64},
      {"fourth instance's code word", WithInstanceWords({0xA1, 0xA2, 0xA3, 0xB4}), Same, 65, 65},
      {"custom functions", {}, [](CodeImageBuilder& b, Vmdb*) { b.AddCustomFunction("CF2"); }, 60, 60},
      {"kind-0 program changes its kind", WithProgramKinds({3, 2}), Same, 0, 0},
      {"kind-2 program changes its kind", WithProgramKinds({0, 0}), Same, 66, 66},
      {"more programs than the table holds", WithProgramKinds({0, 2, 0}),
       [](CodeImageBuilder& b, Vmdb*) { b.SetHighestProgramIndex(2); }, 67, 67},
      {"pointer capacity", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetPointerSizing(5, 2); }, 61, 61},
      {"pointers no longer used", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetPointerSizing(4, 1); }, 161, 161},
      {"program names a variable past its table", WithFirstProgram(VmAssembler().Op("ADD.DINT", {40, 1, 2}).Op("END")),
       [](CodeImageBuilder& b, Vmdb* v) { SetHandleInUse(v), (void)b; }, 43, 0},
      {"run-time resource open", {}, [](CodeImageBuilder& b, Vmdb* v) { SetHandleInUse(v), b.SetTimers(5); }, 23, 23},
      {"running timers", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetTimers(5).SetRawArea(65, 32); }, 25, 25},
      {"raw area", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetRawArea(65, 32); }, 46, 46},
      {"drivers", WithDriver("Vada_Missing"), [](CodeImageBuilder& b, Vmdb*) { b.SetRetainSignature(0x5EED); }, 47,
       47},
      {"retain signature", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetRetainSignature(0x5EED); }, 28, 28},
      {"symbol capacity", {},
       [](CodeImageBuilder& b, Vmdb*) { b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(8).Bytes()); },
       48, 48},
      {"nine program lists", {},
       [](CodeImageBuilder& b, Vmdb*) {
         // Nine lists are refused with 49, ahead of the 37 that the deeper call stack would give.
         for (int i = 0; i < 9; ++i) b.AddProgramList(testing_support::Concat("L", std::to_string(i)), {1});
         b.SetCallDepth(4);
       },
       49, 49},
      {"call depth", {}, [](CodeImageBuilder& b, Vmdb*) { b.SetCallDepth(4); }, 37, 37},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a change may alter the running VMDB and a refusal leaves an
    // error in its queue.
    Vm running(Running());
    ASSERT_NE(running.vmdb, nullptr);
    CodeImageBuilder changed = Running(c.shape);
    // Runs after the VM is up, so it can disturb the running state as well as the new image.
    c.change(changed, running.vmdb);
    const std::vector<uint8_t> bytes = ImageBytes(changed, c.shape);
    // Only points into `bytes`, which has to outlive the check.
    const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
    EXPECT_EQ(CheckCodeCompatible(image, running.vmdb), c.returned);
    // Starts at 0 so that an empty queue compares equal to `posted` 0. One entry is popped, the
    // first refusal being the one that counts.
    uint16_t code = 0, argument = 0;
    uint32_t position = 0;
    EXPECT_EQ(PopEngineError(running.vmdb, &code, &argument, &position), c.posted != 0 ? 1 : 0);
    EXPECT_EQ(code, c.posted);
  }
}

// Uses changes the check accepts and that adopting would act on: a longer kept range and an added
// string. A write made too early would therefore show in the byte comparison.
TEST_F(OnlineChangeCheckTest, CheckPassChangesNothing) {
  Vm running(Running());
  ASSERT_NE(running.vmdb, nullptr);
  // Copies the whole VMDB, including its table directory, status and error queue, not just the
  // values.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(running.vmdb),
                                    reinterpret_cast<uint8_t*>(running.vmdb) + VmdbSize(running.vmdb));
  CodeImageBuilder changed = Running(WithStringSizes({10, 10, 4, 5}));
  changed.SetSizing(ValueTable::k8Bit, 16, 9, 6).SetSizing(ValueTable::kString, 8, 4, 3);
  const std::vector<uint8_t> bytes = changed.Build();
  // 99 is no expected result, so the later 0 proves that the code is written on success too.
  uint16_t code = 99;
  EXPECT_TRUE(CheckOnlineChange(CodeImage{bytes.data(), static_cast<uint32_t>(bytes.size())}, running.vmdb, false,
                                &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::memcmp(before.data(), running.vmdb, before.size()), 0);
}

// With the adopt flag set, the ranges of the tables move and newly kept values are cleared, while
// values beyond the kept range stay as they are.
TEST_F(OnlineChangeCheckTest, AdoptPassZeroesNewlyKeptValuesAndLaysOutAddedStrings) {
  Vm running(Running());
  ASSERT_NE(running.vmdb, nullptr);
  Vmdb* v = running.vmdb;
  uint8_t* var8 = VmdbTableData(v, kTable8Bit);
  // Gives each index its own value: index 4 holds 0x14 and index 6 holds 0x16, so a range off by
  // one is visible.
  for (int i = 1; i < 8; ++i) var8[i] = static_cast<uint8_t>(0x10 + i);
  // The first byte is the length. The hex escape ends at the k, which is no hex digit, so it stays
  // a single byte of value 4.
  StringAssignCounted(v, 1, reinterpret_cast<const uint8_t*>("\x04kept"));

  CodeImageBuilder changed = Running(WithStringSizes({10, 10, 4, 5}));
  // 8-bit: one more kept index; STRING: index 3 becomes kept, 4 is added.
  changed.SetSizing(ValueTable::k8Bit, 16, 9, 5).SetSizing(ValueTable::kString, 8, 4, 3);
  const std::vector<uint8_t> bytes = changed.Build();
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
  uint16_t code = 99;
  ASSERT_TRUE(CheckOnlineChange(image, v, true, &code));
  EXPECT_EQ(code, 0);

  // Both fields are one past the last index given to SetSizing: last kept 5 becomes 6, last used 9
  // becomes 10.
  EXPECT_EQ(v->tables[kTable8Bit].keep_from, 6);
  EXPECT_EQ(v->tables[kTable8Bit].used, 10);
  EXPECT_EQ(var8[4], 0x14) << "kept before: untouched";
  EXPECT_EQ(var8[5], 0) << "newly kept: zeroed";
  EXPECT_EQ(var8[6], 0x16) << "beyond the kept range: left for the keep pass";

  const VmdbTable& strings = v->tables[kTableStringPointers];
  // The same rule for strings: last kept 3 gives 4 and last used 4 gives 5.
  EXPECT_EQ(strings.keep_from, 4);
  EXPECT_EQ(strings.used, 5);
  const auto* slots = VmdbTableAs<EngineAddr>(v, kTableStringPointers);
  const auto* area = VmdbTableData(v, kTableStringArea);
  // Skips the two length bytes in front of the text. Reading through the slot also shows that
  // string 1 can still be reached after the change.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(EngineAs<uint8_t>(v, slots[1]) + 2), 4), "kept");
  // Strings 1 and 2 take 13 bytes each, 3 takes 7: the new string 4 follows.
  EXPECT_EQ(slots[3], ToEngine(v, area + 26));
  // 26 + 7 = 33 is the first free byte behind string 3. An ASSERT, because the checks below read
  // the area at that offset.
  ASSERT_EQ(slots[4], ToEngine(v, area + 33));
  // The added string is ready for use: maximum length 5 from the new image, current length 0 and a
  // terminator as its first character.
  EXPECT_EQ(area[33], 5);
  EXPECT_EQ(area[34], 0);
  EXPECT_EQ(area[35], 0);
}

}  // namespace
}  // namespace velmora::testing
