// The blocks of the library called by the threaded form (directly, on the
// tables placed for the layout) against the same calls on the switch
// interpreter (through their handlers): twin VMDBs built from one image and
// filled alike, and after every run the whole blocks must be equal. The
// parameter words spread over the value tables and past their ends, so that
// missing variables and locked outputs take part.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocks/block_families.h"
#include "blocks/builtin_blocks.h"
#include "foundation/vmdb_build_hooks.h"
#include "vm/block_registry.h"
#include "vm/engine_hooks.h"
#include "vm/operand_counts.h"
#include "vm/threaded_code.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// The families that touch nothing but the VMDB and the cycle stamp.
bool InVmdbOnlyFamily(const BlockDef* def) {
  for (BlockFamily family : {EdgeCounterBlocks(), TimerBlocks(), SignalBlocks(), PidBlock(), StackQueueBlocks(),
                             ArrayBlocks(), PlaybackCurveStepBlocks()}) {
    if (def >= family.data() && def < family.data() + family.size()) return true;
  }
  return false;
}

struct Called {
  std::string name;
  uint16_t operands;
};

std::vector<Called> CalledBlocks() {
  std::vector<Called> blocks;
  auto add = [&](const char* name) {
    const BlockDef* def = FindBlockDef(name);
    if (def != nullptr && def->execute != nullptr && InVmdbOnlyFamily(def)) {
      blocks.push_back({name, std::max<uint16_t>(BlockOperandCount(name), 1)});
    }
  };
  for (const char* name : kBuiltinBlockNames) add(name);
  for (const char* name : kLibraryTableBlockNames) add(name);
  return blocks;
}

// One instance of every block, each called once per run by program 1 with
// parameter words `first`, `first` + 7, ... modulo 40 (the tables hold 32).
CodeImageBuilder Image(const std::vector<Called>& blocks, uint16_t first) {
  CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit}) {
    b.SetSizing(t, 32, 31, 0);
  }
  b.SetSizing(ValueTable::kTime, 32, 31, 0).SetSizing(ValueTable::kString, 4, 4, 0);
  for (int i = 0; i < 4; ++i) b.AddStringSize(20);
  b.SetCallDepth(3).SetExtensionLevel(25);
  VmAssembler program;
  uint16_t next_code = 300;  // the code's class codes of the library-table blocks
  uint16_t instance = 1;
  for (const Called& c : blocks) {
    const BlockDef* def = FindBlockDef(c.name);
    const bool built_in = def->class_code != 0;
    const uint16_t code = built_in ? def->class_code : next_code++;
    b.AddFbClass(static_cast<int16_t>(code), 1, c.name).AddFbInstance(code, instance, built_in ? 1 : 0);
    std::vector<int64_t> words;
    for (uint16_t k = 0; k < c.operands; ++k) words.push_back((first + 7 * (k + instance)) % 40);
    program.Op("CALLFB", {instance++, words});
  }
  b.AddProgram(program.Op("END").Bytes());
  return b;
}

void Fill(Vm& vm, uint32_t seed, bool locked) {
  for (int table : {kTable8Bit, kTable16Bit, kTable32Bit, kTable64Bit, kTableTime}) {
    uint8_t* bytes = VmdbTableData(vm.vmdb, table);
    for (uint64_t i = 0; i < VmdbTableBytes(vm.vmdb, table); ++i) {
      seed = seed * 1103515245u + 12345u;
      // Mostly small values: BOOLs of both kinds, counts and indexes in range.
      bytes[i] = static_cast<uint8_t>(seed % 4 == 0 ? seed >> 16 : (seed >> 16) % 3);
    }
  }
  if (locked) {
    uint8_t* lock = VmdbTableData(vm.vmdb, kTableLockFlags);
    for (uint64_t i = 0; i < VmdbTableBytes(vm.vmdb, kTableLockFlags); i += 2) lock[i] = 0xFF;
  }
}

class ThreadedBuiltinBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hooks_ = BuildHooks();
    InstallEngineBuildHooks();
    InstallBuiltinBlocks();
  }
  void TearDown() override {
    InstallBlockLibrary(nullptr);
    InstallBuildHooks(saved_hooks_);
  }
  VmdbBuildHooks saved_hooks_;
};

TEST_F(ThreadedBuiltinBlocks, RunAsThroughTheirHandlers) {
  const std::vector<Called> blocks = CalledBlocks();
  ASSERT_GT(blocks.size(), 40u);
  for (uint16_t first : {uint16_t{1}, uint16_t{5}}) {
    for (bool locked : {false, true}) {
      const CodeImageBuilder image = Image(blocks, first);
      Vm threaded(image), reference(image);
      ASSERT_NE(threaded.vmdb, nullptr);
      ASSERT_NE(reference.vmdb, nullptr);
      ASSERT_TRUE(threaded.check.ok());
      const ThreadedCode* form = ThreadedCodeFor(threaded.vmdb);
      ASSERT_NE(form, nullptr);
      ASSERT_EQ(form->block_calls.size(), blocks.size());
      for (const ThreadedBlockCall& call : form->block_calls) {
        EXPECT_NE(call.direct.execute, nullptr) << "instance " << call.instance << " is run directly";
      }
      for (Vm* vm : {&threaded, &reference}) Fill(*vm, first * 31u, locked);
      for (int run = 0; run < 12; ++run) {
        for (Vm* vm : {&threaded, &reference}) {
          vm->status->cycle_stamp = 1000u + 40u * static_cast<uint32_t>(run * run);
          vm->status->run_seconds = static_cast<uint32_t>(run);
        }
        const uint8_t t = threaded.Run();
        const uint8_t r = RunProgramReference(reference.vmdb, reference.status,
                                              CodeAt(reference.vmdb, reference.Program(1).code, 2), 0, 1);
        ASSERT_EQ(t, r);
        const auto* a = reinterpret_cast<const uint8_t*>(threaded.vmdb);
        const auto* b = reinterpret_cast<const uint8_t*>(reference.vmdb);
        const uint32_t size = VmdbSize(threaded.vmdb);
        ASSERT_EQ(std::memcmp(a, b, size), 0)
            << "run " << run << ", words from " << first << (locked ? ", locked" : "") << ": byte "
            << std::mismatch(a, a + size, b).first - a;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::testing
