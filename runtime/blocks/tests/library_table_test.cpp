// The library's answers to the registry: every built-in answers its row of
// the built-in table, the blocks not yet built answer only that, and the
// time base every block shares.
#include <set>
#include <string>

#include "block_test_support.h"
#include "blocks/block_families.h"
#include "blocks/builtin_block_table.h"
#include "vm/block_registry.h"

namespace velmora {
namespace {

using testing::HandlerOf;

int Ask(BlockHandler h, uint16_t command) { return h(command, nullptr, nullptr, nullptr, nullptr); }

TEST(BlockLibraryTable, EveryBuiltinAnswersItsRow) {
  std::set<int> codes;
  for (const char* name : kBuiltinBlockNames) {
    SCOPED_TRACE(name);
    const BlockDef* row = FindBuiltinBlockRow(name);
    ASSERT_NE(row, nullptr);
    const BlockHandler h = BuiltinBlockLibrary().BuiltinHandler(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Ask(h, kBlockClassCode), row->class_code);
    EXPECT_EQ(Ask(h, kBlockInstanceDataSize), static_cast<int>(row->instance_bytes));
    EXPECT_EQ(Ask(h, kBlockClassDataSize), 0);
    EXPECT_EQ(Ask(h, kBlockSupported), row->generic && BlockIsBuilt(name) ? 1 : 0);
    for (int command : {int{kBlockWantsEndOfCycle}, int{kBlockEndOfCycle}, 13, 0xFFFF}) {
      EXPECT_EQ(Ask(h, static_cast<uint16_t>(command)), 0) << command;
    }
    if (row->class_code != 0) {
      EXPECT_TRUE(codes.insert(row->class_code).second) << "class code used twice";
    }
    EXPECT_EQ(BuiltinBlockLibrary().LibraryTableHandler(name), nullptr) << "a built-in is not in the library table";
  }
  EXPECT_EQ(codes.size(), 58u);
  EXPECT_EQ(codes.count(49), 0u);
}

TEST(BlockLibraryTable, LibraryTableBlocksAnswerClassCodeZero) {
  for (const char* name : kLibraryTableBlockNames) {
    SCOPED_TRACE(name);
    const BlockHandler h = BuiltinBlockLibrary().LibraryTableHandler(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Ask(h, kBlockClassCode), 0);
    EXPECT_EQ(BuiltinBlockLibrary().BuiltinHandler(name), nullptr);
  }
  struct Built {
    const char* name;
    int instance_bytes;
    int supported;
  };
  for (const Built& b : {Built{"PID", 16, 1}, Built{"CTUR", 8, 0}, Built{"CTDR", 8, 0}, Built{"CTUDR", 8, 0}}) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(BlockIsBuilt(b.name));
    EXPECT_EQ(Ask(HandlerOf(b.name), kBlockInstanceDataSize), b.instance_bytes);
    EXPECT_EQ(Ask(HandlerOf(b.name), kBlockSupported), b.supported);
  }
  EXPECT_EQ(BuiltinBlockLibrary().BuiltinHandler("NOSUCH"), nullptr);
  EXPECT_EQ(BuiltinBlockLibrary().LibraryTableHandler(nullptr), nullptr);
}

// A family that names a block the registry does not list, lists one twice,
// or answers other than the built-in table would bind applications wrongly.
TEST(BlockLibraryTable, FamiliesAgreeWithTheRegistry) {
  std::set<std::string> seen;
  for (const BlockFamily& family : BlockFamilies()) {
    for (const BlockDef& def : family) {
      SCOPED_TRACE(def.name);
      EXPECT_TRUE(seen.insert(def.name).second) << "defined twice";
      EXPECT_EQ(FindBlockDef(def.name), &def);
      if (const BlockDef* row = FindBuiltinBlockRow(def.name)) {
        EXPECT_EQ(def.class_code, row->class_code);
        EXPECT_EQ(def.instance_bytes, row->instance_bytes);
        EXPECT_EQ(def.generic, row->generic);
      } else {
        EXPECT_NE(BuiltinBlockLibrary().LibraryTableHandler(def.name), nullptr) << "not a registry name";
        EXPECT_EQ(def.class_code, 0);
      }
    }
  }
}

// Until their family is built, blocks bind with their sizes and do nothing:
// neither their instance nor any variable changes, and a call with generic
// arguments is refused rather than run as nothing.
TEST(BlockLibraryTable, BlocksNotYetBuiltOnlyAnswerTheRegistry) {
  int unbuilt = 0;
  for (const char* name : kBuiltinBlockNames) {
    if (BlockIsBuilt(name)) continue;
    ++unbuilt;
    SCOPED_TRACE(name);
    tools::BlockBench bench(HandlerOf(name));
    std::memset(bench.instance(), 0x5A, bench.instance_size());
    for (uint16_t i = 0; i < 32; ++i) bench.SetDint(i, 7);
    const std::vector<uint8_t> before = bench.Snapshot();
    EXPECT_EQ(bench.Command(kBlockInstanceInit), 0);
    EXPECT_EQ(bench.Command(kBlockHotRestart), 0);
    EXPECT_EQ(bench.Command(kBlockInstanceExit), 0);
    EXPECT_EQ(bench.Execute(testing::ParamWords(20)), 0);
    EXPECT_EQ(bench.Command(kBlockSupported), 0);
    EXPECT_EQ(bench.Snapshot(), before);
    for (uint32_t i = 0; i < bench.instance_size(); ++i) ASSERT_EQ(bench.instance()[i], 0x5A);
  }
  EXPECT_EQ(unbuilt, 0) << "every built-in's family is part of the library";
}

}  // namespace
}  // namespace velmora
