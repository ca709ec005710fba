// The module object and its system group: model matching, the order of the
// groups' calls, the timing of both series on a driven tick, and the
// module-level channels.
#include <gtest/gtest.h>

#include "module_config.h"
#include "module_fixture.h"

namespace velmora::modules::testing {
namespace {

using Requests = std::vector<std::string>;

TEST_F(ModuleTest, MatchesTheModelIgnoringCaseAndGivesEachGroupItsCount) {
  EXPECT_TRUE(Create(kBrask, {.model = "bRASK-tEST2"}));
  EXPECT_EQ(GroupCalls(), (std::vector<std::string>{"AI:init 8 @1", "DO:init 4 @1"}));
  module_->Release();
  module_ = nullptr;
  EXPECT_FALSE(Create(kBrask, {.model = "Brask-Tes"}));
  EXPECT_FALSE(Create(kTolm, {.model = "Brask-Test"}));
  EXPECT_FALSE(Create(kBrask, {.parameters = "0,On Call,200,3"}));  // refused text
  int count = 0;
  EXPECT_EQ(LibraryNames(kBrask, &count), kBraskNames);
  EXPECT_EQ(count, 2);
  module_->Release();
  module_ = CreateFamilyModule(kBrask);  // released without Init
}

TEST_F(ModuleTest, FirstScanSendsTheConfigurationThenTheGroups) {
  ASSERT_TRUE(Create(kBrask, {.parameters = "2,Continuous,200,3,1000"}, 10000, kFlagChecksum));
  EXPECT_TRUE(module_->IsDue());  // never scanned
  GroupCalls().clear();
  const Requests first = Scan();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0], "~011" + first[0].substr(4));
  EXPECT_EQ(first[1].substr(0, 7), "~013164");
  EXPECT_EQ(first[2].substr(0, 4), "$01M");
  EXPECT_EQ(first[3].substr(0, 4), "$012");
  EXPECT_EQ(first[4].substr(0, 11), "%0101000042");  // checksum on, format 2
  // Continuous class: the unchanged output group is skipped.
  EXPECT_EQ(GroupCalls(), (std::vector<std::string>{"AI:init commands", "DO:init commands", "AI:cycle commands"}));
  GroupCalls().clear();
  OutputGroup::changed = true;
  EXPECT_TRUE(Scan().empty());  // the logging groups add no commands of their own
  EXPECT_EQ(GroupCalls(), (std::vector<std::string>{"AI:cycle commands", "DO:cycle commands"}));
  GroupCalls().clear();
  module_->Exchange();
  EXPECT_EQ(GroupCalls(), (std::vector<std::string>{"AI:exchange", "DO:exchange"}));
}

TEST_F(ModuleTest, BraskTiming) {
  ASSERT_TRUE(Create(kBrask, {.parameters = "0,Periodic,500,2000,200,3,1000"}));
  Scan();
  settings().last_result.store(kResultOk);
  ClockStepTick(499);
  EXPECT_FALSE(module_->IsDue());
  ClockStepTick(1);
  EXPECT_TRUE(module_->IsDue());
  Scan();
  settings().last_result.store(kResultTimeout);
  ClockStepTick(999);
  EXPECT_FALSE(module_->IsDue());
  ClockStepTick(1);
  EXPECT_TRUE(module_->IsDue());
  EXPECT_EQ(Scan().front(), "~011");  // after a failure the configuration again
}

TEST_F(ModuleTest, BraskOnCallRetriesAFailureAndServesEdges) {
  ASSERT_TRUE(Create(kBrask, {}));  // 0,On Call,200,3,1000
  module_->Exchange();
  EXPECT_TRUE(module_->IsDue());
  Scan();
  EXPECT_FALSE(module_->IsDue());
  Bool(1) = 1;
  module_->Exchange();
  EXPECT_TRUE(module_->IsDue());
  EXPECT_EQ(Scan(), Requests{});  // the edge is served, no configuration
  module_->Exchange();            // held true: no further edge
  EXPECT_FALSE(module_->IsDue());
  settings().last_result.store(kResultTimeout);
  ClockStepTick(1000);
  EXPECT_TRUE(module_->IsDue());  // Brask retries every fail interval
}

