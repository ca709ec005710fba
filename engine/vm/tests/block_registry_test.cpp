/*
 * Checks how function blocks named in a code image are matched to registered handlers, given their
 * data areas and called over the life of a VMDB. A table of fake blocks feeds one handler template
 * that answers size queries and logs other commands. The fixture installs the real registry
 * functions as build hooks, so constructing a TestVmdb already runs the binding, and the tests
 * then read the resulting tables and the log. Hooks, block library and log are process-wide, which
 * is why the fixture sets them up and puts them back around every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/vmdb_build_hooks.h"
#include "services/block_library.h"
#include "std_test_vmdb.h"
#include "vm/block_registry.h"
#include "vm/block_tables.h"

namespace velmora {
namespace {

using testing::TestVmdb;

// Test blocks: each answers its sizes, class code and hook wish, and logs
// every other command it receives.
struct TestBlockDef {
  const char* name;
  int class_code;
  int class_size;
  int instance_size;
  int wants_hook;
};

// A row's position is the Id of its TestHandler, so rows cannot be reordered without changing the
// handler numbers below. The table is writable because one test puts extreme sizes into row 7.
TestBlockDef test_blocks[] = {
    {"TON", 9, 13, 20, 0},      // 0: built-in
    {"CTU", 6, 16, 8, 0},       // 1: built-in
    {"R_TRIG", 4, 0, 1, 0},     // 2: built-in
    {"PID", 0, 0, 40, 1},       // 3: library table
    {"KOV_SETLED", 0, 0, 12, 0},  // 4: function-block library
    {"TON", 0, 13, 99, 0},      // 5: function-block library, shadowed by the built-in
    {"SCALE_FN", 0, 0, 0, 0},   // 6: function-block library, used as a custom function
    {"HUGE", 0, 0, 0, 0},       // 7: spare, sizes set by a test
};

// Data pointers are kept as engine addresses, so a test can subtract a table's address and compare
// plain offsets.
struct Logged {
  int block;
  uint16_t command;
  EngineAddr class_data;
  EngineAddr instance_data;
  std::string text;
};
// Global because handlers are plain functions with no context of their own. Binding during a build
// also logs here, so tests of later calls clear it first.
std::vector<Logged> calls;

// Each Id produces a separate function with its own address, which lets a test tell from a bound
// handler which row was chosen.
template <int Id>
int TestHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance_data, const uint16_t* params) {
  const TestBlockDef& s = test_blocks[Id];
  switch (command) {
    // The three queries return before the logging below, so the log does not depend on how often
    // the registry asks for sizes.
    case kBlockClassCode: return s.class_code;
    case kBlockClassDataSize: return s.class_size;
    case kBlockInstanceDataSize: return s.instance_size;
    default: break;
  }
  std::string text;
  // For this command the parameter pointer really leads to a text pointer, so it is cast back
  // before the text is copied into the log.
  if (command == kBlockInitialText) text = *reinterpret_cast<const char* const*>(params);
  calls.push_back({Id, command, ToEngine(vmdb, class_data), ToEngine(vmdb, instance_data), text});
  // Logged first and answered afterwards, so the hook question shows up in the expected call
  // sequences.
  if (command == kBlockWantsEndOfCycle) return s.wants_hook;
  return command == kBlockSupported ? 1 : 0;
}

class TestBlocks final : public BlockLibrary {
 public:
  // Comparing as std::string makes the match exact, including case. A null handler means the block
  // is not available.
  BlockHandler BuiltinHandler(const char* name) override {
    const std::string n = name;
    if (n == "TON") return TestHandler<0>;
    if (n == "CTU") return TestHandler<1>;
    if (n == "R_TRIG") return TestHandler<2>;
    return nullptr;
  }
  BlockHandler LibraryTableHandler(const char* name) override {
    const std::string n = name;
    if (n == "PID") return TestHandler<3>;
    // Gives the first entry of the library table a handler, so the table walk has a hit at
    // position 0. It borrows the spare row, whose sizes are normally 0.
    if (n == "TXBMANAGER") return TestHandler<7>;
    return nullptr;
  }
  const uint8_t* FindSignal(Vmdb*, int32_t, uint32_t*) override { return nullptr; }
  float SignalValueAt(const uint8_t*, uint32_t) override { return 0; }
};

// These are registered in this order, and the class table is expected to keep it. The second TON
// competes with the built-in of the same name.
const FbDllBlock kDllBlocks[] = {{"KOV_SETLED", TestHandler<4>}, {"TON", TestHandler<5>}, {"SCALE_FN", TestHandler<6>}};

// The real registry functions, not fakes: building a VMDB through these hooks is what the tests
// exercise.
VmdbBuildHooks RegistryHooks() {
  VmdbBuildHooks h;
  h.count_registered_blocks = CountRegisteredBlocks;
  h.sum_block_class_data_size = SumBlockClassDataSize;
  h.block_instance_data_size = BlockInstanceDataSize;
  h.library_hook_size = LibraryHookSize;
  h.dispatcher = StdDispatcherIndex;
  h.bind_block_classes = BindBlockClasses;
  h.bind_block_instances = BindBlockInstances;
  h.bind_custom_functions = BindCustomFunctions;
  h.library_hook_open = LibraryHookOpen;
  h.library_hook_close = LibraryHookClose;
  h.after_build = AfterBuildHook;
  return h;
}

// Classes: TON (built-in code 9), PID, an unknown required class, an unknown
// optional one, KOV_SETLED. Instances: TON, PID, the unknown class,
// KOV_SETLED, TON; initial texts "A", "B".
tools::CodeImageBuilder BlockImage() {
  tools::CodeImageBuilder b = testing::ValueImage();
  // The first number is the class index that instances refer to, the second tells whether the
  // class is required. Index 9 therefore links both TON instances to the class TON.
  b.AddFbClass(9, 1, "TON").AddFbClass(2, 1, "PID").AddFbClass(3, 1, "NOSUCH");
  b.AddFbClass(4, 0, "OPTIONAL").AddFbClass(5, 1, "KOV_SETLED");
  b.AddFbInstance(9, 0x100, 1).AddFbInstance(2, 0x200).AddFbInstance(3, 0x300);
  b.AddFbInstance(5, 0x400).AddFbInstance(9, 0x500, 1);
  b.AddCustomFunction("SCALE_FN").AddCustomFunction("CTU").AddCustomFunction("PID");
  // Two texts for five instances, so they run out after the second instance and the later ones
  // show what happens without a text.
  b.SetExtensionLevel(25).SetInitParameters({"A", "B"});
  return b;
}

class BlockRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook set is global. The previous one is kept so that TearDown can give it back to
    // whatever test runs next.
    saved_hooks_ = BuildHooks();
    InstallBuildHooks(RegistryHooks());
    InstallBlockLibrary(&blocks_);
    ClearFbDllBlocks();
    ASSERT_TRUE(AddFbDllBlocks(kDllBlocks, 3));
    calls.clear();
  }
  void TearDown() override {
    InstallBlockLibrary(nullptr);
    ClearFbDllBlocks();
    InstallBuildHooks(saved_hooks_);
    // Undoes the sizes a test may have written into the spare row, as the table outlives the test.
    test_blocks[7] = {"HUGE", 0, 0, 0, 0};
  }

  static std::vector<uint16_t> Commands(int block) {
    std::vector<uint16_t> out;
    for (const Logged& c : calls) {
      if (c.block == block) out.push_back(c.command);
    }
    return out;
  }

  TestBlocks blocks_;
  VmdbBuildHooks saved_hooks_;
};

// Class records are read from index 0, whereas the instance records below start at index 1.
BlockClass* Classes(Vmdb* vmdb) { return VmdbTableAs<BlockClass>(vmdb, kTableBlockClasses); }
BlockInstance* Instances(Vmdb* vmdb) { return VmdbTableAs<BlockInstance>(vmdb, kTableBlockInstances); }

TEST_F(BlockRegistry, SizesFromTheRegistryAndTheCode) {
  EXPECT_EQ(CountRegisteredBlocks(), 8u);  // 3 built-ins, PID, TXBMANAGER, 3 library blocks
  // The three parts are the built-in TON, CTU and the library's TON, which reserves space although
  // it is shadowed. Blocks with class size 0 add nothing.
  EXPECT_EQ(SumBlockClassDataSize(), 16u + 16u + 16u) << "13 reserves 16, 16 reserves 16";
  TestVmdb t(BlockImage());
  // TON 24, PID 40, unknown 0, KOV_SETLED 16, TON 24.
  EXPECT_EQ(BlockInstanceDataSize(t.image()), 104u);
  // The image can carry a size of its own: with 200 set, the answer is 200 and not the 104 summed
  // from its instances.
  EXPECT_EQ(BlockInstanceDataSize(TestVmdb(BlockImage().SetFbInstanceDataSize(200)).image()), 200u);
}

TEST_F(BlockRegistry, BindsClassesBuiltinsFirstAndListsMissingRequiredClasses) {
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  const VmdbTable& table = t.vmdb->tables[kTableBlockClasses];
  ASSERT_EQ(table.used, 8);
  EXPECT_EQ(table.keep_from, 8);
  const BlockClass* c = Classes(t.vmdb);
  // The order is that of the registry: built-ins, then the library table, then the function-block
  // libraries. The order in which the image lists its classes plays no part.
  const char* order[] = {"R_TRIG", "CTU", "TON", "TXBMANAGER", "PID", "KOV_SETLED", "TON", "SCALE_FN"};
  const EngineAddr area = t.vmdb->tables[kTableClassData].address;
  // Running offsets of the reserved class sizes. R_TRIG takes 0, so CTU also starts at 0; CTU
  // takes 16, so TON starts at 16; TON takes 16 more, giving 32. The next entries take nothing
  // until the library's TON moves SCALE_FN to 48.
  const EngineAddr data[] = {0, 0, 16, 32, 32, 32, 32, 48};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(c[i].name, order[i]);
    EXPECT_EQ(c[i].flags, kBlockClassRegistered);
    EXPECT_EQ(c[i].class_data, area + data[i]) << i;
  }
  EXPECT_EQ(c[2].class_data_size, 16u);
  // An instance size of 20 is rounded up to the next multiple of 8.
  EXPECT_EQ(c[2].instance_data_size, 24u);
  EXPECT_EQ(c[2].code_class_index, 9) << "the built-in TON takes the class";
  EXPECT_EQ(c[6].code_class_index, 0) << "the library TON is never chosen";
  EXPECT_EQ(c[4].code_class_index, 2);
  EXPECT_EQ(c[5].code_class_index, 5);
  EXPECT_EQ(FunctionAs<BlockHandler>(t.vmdb, c[2].handler), &TestHandler<0>);

  // Command 4 once per class, in table order, with its class data.
  std::vector<EngineAddr> inits;
  for (const Logged& l : calls) {
    if (l.command == kBlockClassInit) inits.push_back(l.class_data - area);
  }
  EXPECT_EQ(inits, (std::vector<EngineAddr>{0, 0, 16, 32, 32, 32, 32, 48}));

  // OPTIONAL has no handler either, but the image does not require it, so it is not listed.
  ASSERT_EQ(t.status()->unresolved_count, 2) << "NOSUCH and the custom function CTU";
  EXPECT_STREQ(GetUnresolvedName(t.vmdb, 0), "NOSUCH");
  EXPECT_NE(t.status()->flags & kStatusUnresolved, 0);
}

TEST_F(BlockRegistry, BindsInstancesWithConsecutiveDataTextsAndHooks) {
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t.vmdb->tables[kTableBlockInstances].used, 5);
  const BlockInstance* in = Instances(t.vmdb);
  const EngineAddr area = t.vmdb->tables[kTableInstanceData].address;
  struct Expected {
    uint16_t class_position;
    EngineAddr data;
    uint32_t code_word;
    uint16_t flags;
  };
  // Data offsets add up the rounded sizes: 0, then 24 for TON, then 64 after PID's 40. The unknown
  // class takes no space, so KOV_SETLED starts at 64 as well, and its 16 bytes bring the last TON
  // to 80. An unbound instance gets position 0, which is also the place of R_TRIG, so its zero
  // flags and code word and its handler tell the two apart.
  const Expected expected[] = {
      {2, 0, 0x100, 1}, {4, 24, 0x200, 1 | kBlockInstanceCycleHook}, {0, 64, 0, 0}, {5, 64, 0x400, 1},
      {2, 80, 0x500, 1},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(in[i + 1].class_position, expected[i].class_position);
    EXPECT_EQ(in[i + 1].instance_data, area + expected[i].data);
    EXPECT_EQ(in[i + 1].code_word, expected[i].code_word);
    EXPECT_EQ(in[i + 1].flags, expected[i].flags);
  }
  EXPECT_EQ(FunctionAs<BlockHandler>(t.vmdb, in[3].handler), &MissingBlockHandler);
  EXPECT_EQ(in[3].class_data, 0u);

  // Per instance: 6, then 12 with its text while texts last, then 11.
  std::vector<std::pair<uint16_t, std::string>> seen;
  for (const Logged& l : calls) {
    if (l.command == kBlockInstanceInit || l.command == kBlockInitialText || l.command == kBlockWantsEndOfCycle) {
      // Offset and text are joined into one string, so "24B" means the instance at offset 24
      // received the text "B".
      seen.emplace_back(l.command, std::to_string(l.instance_data - area) + l.text);
    }
  }
  // The instance at 64 is KOV_SETLED. The unknown class before it shares that offset but is bound
  // to MissingBlockHandler, which does not write to this log.
  const std::vector<std::pair<uint16_t, std::string>> want = {
      {6, "0"},  {12, "0A"}, {11, "0"},  {6, "24"}, {12, "24B"}, {11, "24"},
      {6, "64"}, {11, "64"}, {6, "80"},  {11, "80"},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(CountClassInstances(t.vmdb, "TON"), 2);
  EXPECT_EQ(CountClassInstances(t.vmdb, "PID"), 1);
  EXPECT_EQ(CountClassInstances(t.vmdb, "NOSUCH"), 0);
}

TEST_F(BlockRegistry, CustomFunctionsComeFromTheLibrariesOnly) {
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t.vmdb->tables[kTableCustomFunctions].used, 3);
  const auto* f = VmdbTableAs<CustomFunctionRecord>(t.vmdb, kTableCustomFunctions);
  // Custom function records start at index 1, in the order the image names them.
  EXPECT_STREQ(f[1].name, "SCALE_FN");
  EXPECT_EQ(f[1].resolved, 1);
  EXPECT_EQ(FunctionAs<BlockHandler>(t.vmdb, f[1].handler), &TestHandler<6>);
  EXPECT_STREQ(f[2].name, "CTU");
  EXPECT_EQ(f[2].resolved, 0) << "a built-in block is no custom function";
  EXPECT_EQ(FunctionAs<BlockHandler>(t.vmdb, f[2].handler), &MissingFunctionHandler);
  // PID shows that the library table is searched too, not just the function-block libraries.
  EXPECT_EQ(f[3].resolved, 1);
  EXPECT_STREQ(GetUnresolvedName(t.vmdb, 1), "CTU");
}

TEST_F(BlockRegistry, CycleHooksOnlineChangeAndExitOrder) {
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  // Drops the calls made while the VMDB was built, so that what follows is logged alone.
  calls.clear();
  RunBlockCycleHooks(t.vmdb);
  EXPECT_EQ(Commands(3), (std::vector<uint16_t>{kBlockEndOfCycle}));
  EXPECT_EQ(calls.size(), 1u);

  // Online change: rebound without 6, 11 or 12; 8 to the two kept instances,
  // 6 to the others; PID keeps its hook.
  calls.clear();
  BindBlockClasses(t.image(), t.vmdb);
  BindBlockInstances(t.image(), t.vmdb, false);
  HotRestartBlockInstances(t.vmdb, 2);
  std::vector<std::pair<int, uint16_t>> seen;
  for (const Logged& l : calls) {
    // Rebinding the classes initializes them again. Those calls are left out here because the
    // sequence of interest is the one per instance.
    if (l.command != kBlockClassInit) seen.emplace_back(l.block, l.command);
  }
  // Four calls for five instances: the third has no real handler and logs nothing. Blocks 0 and 3
  // are the two kept ones, blocks 4 and 0 are treated as new.
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint16_t>>{{0, 8}, {3, 8}, {4, 6}, {0, 6}}));
  EXPECT_NE(Instances(t.vmdb)[2].flags & kBlockInstanceCycleHook, 0);

  calls.clear();
  ExitBlocks(t.vmdb);
  std::vector<uint16_t> commands;
  for (const Logged& l : calls) commands.push_back(l.command);
  // Four 7s for the instances with a real handler, then eight 5s, one for each class in the table.
  const std::vector<uint16_t> want = {7, 7, 7, 7, 5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(commands, want) << "every instance ends before the first class";
}

// Table 12 is rebuilt in place at an online change: a class the new code no
// longer lists must not keep the old code's index, or a new instance with
// that index would bind to it.
TEST_F(BlockRegistry, OnlineChangeClearsClassIndexesOfDroppedClasses) {
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(Classes(t.vmdb)[4].code_class_index, 2);  // PID
  tools::CodeImageBuilder changed = testing::ValueImage();
  // The new code has an instance of class index 2 but no such class. In the old code 2 was PID, so
  // a leftover index would bind the instance to it.
  changed.AddFbClass(9, 1, "TON").AddFbInstance(9, 0, 1).AddFbInstance(2, 0);
  // Supplies the image alone; the tables being rebound below are those of the first VMDB.
  TestVmdb next(changed);
  BindBlockClasses(next.image(), t.vmdb);
  BindBlockInstances(next.image(), t.vmdb, false);
  EXPECT_EQ(Classes(t.vmdb)[4].code_class_index, 0);
  EXPECT_EQ(Instances(t.vmdb)[2].class_position, 0);
  EXPECT_EQ(FunctionAs<BlockHandler>(t.vmdb, Instances(t.vmdb)[2].handler), &MissingBlockHandler);
}

TEST_F(BlockRegistry, AbsentBlockLibraryRegistersNothingAndCallsNothing) {
  InstallBlockLibrary(nullptr);
  ClearFbDllBlocks();
  EXPECT_EQ(CountRegisteredBlocks(), 0u);
  TestVmdb t(BlockImage());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.vmdb->tables[kTableBlockClasses].used, 0);
  // The instance count comes from the image, so the five records exist even though nothing is
  // registered to serve them.
  EXPECT_EQ(t.vmdb->tables[kTableBlockInstances].used, 5);
  EXPECT_NE(t.status()->flags & kStatusUnresolved, 0);
  RunBlockCycleHooks(t.vmdb);
  ExitBlocks(t.vmdb);
  EXPECT_TRUE(calls.empty());
}

TEST_F(BlockRegistry, NamesAreComparedExactly) {
  tools::CodeImageBuilder b = testing::ValueImage();
  b.AddFbClass(1, 1, "ton").AddFbInstance(1, 0).AddCustomFunction("scale_fn");
  TestVmdb t(b);
  ASSERT_TRUE(t.ok());
  // Both the lower-case block and the lower-case custom function count as unresolved.
  EXPECT_EQ(t.status()->unresolved_count, 2);
  EXPECT_EQ(Instances(t.vmdb)[1].class_position, 0);
}

// Sizes near 2^32 fail the sizing instead of wrapping to something small.
TEST_F(BlockRegistry, HugeSizesSaturateAndFailTheSizing) {
  // As unsigned numbers, -8 is 4294967288, which together with the 48 of the other blocks would
  // wrap to 40. The instance size is 2^31, so two instances would wrap to exactly 0.
  test_blocks[7] = {"HUGE", 0, -8, static_cast<int>(0x80000000u), 0};
  const FbDllBlock huge[] = {{"HUGE", TestHandler<7>}};
  ASSERT_TRUE(AddFbDllBlocks(huge, 1));
  EXPECT_EQ(SumBlockClassDataSize(), UINT32_MAX);

  tools::CodeImageBuilder b = testing::ValueImage();
  b.AddFbClass(1, 1, "HUGE").AddFbInstance(1, 0).AddFbInstance(1, 0);
  TestVmdb t(b);
  EXPECT_EQ(BlockInstanceDataSize(t.image()), UINT32_MAX);
  EXPECT_NE(t.sizing, 0) << "the VMDB is refused";
}

TEST_F(BlockRegistry, FbDllTableLimits) {
  ClearFbDllBlocks();
  const FbDllBlock one[] = {{"A_NAME_OF_TWENTY_CHR", TestHandler<4>}};
  ASSERT_TRUE(AddFbDllBlocks(one, 1));
  RegistryRecord record;
  record.name = "A_NAME_OF_TWENT";
  // The walk answers 0 when it has found the name and put the handler into the record.
  EXPECT_EQ(WalkBlockRegistry(kRegistryHandlerByName, &record, false), 0);
  EXPECT_EQ(record.handler, &TestHandler<4>) << "found under its first 15 characters";

  // With the one already present, 301 blocks are offered. Both calls succeed although the table
  // stops at its capacity, so a true result does not prove that the blocks were kept.
  std::vector<FbDllBlock> many(150, FbDllBlock{"X", TestHandler<4>});
  ASSERT_TRUE(AddFbDllBlocks(many.data(), 150));
  ASSERT_TRUE(AddFbDllBlocks(many.data(), 150));
  EXPECT_EQ(FbDllBlockCount(), kFbDllBlockCapacity);
  // A library without blocks still uses up a library slot, which makes it possible to fill the
  // rest without touching the block table.
  for (uint32_t i = FbDllLibraryCount(); i < kFbDllLibraryCapacity; ++i) ASSERT_TRUE(AddFbDllBlocks(nullptr, 0));
  EXPECT_FALSE(AddFbDllBlocks(one, 1)) << "a 33rd library is not kept";
}

TEST_F(BlockRegistry, LibraryTableWalk) {
  // Starting at -1 lets the walk step onto entry 0. The result tells whether the entry under the
  // cursor has a handler, and the cursor moves on even when it has none, so false alone does not
  // mean the end.
  int cursor = -1;
  EXPECT_TRUE(FirstLibraryBlock(&cursor));  // TXBMANAGER has a handler
  EXPECT_EQ(cursor, 0);
  EXPECT_FALSE(NextLibraryBlock(&cursor));  // TXBAPPEND has none
  EXPECT_EQ(cursor, 1);
  EXPECT_STREQ(LibraryBlockName(57), "PID");
  EXPECT_EQ(LibraryBlockHandler(57), &TestHandler<3>);
  EXPECT_STREQ(LibraryBlockName(65), "COM_SENDSTRING");
  EXPECT_EQ(LibraryBlockName(66), nullptr);
  EXPECT_EQ(LibraryBlockHandler(67), nullptr);
  // Position 66 is already past the last name, and stepping on from there must be harmless.
  cursor = 66;
  EXPECT_FALSE(NextLibraryBlock(&cursor));
}

TEST(MissingHandlers, AnswerTheSupportedQueryAndZeroTheResult) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(MissingBlockHandler(kBlockSupported, t.vmdb, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(MissingBlockHandler(kBlockExecute, t.vmdb, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(MissingFunctionHandler(kBlockSupported, t.vmdb, nullptr, nullptr, nullptr), 1);

  // Parameters: count 2, an input, the result index, then the result type.
  struct Row {
    uint16_t type_code;
    bool zeroed;
  };
  const Row rows[] = {{kTypeBool, true},  {kTypeDint, true}, {kTypeReal, true},  {kTypeTime, true},
                      {kTypeInt, true},   {kTypeLint, true}, {kTypeLreal, true}, {kTypeSint, false},
                      {kTypeUdint, false}, {99, false}};
  for (const Row& r : rows) {
    uint16_t size = 0;
    // Type 99 has no variables, so a DINT stands in for it to show that its memory is left alone.
    void* result = VarAddress(t.vmdb, r.type_code == 99 ? uint16_t{kTypeDint} : r.type_code, 3, nullptr, &size);
    // A non-zero pattern makes an untouched result distinguishable from a zeroed one.
    std::memset(result, 0x11, size);
    // The handler receives the address of the second word, so the count lies just before its
    // parameters. With a count of 2 the result index 3 is the second parameter, and the type
    // follows directly after it.
    const uint16_t words[] = {2, 7, 3, r.type_code};
    EXPECT_EQ(MissingFunctionHandler(kBlockExecute, t.vmdb, nullptr, nullptr, words + 1), 0);
    const bool all_zero = std::all_of(static_cast<uint8_t*>(result), static_cast<uint8_t*>(result) + size,
                                      [](uint8_t b) { return b == 0; });
    EXPECT_EQ(all_zero, r.zeroed) << "type " << r.type_code;
  }
  t.SetText(3, "left over");
  // A count of 1 means there are no inputs: the result index comes first and its type right
  // behind.
  const uint16_t words[] = {1, 3, kTypeString};
  MissingFunctionHandler(kBlockExecute, t.vmdb, nullptr, nullptr, words + 1);
  EXPECT_EQ(t.Text(3), "");
}

}  // namespace
}  // namespace velmora
