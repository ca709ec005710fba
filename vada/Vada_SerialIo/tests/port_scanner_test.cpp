// The poll thread's work on a line in memory: which module a pass takes, what
// one scan sends, how replies, time-outs and retries end it, the host-alive
// broadcast and the backplane's slot selection, on a clock the test drives.
#include <deque>
#include <memory>

#include "kovsdk/kovsdk_backplane.h"
#include "port_scanner.h"
#include "scanner_fixture.h"
#include "serial_master.h"

namespace velmora::serialio::testing {
namespace {

// A PortScanner is driven on the test's own thread, one Pass at a time, over a MemoryLine that
// records requests and queues the responder's answers. Time moves when a test steps the frozen
// clock or the scanner calls Pause, which adds 1 ms, so time-outs and ticks come out exact.
// Results are read back from the modules' scan settings, the commands' last replies, the captured
// traces and ScanLog, a process-wide list that SetUp clears. The scanner refers to the line, lock
// and state of the fixture and must be gone before they are.
class PortScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScanLog().clear();
    ClockFreezeTick(1000);
  }
  void TearDown() override {
    // Destroying the scanner calls Release on its modules, so this has to happen while modules_
    // still holds them.
    scanner_.reset();
    ClockReleaseAll();
  }
  PortScanner& Make(const LineSettings& settings = {"COM7"}) {
    // The new scanner is built before the assignment destroys the old one, which then releases its
    // modules.
    scanner_ = std::make_unique<PortScanner>(line_, lock_, state_, settings);
    return *scanner_;
  }
  // Answers every request with "!" + the request.
  void Echo() {
    line_.responder = [](const std::string& request) { return std::vector<std::string>{"!" + request + "\r"}; };
  }

  // Modules outlive the scanner that releases them.
  ScriptedModule& New(std::string name, int32_t scan_class, std::vector<std::string> commands = {},
                      int32_t retries = 0, int32_t timeout_ms = 20) {
    // A deque keeps references to its elements valid when it grows at the end; with a vector, the
    // modules handed out earlier would move.
    return modules_.emplace_back(std::move(name), scan_class, std::move(commands), retries, timeout_ms);
  }

  std::deque<ScriptedModule> modules_;
  MemoryLine line_;
  vada::DriverLock lock_;
  std::atomic<int32_t> state_{kPollRun};
  TraceCapture traces_;
  std::unique_ptr<PortScanner> scanner_;
};

TEST_F(PortScannerTest, WeightedRoundRobinGivesEachClassItsShare) {
  ScriptedModule &a = New("A", 0), &b = New("B", 0), &c = New("C", 0), &d = New("D", 0), &p = New("P", 2);
  PortScanner& scanner = Make();
  for (ScriptedModule* m : {&a, &b, &c, &d, &p}) scanner.AddModule(m);
  std::vector<std::string> taken;
  for (int i = 0; i < 8; ++i) {
    scanner.Pass();
    // A pass may take no module. Without the check on current(), such a pass would repeat the last
    // name in the log.
    taken.push_back(scanner.current() == nullptr ? "-" : ScanLog().back());
  }
  // Class 0 gets three turns, the empty class 1 is skipped, class 2 gets one, and a pass without a
  // module follows. Class 0 then resumes at D, where it left off, not at A.
  EXPECT_EQ(taken, (std::vector<std::string>{"A", "B", "C", "P", "-", "D", "A", "B"}));

  // A class with nothing due gives its turn to the next.
  for (ScriptedModule* m : {&a, &b, &c, &d}) m->due = false;
  ScriptedModule& k = New("K", 1);
  scanner.AddModule(&k);
  ScanLog().clear();
  for (int i = 0; i < 4; ++i) scanner.Pass();
  // Four passes give three scans: K twice for class 1, P once for class 2, and one pass that takes
  // nothing.
  EXPECT_EQ(ScanLog(), (std::vector<std::string>{"K", "K", "P"}));

  scanner_.reset();
  // K was added after P but is released before it, so the class decides and not the order of
  // adding.
  EXPECT_EQ(ScanLog(), (std::vector<std::string>{"K", "K", "P", "release A", "release B", "release C", "release D",
                                                 "release K", "release P"}))
      << "released in class order 0, 1, 2";
}

TEST_F(PortScannerTest, AScanSendsItsCommandsInOrderAndRecordsTheTicks) {
  Echo();
  ScriptedModule& m = New("M", 1, {"#01", "$012"});
  Make().AddModule(&m);
  ClockFreezeTick(5000);
  scanner_->Pass();
  EXPECT_EQ(line_.requests, (std::vector<std::string>{"#01", "$012"}));
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 0);
  EXPECT_EQ(m.GetScanSettings()->last_scan_tick.load(), 5000u);
  EXPECT_EQ(m.commands()[1].last_reply, "!$012");
  ClockStepTick(40);
  scanner_->Pass();
  EXPECT_EQ(m.GetScanSettings()->previous_scan_tick.load(), 5000u);
  // The replies are ready at the first read, so the first scan needs no Pause and the clock stands
  // at exactly 5000 + 40.
  EXPECT_EQ(m.GetScanSettings()->last_scan_tick.load(), 5040u);

  // A module with nothing to send: the scan only moves the ticks.
  ScriptedModule& empty = New("E", 1);
  line_.requests.clear();
  Make().AddModule(&empty);
  scanner_->Pass();
  EXPECT_TRUE(line_.requests.empty());
  EXPECT_EQ(empty.GetScanSettings()->last_scan_tick.load(), ClockTickMs());
}

