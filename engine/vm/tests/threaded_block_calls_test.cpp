// Instance calls of the threaded form: a block the library can run directly
// is called directly while the instance's entry is the one the translation
// resolved, and through its handler (the switch interpreter's road) as soon
// as the entry changes; binding the instances again resolves the calls
// again.
#include <gtest/gtest.h>

#include <string>

#include "foundation/function_table.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb_build_hooks.h"
#include "services/block_library.h"
#include "vm/block_registry.h"
#include "vm/block_tables.h"
#include "vm/engine_hooks.h"
#include "vm/placed_tables.h"
#include "vm/threaded_code.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// The block under test: counts its executions in its instance data and
// writes the count to its DINT parameter 4 (CTU's count output), by either
// road. Each road counts its own calls.
int handler_calls = 0;
int direct_calls = 0;
int other_calls = 0;

int32_t Count(void* instance) {
  auto* count = static_cast<int32_t*>(instance);
  return ++*count;
}

int CounterHandler(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  switch (command) {
    case kBlockClassCode: return 6;
    case kBlockInstanceDataSize: return 4;
    case kBlockExecute: {
      ++handler_calls;
      const int32_t count = Count(instance);
      if (auto* out = static_cast<int32_t*>(VarAddress(vmdb, kTypeDint, params[4]))) *out = count;
      return 0;
    }
    default: return 0;
  }
}

int CounterDirect(const void*, Vmdb*, void* instance, const PlacedTables& placed, const uint16_t* params) {
  ++direct_calls;
  const int32_t count = Count(instance);
  if (auto* out = static_cast<int32_t*>(placed.Address(PlacedTables::GroupOf(kTypeDint), params[4], nullptr))) {
    *out = count;
  }
  return 0;
}

int OtherHandler(uint16_t command, Vmdb*, void*, void*, const uint16_t*) {
  if (command == kBlockExecute) ++other_calls;
  return 0;
}

class CounterLibrary final : public BlockLibrary {
 public:
  BlockHandler BuiltinHandler(const char* name) override {
    return std::string(name) == "CTU" ? &CounterHandler : nullptr;
  }
  BlockHandler LibraryTableHandler(const char*) override { return nullptr; }
  const uint8_t* FindSignal(Vmdb*, int32_t, uint32_t* last_time) override {
    *last_time = 0;
    return nullptr;
  }
  float SignalValueAt(const uint8_t*, uint32_t) override { return 0; }
  DirectBlock DirectExecute(BlockHandler handler) override {
    return handler == &CounterHandler ? DirectBlock{&CounterDirect, nullptr} : DirectBlock{};
  }
};

class ThreadedBlockCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hooks_ = BuildHooks();
    InstallEngineBuildHooks();
    InstallBlockLibrary(&library_);
    handler_calls = direct_calls = other_calls = 0;
  }
  void TearDown() override {
    InstallBlockLibrary(nullptr);
    InstallBuildHooks(saved_hooks_);
  }

  // Two calls of instance 1 per run; the count goes to DINT 5.
  static CodeImageBuilder Image() {
    CodeImageBuilder b;
    b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    b.SetSizing(ValueTable::k8Bit, 8, 7, 0).SetSizing(ValueTable::k32Bit, 8, 7, 0).SetSizing(ValueTable::kTime, 2, 1, 0);
    b.AddFbClass(6, 1, "CTU").AddFbInstance(6, 1, 1);
    const std::vector<int64_t> params{1, 2, 1, 3, 5};
    b.AddProgram(VmAssembler().Op("CALLFB", {1, params}).Op("CALLFB", {1, params}).Op("END").Bytes());
    return b;
  }
  static BlockInstance& Instance(Vm& vm) { return VmdbTableAs<BlockInstance>(vm.vmdb, kTableBlockInstances)[1]; }
  static void Rebind(Vm& vm) {
    const CodeImage image{VmdbCodeBase(vm.vmdb), VmdbCodeSize(vm.vmdb)};
    ASSERT_EQ(BindBlockInstances(image, vm.vmdb, false), 0);
  }

  CounterLibrary library_;
  VmdbBuildHooks saved_hooks_;
};

TEST_F(ThreadedBlockCalls, RunDirectlyWhileTheInstanceIsTheOneResolved) {
  Vm vm(Image());
  ASSERT_NE(vm.vmdb, nullptr);
  ASSERT_TRUE(AttachedCodeThreaded(vm.vmdb)) << "the build translates the code";
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(direct_calls, 2);
  EXPECT_EQ(handler_calls, 0);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 5), 2);

  // Instance data moved (as a damaged or rewritten table gives it): the
  // handler, placed by the switch interpreter, counts on in the moved data.
  const EngineAddr data = Instance(vm).instance_data;
  Instance(vm).instance_data = data + 4;
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(handler_calls, 2);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 5), 2) << "fresh data counted from 0";
  EXPECT_EQ(direct_calls, 2);

  // Bound again: direct again, on the data the binding gives.
  Rebind(vm);
  EXPECT_EQ(Instance(vm).instance_data, data);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(direct_calls, 4);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 5), 4);
}

TEST_F(ThreadedBlockCalls, AnotherHandlerIsCalledThroughItsHandler) {
  Vm vm(Image());
  ASSERT_NE(vm.vmdb, nullptr);
  Instance(vm).handler = RegisterFunction(&OtherHandler);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(other_calls, 2);
  EXPECT_EQ(direct_calls + handler_calls, 0);

  // Translated while the instance names the other handler: nothing to run
  // directly until the instances are bound again.
  TranslateAttachedCode(vm.vmdb);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(other_calls, 4);
  Rebind(vm);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(direct_calls, 2);
  EXPECT_EQ(handler_calls, 0);
  EXPECT_EQ(other_calls, 4);
}

TEST_F(ThreadedBlockCalls, TheSwitchInterpreterCallsTheHandler) {
  Vm vm(Image());
  ASSERT_NE(vm.vmdb, nullptr);
  EXPECT_EQ(RunProgramReference(vm.vmdb, vm.status, CodeAt(vm.vmdb, vm.Program(1).code, 2), 0, 1), 1);
  EXPECT_EQ(handler_calls, 2);
  EXPECT_EQ(direct_calls, 0);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 5), 2);
}

}  // namespace
}  // namespace velmora::testing
