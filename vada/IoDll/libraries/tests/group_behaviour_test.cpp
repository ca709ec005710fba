// When the groups send what: writes after changes by scan class, edges and
// changes taken once, the module-level channels' switches.
#include "library_fixture.h"

namespace velmora::modules::testing {
namespace {

using namespace catalogue;

class GroupBehaviourTest : public LibraryTest {
 protected:
  std::string Cycle() {
    module_->Exchange();
    return Joined(Scan());
  }
};

TEST_F(GroupBehaviourTest, AnalogOutputsInTheContinuousClassWriteAfterAChangeOnly) {
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,Continuous,200,1,1000", {{"AO 0", kTypeReal, "30,0"},
                                                                         {"AO 1", kTypeReal, "30,0"}}}));
  Scan();  // configuration: every output written
  EXPECT_EQ(Cycle(), "@01DI #01");  // nothing changed: no writes (the digital outputs have none either)
  Real("AO 1") = 5.0f;
  EXPECT_EQ(Cycle(), "@01DI #01 #010+00.000 #011+05.000");  // both channels
  // A change that returns before the next scan keeps its mark.
  Real("AO 0") = 1.0f;
  module_->Exchange();
  Real("AO 0") = 0.0f;
  EXPECT_EQ(Cycle(), "@01DI #01 #010+00.000 #011+05.000");
  EXPECT_EQ(Cycle(), "@01DI #01");
}

TEST_F(GroupBehaviourTest, ByteOutputsWriteByVariant) {
  // brask01 writes only after a change, and a change that returns writes nothing.
  ASSERT_TRUE(Create(brask01, {"Brask-01W", "0,On Call,200,1,1000", {{"DO 2", kTypeBool}}}));
  Scan();
  EXPECT_EQ(Cycle(), "#01");
  Bool("DO 2") = 1;
  module_->Exchange();
  Bool("DO 2") = 0;
  EXPECT_EQ(Cycle(), "#01");
  Bool("DO 2") = 1;
  EXPECT_EQ(Cycle(), "#01 @01DO04");
  EXPECT_EQ(Cycle(), "#01");
  // brask08 in the continuous class: the same flicker is one write.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,Continuous,200,1,1000", {{"DO 1", kTypeBool}}}));
  Scan();
  EXPECT_EQ(Cycle(), "@01DI #01");
  Bool("DO 1") = 1;
  module_->Exchange();
  Bool("DO 1") = 0;
  EXPECT_EQ(Cycle(), "@01DI @01DO00 #01");
  // Both outputs read back: no write at all, the read-back on every scan.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,Continuous,200,1,1000", {{"DO 0", kTypeBool, "0,0,E"},
                                                                         {"DO 1", kTypeBool, "0,0,Enabled"}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 ~0150000 @01DI @01DI #01");
  EXPECT_EQ(Cycle(), "@01DI @01DI #01");
}

TEST_F(GroupBehaviourTest, EdgesAreTakenOnce) {
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,On Call,200,1,1000", {{"DI Counter 1", kTypeUdint},
                                                                      {"DI Reset 1", kTypeBool},
                                                                      {"Clear High 3", kTypeBool}}}));
  Bool("DI Reset 1") = 1;  // already true at the first exchange: an edge
  module_->Exchange();
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 ~0150000 @01CEC1 @01REC1 @01DI @01DO00 #01");
  EXPECT_EQ(Cycle(), "@01REC1 @01DI @01DO00 #01");  // held true: no more clears
  Bool("DI Reset 1") = 0;
  module_->Exchange();
  Bool("DI Reset 1") = 1;
  module_->Exchange();
  Bool("DI Reset 1") = 0;
  module_->Exchange();
  Bool("DI Reset 1") = 1;
  EXPECT_EQ(Cycle(), "@01CEC1 @01REC1 @01DI @01DO00 #01");  // two edges, one clear
  Bool("Clear High 3") = 1;
  for (int i = 0; i < 10; ++i) module_->Exchange();
  EXPECT_EQ(Joined(Scan()), "@01REC1 @01DI @01DO00 @01CHC3 #01");
  EXPECT_EQ(Joined(Scan()), "@01REC1 @01DI @01DO00 #01");
}