TEST_F(PortScannerTest, RepliesInPiecesAreCollectedAndLateBytesAreDropped) {
  line_.responder = [](const std::string& request) {
    // For "#01" the pieces are "!", "#0" and "1" with the CR, one per read; the command reports an
    // incomplete reply until the CR is there.
    return std::vector<std::string>{"!", request.substr(0, 2), request.substr(2) + "\r"};
  };
  ScriptedModule& m = New("M", 1, {"#01", "#02"});
  Make().AddModule(&m);
  // This text starts with '!' and ends in CR, so it would pass as the answer to "#01" if the input
  // were not emptied before sending.
  line_.input.push_back("!stale\r");  // a reply that came too late for an earlier request
  scanner_->Pass();
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 0);
  EXPECT_EQ(m.commands()[0].last_reply, "!#01");
  EXPECT_EQ(m.commands()[1].last_reply, "!#02");
}

TEST_F(PortScannerTest, WritesTheRequestInAsManyPiecesAsTheQueueTakes) {
  Echo();
  // "$01M" and its CR are 5 bytes, so they take three writes of 2, 2 and 1.
  line_.write_room = 2;
  ScriptedModule& m = New("M", 1, {"$01M"});
  Make().AddModule(&m);
  scanner_->Pass();
  EXPECT_EQ(line_.requests, std::vector<std::string>{"$01M"});
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 0);
}

struct RetryCase {
  const char* name;
  int32_t retries;
  std::vector<bool> answers;  // per request sent: answered or silent
  std::vector<std::string> requests;
  std::vector<std::string> traces;
  int32_t result;
};

// The allowance is not renewed for each command. In the second case "#01" uses up the one retry,
// so the first silence on "#02" ends the scan with 100 and "#03" is never sent. In the third case
// the two retries cover one failure each on "#01" and "#02", and the scan ends with 0. A failure
// that is retried traces "Retry"; the one that ends the scan traces "Timeout" instead.
TEST_F(PortScannerTest, RetriesAreOneAllowanceForTheWholeScan) {
  const RetryCase cases[] = {
      {"three time-outs with two retries", 2, {false, false, false},
       {"#01", "#01", "#01"},
       {"COM7 Retry: #01\r", "COM7 Retry: #01\r", "Timeout: COM7, #01\r"}, 100},
      {"one retry used by the first command", 1, {false, true, false},
       {"#01", "#01", "#02"},
       {"COM7 Retry: #01\r", "Timeout: COM7, #02\r"}, 100},
      {"failures spread over the scan", 2, {false, true, false, true, true},
       {"#01", "#01", "#02", "#02", "#03"},
       {"COM7 Retry: #01\r", "COM7 Retry: #02\r"}, 0},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    line_.requests.clear();
    ClearTraces();
    size_t sent = 0;
    // The lambda refers to locals of this loop turn, so it must be replaced before the line is
    // used again.
    line_.responder = [&](const std::string& request) {
      const bool answer = sent < c.answers.size() && c.answers[sent];
      ++sent;
      return answer ? std::vector<std::string>{"!" + request + "\r"} : std::vector<std::string>{};
    };
    ScriptedModule& m = New("M", 1, {"#01", "#02", "#03"}, c.retries, 10);
    Make().AddModule(&m);
    scanner_->Pass();
    EXPECT_EQ(line_.requests, c.requests);
    EXPECT_EQ(Traces(), c.traces);
    EXPECT_EQ(m.GetScanSettings()->last_result.load(), c.result);
    scanner_.reset();
  }
}

TEST_F(PortScannerTest, ACompleteButWrongReplyFailsAtOnceAndIsReported) {
  line_.responder = [](const std::string&) { return std::vector<std::string>{"?01\r"}; };
  ScriptedModule& m = New("M", 1, {"#01"}, 0, 1000);
  Make().AddModule(&m);
  scanner_->Pass();
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 103);
  // Each wait step is one pause of 1 ms, so sitting out the time-out would take about 1000.
  EXPECT_LT(line_.pauses, 5u) << "no waiting for the time-out";
  EXPECT_EQ(Traces(), std::vector<std::string>{"Command error: COM7, #01\r, ?01\r"});
}

