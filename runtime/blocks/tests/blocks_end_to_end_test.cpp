// The main program runs an application of TON, CTU, R_TRIG, BLINK, PID and
// DTAT instances (the built-ins bound by class code, PID by name), read back
// as a workbench reads memory; then a stop and a warm start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "running_application.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "vmasm/vm_assembler.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using tools::ValueTable;

constexpr uint32_t kTonPreset = 300;
constexpr uint32_t kLongPreset = 3600000;
constexpr int32_t kLocked = 777;

// Variables. BOOL: 1 TRUE; 2 TON Q; 3 CTU reset; 4 CTU Q; 5 R_TRIG Q; 6 BLINK;
// 7 PID automatic; 8-10 PID integral on, hold, preset; 11-12 PID at limits;
// 13 DTAT load; 14-15 DTAT pulse, reached; 16-18 outputs nobody reads.
// DINT: 1 CTU preset; 2 count; 3 spare; 4 count of R_TRIG pulses; 5 the
// locked count; 10-20 PID inputs (REAL); 21-25 PID outputs; 26-28 DTAT date.
// TIME: 1 TON preset; 2 elapsed; 3 long preset; 4 PID sample; 5 DTAT time;
// 6 long elapsed; 7 BLINK cycle.
std::vector<uint8_t> BlockApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Blocks").SetPeriodUs(10000).SetChangeKeys(0x11, 0x22);  // a warm start needs them
  b.SetSizing(ValueTable::k8Bit, 20, 19, 0).SetSizing(ValueTable::k32Bit, 30, 29, 0);
  b.SetSizing(ValueTable::kTime, 8, 7, 0);
  b.AddInitial8(1, 1).AddInitial8(7, 1);
  b.AddInitial32(1, 1000000000).AddInitial32(5, kLocked);
  auto real = [&](uint16_t index, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    b.AddInitial32(index, bits);
  };
  real(11, 10);    // set point; the process value stays 0
  real(13, 1);     // gain
  real(16, -100);  // limits
  real(17, 100);
  b.AddInitialTime(1, kTonPreset).AddInitialTime(3, kLongPreset).AddInitialTime(4, 50).AddInitialTime(7, 200);

  b.AddFbClass(9, 1, "TON").AddFbClass(6, 1, "CTU").AddFbClass(4, 1, "R_TRIG").AddFbClass(19, 1, "BLINK");
  b.AddFbClass(29, 1, "DTAT").AddFbClass(200, 1, "PID");
  b.AddFbInstance(9, 1, 1).AddFbInstance(9, 2, 1);                           // 1, 2
  b.AddFbInstance(6, 3, 1).AddFbInstance(6, 4, 1).AddFbInstance(6, 5, 1);  // 3, 4, 5
  b.AddFbInstance(4, 6, 1).AddFbInstance(19, 7, 1).AddFbInstance(29, 8, 1).AddFbInstance(200, 9);

  tools::VmAssembler main;
  main.Op("LOCK.DWORD", {5});
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2, 2}});
  main.Op("CALLFB", {2, std::vector<int64_t>{1, 3, 16, 6}});
  main.Op("CALLFB", {3, std::vector<int64_t>{1, 3, 1, 4, 2}});
  main.Op("CALLFB", {6, std::vector<int64_t>{1, 5}});
  main.Op("CALLFB", {4, std::vector<int64_t>{5, 3, 1, 17, 4}});
  main.Op("CALLFB", {5, std::vector<int64_t>{1, 3, 1, 18, 5}});
  main.Op("CALLFB", {7, std::vector<int64_t>{1, 7, 6}});
  main.Op("CALLFB", {8, std::vector<int64_t>{26, 27, 28, 5, 13, 14, 15}});
  main.Op("CALLFB", {9, std::vector<int64_t>{7, 10, 11, 12, 13, 14, 15, 4, 16, 17, 8, 9, 10, 18, 19, 20, 21, 22,
                                             23, 24, 25, 11, 12}});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

class BlocksEndToEnd : public testing::RunningApplication {
 protected:
  void SetUp() override { Launch(BlockApplication()); }
};

TEST_F(BlocksEndToEnd, BlocksRunOnTheRuntimeAndSurviveAWarmStart) {
  ASSERT_TRUE(Eventually([&] { return Dint(2) > 0; })) << runtime_.Log();
  EXPECT_TRUE(Eventually([&] { return Bool(2) && Time(2) == kTonPreset; })) << "TON reaches its preset";
  EXPECT_TRUE(Eventually([&] { return Bool(6); }));
  EXPECT_TRUE(Eventually([&] { return !Bool(6); })) << "BLINK toggles";
  EXPECT_TRUE(Eventually([&] { return Bool(15); })) << "DTAT reached its (every-day, 00:00) target";
  EXPECT_TRUE(Eventually([&] { return Real(21) == 10.0f; })) << "PID: gain 1 on an error of 10";
  EXPECT_EQ(Dint(4), 1) << "R_TRIG pulsed once";
  const int32_t counted = Dint(2);
  EXPECT_TRUE(Eventually([&] { return Dint(2) > counted; })) << "CTU counts every cycle";
  EXPECT_EQ(Dint(5), kLocked) << "the output the program locked keeps its value";
  EXPECT_GT(At<int32_t>(kTableInstanceData, 48), 0) << "while the locked CTU counts inside";

  // Stop, a while stopped, warm start: the counts go on, the long timer does
  // not count the time it was stopped.
  const uint32_t elapsed_before = Time(6);
  const auto read_before = Clock::now();
  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "stop")), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_EQ(link_.Status(wbclient::StartFrame(7, true, false, "warm")), 0) << runtime_.Log();
  const uint32_t elapsed_after = Time(6);
  const auto read_after = Clock::now();
  const auto between = std::chrono::duration_cast<std::chrono::milliseconds>(read_after - read_before).count();
  EXPECT_GE(elapsed_after, elapsed_before);
  EXPECT_LT(static_cast<int64_t>(elapsed_after - elapsed_before), between - 500)
      << "the time stopped is not counted";
  EXPECT_GE(Dint(2), counted) << "the count is kept";
  EXPECT_EQ(Dint(4), 1) << "no second pulse: R_TRIG kept its memory";
  EXPECT_EQ(Dint(5), kLocked);
}

}  // namespace
}  // namespace velmora