TEST_F(GroupBehaviourTest, ModuleLevelChannelsFollowTheirSwitches) {
  // tolm05 without a leading E: no cold-junction request, "CJC" stays 0.
  ASSERT_TRUE(Create(tolm05, {"Tolm-05", "0,30,On Call,200,1,X", {{"CJC"}, {"Set CJC"}, {"Enable CJC", kTypeBool}}}));
  Real("Set CJC") = 1.0f;
  Bool("Enable CJC") = 1;
  EXPECT_EQ(Cycle(), "~011 ~013000 $01M $012 %0101300000 #01");
  EXPECT_EQ(Real("CJC"), 0.0f);
  // tolm05 with E and only "Set CJC": the configuration adds "$AA9".
  ASSERT_TRUE(Create(tolm05, {"Tolm-05", "0,30,On Call,200,1,E", {{"Set CJC"}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101300000 $019-0000 #01");
  // brask05R: "Enable CJC" false all the time goes out with the configuration only.
  ASSERT_TRUE(Create(brask05R, {"Brask-05RW", "0,30,On Call,200,1,1000", {{"Enable CJC", kTypeBool}}}));
  EXPECT_EQ(Cycle(), "~011 ~013000 $01M $012 %0101300000 ~01C0 #01");
  EXPECT_EQ(Cycle(), "#01");
  Bool("Enable CJC") = 1;
  EXPECT_EQ(Cycle(), "~01C1 #01");
  Bool("Enable CJC") = 0;
  EXPECT_EQ(Cycle(), "~01C0 #01");
  // tolm02D in display mode 1: the mode goes out, the value never.
  ASSERT_TRUE(Create(tolm02D, {"Tolm-02D", "0,30,1,On Call,200,1", {{"LED Host Control"}}}));
  Real("LED Host Control") = 3.0f;
  EXPECT_EQ(Cycle(), "~011 ~013000 $01M $012 %0101300000 $0181 #01");
  Real("LED Host Control") = 4.0f;
  EXPECT_EQ(Cycle(), "#01");
}

TEST_F(GroupBehaviourTest, ContinuousModulesAreDueThroughTheirGroupsBySeries) {
  // After a failed scan a Brask module waits for its configuration scan; a
  // Tolm module stays due through its input group.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,Continuous,200,1,1000", {}}));
  Scan();
  ClockStepTick(10);
  EXPECT_TRUE(module_->IsDue());
  module_->GetScanSettings()->last_result.store(kResultTimeout);
  EXPECT_FALSE(module_->IsDue());
  ASSERT_TRUE(Create(tolm05, {"Tolm-05", "0,30,Continuous,200,1,E", {}}));
  Scan();
  ClockStepTick(10);
  module_->GetScanSettings()->last_result.store(kResultTimeout);
  EXPECT_TRUE(module_->IsDue());
}

TEST_F(GroupBehaviourTest, RefusedChannelSettingsLeaveTheChannelOut) {
  // A type code beyond the table, and a missing one: the outputs stay unbound.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,On Call,200,1,1000", {{"AO 0", kTypeReal, "36,0"}, {"AO 1", kTypeReal}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 ~0150000 @01DI @01DO00 #01");
  // A missing alarm item skips its request, not the range.
  ASSERT_TRUE(Create(brask08, {"Brask-08PW", "0,On Call,200,1,1000", {{"AI 2", kTypeReal, "05,H,+001.00"}}}));
  EXPECT_EQ(Joined(Scan()), "~011 ~013000 $01M $012 %0101000000 ~0150000 $017C2R05 @01DI @01DO00 #01");
  // AI 8 of eight inputs, AI -1 and AI x stay unbound; eight values are read.
  ASSERT_TRUE(Create(brask04, {"Brask-04W", "0,30,On Call,200,1,1000", {{"AI 8"}, {"AI -1"}, {"AI x"}, {"AI7"}}}));
  const std::vector<std::string> requests = Scan();
  EXPECT_EQ(Reply(requests.size() - 1, ">+01.000+02.000+03.000+04.000+05.000+06.000+07.000+08.000"), kResultOk);
  module_->Exchange();
  EXPECT_EQ(Real("AI 8"), 0.0f);
  EXPECT_EQ(Real("AI -1"), 0.0f);
  EXPECT_EQ(Real("AI x"), 0.0f);
  EXPECT_EQ(Real("AI7"), 8.0f);
}

}  // namespace
}  // namespace velmora::modules::testing