TEST_F(PortScannerTest, AReplyWithoutCarriageReturnThatFillsTheAreaIsBufferFull) {
  line_.responder = [](const std::string&) { return std::vector<std::string>{std::string(300, 'x')}; };
  ScriptedModule& m = New("M", 1, {"#01"}, 0, 1000);
  Make().AddModule(&m);
  scanner_->Pass();
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 101);
  ASSERT_EQ(Traces().size(), 1u);
  // The trace shows kAreaSize - 1 characters: one byte of the area is not filled with reply.
  EXPECT_EQ(Traces()[0], "Buffer full: COM7, #01\r, " + std::string(PortScanner::kAreaSize - 1, 'x'));

  // A long reply that fits is read whole.
  const std::string long_reply = "!" + std::string(141, '5');
  // The reply is 142 characters and the CR. Bytes of the 300 that did not fit may still be queued
  // and must be dropped before this request.
  line_.responder = [&](const std::string&) { return std::vector<std::string>{long_reply + "\r"}; };
  ScriptedModule& n = New("N", 1, {"#01"}, 0, 1000);
  Make().AddModule(&n);
  scanner_->Pass();
  EXPECT_EQ(n.commands()[0].last_reply, long_reply);
}

TEST_F(PortScannerTest, TheTimeOutHoldsAcrossTheTickWrapping) {
  // The clock starts 16 ticks before it wraps, so 50 ms end at tick 34. Comparing ticks by size
  // would time out at once, since the start is larger than 34; the unsigned difference from the
  // start stays right.
  ClockFreezeTick(0xFFFFFFF0u);
  ScriptedModule& m = New("M", 1, {"#01"}, 0, 50);
  Make().AddModule(&m);
  scanner_->Pass();
  EXPECT_EQ(m.GetScanSettings()->last_result.load(), 100);
  EXPECT_EQ(line_.pauses, 50u);
  EXPECT_EQ(ClockTickMs(), 0xFFFFFFF0u + 50);
}

TEST_F(PortScannerTest, AStopRequestEndsTheReplyWait) {
  ScriptedModule& m = New("M", 1, {"#01", "#02"}, 3, 100000);
  Make().AddModule(&m);
  line_.responder = [&](const std::string&) {
    // The stop arrives while the request is being written, before the wait begins. Neither the
    // three retries nor the 100000 ms time-out may hold it up, and giving up this way traces
    // nothing.
    state_.store(kPollStopRequest);
    return std::vector<std::string>{};
  };
  scanner_->Pass();
  EXPECT_EQ(line_.requests, std::vector<std::string>{"#01"});
  EXPECT_LT(line_.pauses, 2u);
  EXPECT_TRUE(Traces().empty());
}

TEST_F(PortScannerTest, HostAliveGoesOutEveryHalfWatchdogPeriod) {
  ClockFreezeTick(20000);
  // The last value is the watchdog period in ms, so a broadcast is due every 5000. No module is
  // added: the broadcast does not depend on one.
  Make({"COM3", false, false, 0, modules::kFlagChecksum, 10000});
  scanner_->Pass();
  // The checksum is the low byte of the character sum in hex: 7E + 2A + 2A = D2.
  EXPECT_EQ(line_.requests, std::vector<std::string>{"~**D2"}) << "at once, with the checksum";
  // Sent at 20000, the clock then reads 20001; this step makes it 24999, one short of due, and the
  // next reaches 25000.
  ClockStepTick(4998);  // the pause after sending took 1 ms
  scanner_->Pass();
  EXPECT_EQ(line_.requests.size(), 1u);
  ClockStepTick(1);
  scanner_->Pass();
  EXPECT_EQ(line_.requests.size(), 2u);
}

TEST_F(PortScannerTest, TheBackplaneLineSelectsTheModulesSlotBeforeEachRequest) {
  kovsim_BackplaneReset();
  // Slots 0 and 1 are empty and 2 to 8 hold a card, which gives the count of 2 that the settings
  // below are given.
  for (uint32_t slot = 0; slot < 9; ++slot) kovsim_SetCard(slot, slot < 2 ? nullptr : "Q06");
  ASSERT_EQ(CountUnusedSlots(), 2);
  Echo();
  ScriptedModule& m = New("M", 1, {"#00"});
  // On the backplane the module's address selects the slot, while the request itself carries 00.
  m.GetScanSettings()->address.store(3);
  Make({"COM0", true, true, 2, modules::kFlagNoAddressCheck, 0}).AddModule(&m);
  scanner_->Pass();
  EXPECT_EQ(kovsim_SelectedSlot(), 4) << "ONBOARD: 3 + 2 - 1";
  ScriptedModule& n = New("N", 1, {"#00"});
  n.GetScanSettings()->address.store(3);
  // The third value alone differs from the first scanner's: without it, 1 is not taken off, and
  // the same address 3 leads to slot 5 instead of 4.
  Make({"COM0", true, false, 2, modules::kFlagNoAddressCheck, 0}).AddModule(&n);
  scanner_->Pass();
  EXPECT_EQ(kovsim_SelectedSlot(), 5) << "COM0: 3 + 2";
  kovsim_BackplaneReset();
  // The count ends at the first slot that gives another answer than an empty one, here slot 9,
  // well before its limit of 256.
  EXPECT_EQ(CountUnusedSlots(), 9) << "nine empty slots, then a slot beyond the backplane";
}

}  // namespace
}  // namespace velmora::serialio::testing