TEST_F(ModuleTest, TolmOnCallWaitsForTheNextEdgeAfterAFailure) {
  ASSERT_TRUE(
      Create(kTolm, {.model = "Tolm-Test", .parameters = "0,On Call,200,3", .result_channel = "Connect State"}));
  Scan();
  settings().last_result.store(kResultTimeout);
  ClockStepTick(100000);
  EXPECT_FALSE(module_->IsDue());
  Bool(1) = 1;
  module_->Exchange();
  EXPECT_TRUE(module_->IsDue());
  EXPECT_EQ(Udint(1), uint32_t{kResultTimeout});  // "Connect State"
}

TEST_F(ModuleTest, ContinuousAfterAFailure) {
  // Brask: only by its timing until the configuration went out again.
  ASSERT_TRUE(Create(kBrask, {.parameters = "0,Continuous,200,3,1000"}));
  Scan();
  EXPECT_TRUE(module_->IsDue());  // the input group asks
  settings().last_result.store(kResultTimeout);
  ClockStepTick(999);
  EXPECT_FALSE(module_->IsDue());
  ClockStepTick(1);
  EXPECT_TRUE(module_->IsDue());
  module_->Release();
  module_ = nullptr;
  // Tolm: due through its input group at once.
  ASSERT_TRUE(Create(kTolm, {.model = "Tolm-Test", .parameters = "0,Continuous,200,3"}));
  Scan();
  settings().last_result.store(kResultTimeout);
  EXPECT_TRUE(module_->IsDue());
  InputGroup::changed = false;
  EXPECT_FALSE(module_->IsDue());
  ClockStepTick(1000);
  EXPECT_TRUE(module_->IsDue());  // the fixed 1000 ms of the Tolm rule
}

TEST_F(ModuleTest, ResetWatchdogEdgeGoesFirstInTheNextScan) {
  ASSERT_TRUE(Create(kBrask, {.parameters = "0,Continuous,200,3,1000"}));
  Scan();
  InputGroup::changed = false;
  EXPECT_FALSE(module_->IsDue());
  Bool(2) = 1;
  module_->Exchange();
  EXPECT_TRUE(module_->IsDue());  // the edge alone makes it due
  EXPECT_EQ(Scan(), Requests{"~011"});
  EXPECT_FALSE(module_->IsDue());
}

TEST_F(ModuleTest, BackplaneModuleKeepsItsAddressAndSendsZero) {
  ASSERT_TRUE(Create(kBrask, {.address = 3}, 0, kFlagNoAddressCheck));
  EXPECT_EQ(settings().address.load(), 3);
  const Requests first = Scan();
  ASSERT_EQ(first.size(), 5u);
  for (const std::string& request : first) EXPECT_EQ(request.substr(1, 2), "00") << request;
  EXPECT_EQ(first[4].substr(0, 5), "%0000");
  EXPECT_EQ(GroupCalls().front(), "AI:init 6 @0");
  // The configuration record is left as it was.
  ModuleConfigView config;
  ASSERT_TRUE(ReadModuleConfig(vmdb(), node_, &config));
  EXPECT_EQ(config.address, 3);
}

TEST_F(ModuleTest, StatusAndScanTimeChannels) {
  ASSERT_TRUE(Create(kBrask, {}));
  module_->Exchange();
  EXPECT_EQ(Udint(1), 0u);
  Scan();
  settings().last_result.store(kResultTimeout);
  module_->Exchange();
  EXPECT_EQ(Udint(1), 100u);
  EXPECT_EQ(Udint(2), 0u);  // not written before the second scan
  ClockStepTick(1234);
  Scan();
  settings().last_result.store(kResultOk);
  module_->Exchange();
  EXPECT_EQ(Udint(1), 0u);
  EXPECT_EQ(Udint(2), 1234u);
}

}  // namespace
}  // namespace velmora::modules::testing
