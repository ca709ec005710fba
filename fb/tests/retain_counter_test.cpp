// A counter kept by RET_RETAINVARIA under key 7 survives a kill of the
// runtime, and a cold start without retained values overwrites it with its
// initial value. The block scan and the hook binding reach one library: the
// hooks' flags decide what the block does.
#include <gtest/gtest.h>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "fb_end_to_end_support.h"
#include "foundation/type_code.h"
#include "vmasm/vm_assembler.h"

namespace velmora::fb::testing {
namespace {

using tools::ValueTable;

// DINT 1 the kept counter, 2 a plain count of cycles (both step by 1), 3 the
// step; INT 1 the key; BOOL 1 done.
std::vector<uint8_t> CounterApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Counter").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(ValueTable::k32Bit, 6, 5, 0).SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial16(1, 7).AddInitial32(3, 1);
  b.AddFbClass(200, 1, "RET_RETAINVARIA");
  b.AddFbInstance(200, 1);
  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{kTypeDint, 1, 1, 1}});
  main.Op("ADD.DINT", {1, 1, 3});
  main.Op("ADD.DINT", {2, 2, 3});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

struct Counts {
  int32_t kept = 0;
  int32_t cycles = 0;
};

// Both counts in one read, so that they come from one cycle.
class RetainCounter : public FbApplication {
 protected:
  std::optional<Counts> ReadCounts() {
    const auto bytes = Read(kTable32Bit, 4, 8);
    if (!bytes) return {};
    Counts c;
    std::memcpy(&c.kept, bytes->data(), 4);
    std::memcpy(&c.cycles, bytes->data() + 4, 4);
    return c;
  }
};

TEST_F(RetainCounter, SurvivesAKillAndIsOverwrittenByAColdStartWithoutRetain) {
  Install({FB_HOLD_DLL});
  Launch(CounterApplication());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return Dint(1) > 20; })) << runtime_.Log();
  EXPECT_EQ(At<uint8_t>(kTable8Bit, 1), 1) << "done";
  const int32_t before = Dint(1);

  runtime_.Kill();
  ASSERT_TRUE(Relaunch()) << runtime_.Log();
  std::optional<Counts> after;
  ASSERT_TRUE(Eventually([&] { return (after = ReadCounts()) && after->cycles > 0; }));
  // The kill may come between a cycle's store and its step: one step may be lost.
  EXPECT_GE(after->kept - after->cycles, before - 1) << "the counter went on from its stored value";

  // A cold start whose retain flag is 0: the first cycle stores the initial value 0.
  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "stop")), 0);
  ASSERT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "j8")), 0) << runtime_.Log();
  ASSERT_TRUE(Eventually([&] { return (after = ReadCounts()) && after->cycles > 0; }));
  EXPECT_EQ(after->kept, after->cycles) << "counted from 0 again";
  runtime_.Kill();
  ASSERT_TRUE(Relaunch()) << runtime_.Log();
  ASSERT_TRUE(Eventually([&] { return (after = ReadCounts()) && after->cycles > 0; }));
  EXPECT_LT(after->kept - after->cycles, before) << "the overwritten value is what was kept";
}

}  // namespace
}  // namespace velmora::fb::testing
