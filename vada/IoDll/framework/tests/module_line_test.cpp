// A module with its system group scanned over a real line: the engine's serial
// port on one end of a socat pty pair, modsim on the other.
#include <gtest/gtest.h>

#include "modsim_process.h"
#include "module_fixture.h"

namespace velmora::modules::testing {
namespace {

using modsim::ModsimProcess;

class ModuleLineTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(master_.opened());
  }
  std::string Log() { return sim_.Send(R"({"op":"log"})"); }
  void ClearLog() { ASSERT_EQ(sim_.Send(R"({"op":"clear_log"})"), R"({"ok":true})"); }

  ModsimProcess sim_{VELMORA_MODSIM, 7};
  LineMaster master_{7};
};

TEST_F(ModuleLineTest, InitAndCycleRequests) {
  ASSERT_EQ(sim_.Send(R"({"op":"module","address":1,"name":"B08P","checksum":true,"type":48,"cc":6,"ff":0})"),
            R"({"ok":true})");
  ASSERT_TRUE(Create(kBrask, {.parameters = "2,On Call,2000,1,1000"}, 10000, kFlagChecksum));
  module_->Exchange();
  ASSERT_TRUE(module_->IsDue());
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  // The configuration read back the type and line, and wrote them with
  // data format 2 and the checksum bit.
  EXPECT_EQ(sim_.Send(R"({"op":"state","address":1})"),
            R"({"address":1,"name":"B08P","type":48,"cc":6,"ff":66,"watchdog":"3164","resets":1,"faults":0})");

  // An "On Call" edge: one scan without the configuration.
  ClearLog();
  EXPECT_FALSE(module_->IsDue());
  Bool(1) = 1;
  module_->Exchange();
  ASSERT_TRUE(module_->IsDue());
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  EXPECT_EQ(Log(), R"({"log":[],"broadcasts":0})");

  // A "Reset Watchdog" edge puts "~AA1" into the next scan.
  Bool(2) = 1;
  module_->Exchange();
  Bool(1) = 0;
  module_->Exchange();
  Bool(1) = 1;
  module_->Exchange();
  ASSERT_TRUE(module_->IsDue());
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  EXPECT_EQ(Log(), R"({"log":["~01110"],"broadcasts":0})");
}

TEST_F(ModuleLineTest, ErrorCodeFollowsTheResults) {
  ASSERT_EQ(sim_.Send(R"({"op":"module","address":1,"name":"B08P"})"), R"({"ok":true})");
  ASSERT_TRUE(Create(kBrask, {.parameters = "0,On Call,1000,0,1000"}));
  module_->Exchange();
  EXPECT_EQ(Udint(1), 0u);
  ASSERT_EQ(master_.ScanModule(module_), kResultOk);
  ASSERT_EQ(sim_.Send(R"({"op":"fault","address":1,"kind":"silence"})"), R"({"ok":true})");
  Bool(1) = 1;  // a scan with a request in it: "On Call" and "Reset Watchdog"
  Bool(2) = 1;
  module_->Exchange();
  ASSERT_TRUE(module_->IsDue());
  EXPECT_EQ(master_.ScanModule(module_), kResultTimeout);
  module_->Exchange();
  EXPECT_EQ(Udint(1), 100u);
  ClockStepTick(1000);
  ASSERT_TRUE(module_->IsDue());  // retried after the fail interval, configuration first
  ClearLog();
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  module_->Exchange();
  EXPECT_EQ(Udint(1), 0u);
  EXPECT_EQ(Log(), R"({"log":["~011","~013000","$01M","$012","%0101000000"],"broadcasts":0})");
}

TEST_F(ModuleLineTest, AnotherModelNeverGetsItsConfigurationWritten) {
  ASSERT_EQ(sim_.Send(R"({"op":"module","address":1,"name":"B07"})"), R"({"ok":true})");
  ASSERT_TRUE(Create(kBrask, {.parameters = "0,On Call,1000,0,1000"}));
  EXPECT_EQ(master_.ScanModule(module_), kResultMismatch);
  module_->Exchange();
  EXPECT_EQ(Udint(1), 1u);
  EXPECT_EQ(Log(), R"({"log":["~011","~013000","$01M"],"broadcasts":0})");
}

class ModuleBackplaneLineTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(master_.opened());
  }
  ModsimProcess sim_{VELMORA_MODSIM, 7, true};
  LineMaster master_{7};
};

TEST_F(ModuleBackplaneLineTest, SendsAddressZeroWhileTheSettingsKeepTheirOwn) {
  ASSERT_EQ(sim_.Send(R"({"op":"module","address":3,"slot":4,"name":"B08P","type":48})"), R"({"ok":true})");
  ASSERT_EQ(sim_.Send(R"({"op":"select","slot":4})"), R"({"ok":true})");
  ASSERT_TRUE(Create(kBrask, {.address = 3, .parameters = "0,On Call,1000,0,1000"}, 0, kFlagNoAddressCheck));
  EXPECT_EQ(master_.ScanModule(module_), kResultOk);
  EXPECT_EQ(settings().address.load(), 3);
  EXPECT_EQ(sim_.Send(R"({"op":"log"})"), R"({"log":["~001","~003000","$00M","$002","%0000300000"],"broadcasts":0})");
}

}  // namespace
}  // namespace velmora::modules::testing
