// The call protocol through the interpreter: instruction 285 names the
// function and its operands, the dispatcher in VmdbAppInfo runs it, and a
// failing function halts the run.
#include <gtest/gtest.h>

#include "vm/std_function_table.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

TEST(StdCallProtocol, CallsRunInTurnAndARefusedNumberHaltsWithError17) {
  Vm vm(VmAssembler()
            .Op("CALLSTD", {22, std::vector<int64_t>{1, 2, 3}})  // max
            .Op("CALLSTD", {23, std::vector<int64_t>{4, 2, 3}})  // min
            .Op("CALLSTD", {16, std::vector<int64_t>{}})
            .Op("CALLSTD", {21, std::vector<int64_t>{5, 2, 3, 3}})
            .Op("END"));
  ASSERT_NE(vm.vmdb, nullptr);
  GetVmdbAppInfo(vm.vmdb)->dispatcher = StdDispatcherIndex();
  vm.Set<int32_t>(kTable32Bit, 2, -4);
  vm.Set<int32_t>(kTable32Bit, 3, 9);
  vm.Set<int32_t>(kTable32Bit, 5, 77);
  EXPECT_EQ(vm.Run(), 0);
  EXPECT_TRUE(vm.Halted());
  EXPECT_EQ((vm.Get<int32_t>(kTable32Bit, 1)), 9);
  EXPECT_EQ((vm.Get<int32_t>(kTable32Bit, 4)), -4);
  EXPECT_EQ((vm.Get<int32_t>(kTable32Bit, 5)), 77) << "nothing runs after the halt";
  const auto errors = vm.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], kVmErrorStandardFunction);
  EXPECT_EQ(errors[0][1], 16u);
}

TEST(StdCallProtocol, HaltIfStopsWithoutAnError) {
  Vm vm(VmAssembler().Op("CALLSTD", {135, std::vector<int64_t>{1, 2}}).Op("END"));
  ASSERT_NE(vm.vmdb, nullptr);
  GetVmdbAppInfo(vm.vmdb)->dispatcher = StdDispatcherIndex();
  vm.Set<uint8_t>(kTable8Bit, 2, 1);
  EXPECT_EQ(vm.Run(), 0);
  EXPECT_TRUE(vm.Halted());
  EXPECT_TRUE(vm.Errors().empty());
}

}  // namespace
}  // namespace velmora::testing
