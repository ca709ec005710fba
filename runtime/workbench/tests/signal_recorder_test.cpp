// The signal recorder cycle by cycle on a built VMDB: the cycle stamp and the
// wall clock are driven by the test, the BOOLs are set directly.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/os_clock.h"
#include "foundation/vmdb.h"
#include "workbench/signal_recorder.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

// Size of the table of BOOLs. The signal and trigger indexes below all lie under 16, and 0 is left
// unused because in a trigger or signal list it means none.
constexpr uint16_t kBools = 16;
constexpr uint16_t kA = 5, kB = 6, kC = 7, kStart = 10, kStop = 11;

// The defaults give a recorder that is configured but has nothing to start it, samples by cycle
// and not by time, and records A, B and C. Each test changes just the fields it is about.
struct Config {
  uint16_t flags = kRecorderConfigured;
  uint32_t period = 0;
  uint16_t start_trigger = 0, stop_trigger = 0, start_delay = 0, stop_delay = 0;
  std::vector<uint16_t> signals{kA, kB, kC};
};

class SignalRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A frozen wall clock lets the tests compare the recorder's date and time of day with
    // CurrentDate and CurrentTimeOfDay exactly, however long the test takes.
    ClockFreezeWallTime(1700000000, 250);
    vmdb_ = BuildFromImage(CounterApp().SetSizing(tools::ValueTable::k8Bit, kBools, kBools, 0).Build());
    ASSERT_NE(vmdb_, nullptr);
    status_ = GetVmdbStatus(vmdb_);
    recorder_ = GetSignalRecorder(vmdb_);
    ASSERT_NE(recorder_, nullptr);
  }
  void TearDown() override {
    FreeBuilt(vmdb_);
    // The frozen clock is process-wide, so it is released here or later tests would run with it.
    ClockReleaseAll();
  }

  void Set(uint16_t index, uint8_t value) { VmdbTableData(vmdb_, kTable8Bit)[index] = value; }
  // The words as instruction 480 carries them, in the code's order.
  void Configure(const Config& c) {
    // The period is split into two words, high word first, and the number of signals comes right
    // before the signals. Three signals give 8 + 3 words, which is 22 bytes.
    std::vector<uint16_t> words{c.flags,         static_cast<uint16_t>(c.period >> 16),
                                static_cast<uint16_t>(c.period), c.start_trigger,
                                c.stop_trigger,  c.start_delay,
                                c.stop_delay,    static_cast<uint16_t>(c.signals.size())};
    words.insert(words.end(), c.signals.begin(), c.signals.end());
    std::vector<uint8_t> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) StoreU16(bytes.data() + 2 * i, words[i]);
    ConfigureSignalRecorder(vmdb_, bytes.data());
  }
  // One application cycle: the stamp moves on, the sampling step runs.
  void Cycle(uint32_t milliseconds = 10) {
    // Cycles count from 1, and the number goes up before the sampling. A test that wants a change
    // to be seen in cycle N therefore makes it while cycle_ + 1 is N, before it calls Cycle.
    ++cycle_;
    status_->cycle_stamp += milliseconds;
    SampleSignalRecorder(vmdb_);
  }
  // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
  // undefined.
  uint64_t Count() const { return uint64_t{recorder_->count_high} << 32 | recorder_->count_low; }
  bool Recording() const { return (recorder_->flags & kRecorderRecording) != 0; }

  Vmdb* vmdb_ = nullptr;
  VmdbStatus* status_ = nullptr;
  SignalRecorder* recorder_ = nullptr;
  int cycle_ = 0;
};

TEST_F(SignalRecorderTest, StartsAtOnceAndSamplesSignalsInListOrderUpToTheFirstNone) {
  // Signal i of the list becomes bit i of the sample. In 5, 0, 7 the 0 ends the list, so the 7
  // behind it is left out and the sample is 0x01, not 0x05.
  struct Case {
    const char* what;
    std::vector<uint16_t> signals;
    uint8_t expected;  // A, B and C all TRUE
  } cases[] = {
      {"three signals", {kA, kB, kC}, 0x07},
      {"indexes 5, 0, 7: only 5", {5, 0, 7}, 0x01},
      {"an index outside the table ends the list", {kA, 60000, kC}, 0x01},
      {"only the first 8 of 9", {kA, kA, kA, kA, kA, kA, kA, kA, kA}, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(kA, 1);
    // A BOOL counts as TRUE for any value but 0, and it must still set just its own bit: B as 2
    // gives 0x07 together with A and C.
    Set(kB, 2);
    Set(kC, 1);
    Config config;
    // The words also carry two state bits that belong to the recorder. Filled must be gone
    // afterwards; Recording is set again, this time because the recorder starts at once.
    config.flags = kRecorderConfigured | kRecorderStartAtOnce | kRecorderRecording | kRecorderFilled;
    config.signals = c.signals;
    Configure(config);
    EXPECT_EQ(recorder_->flags, kRecorderConfigured | kRecorderStartAtOnce | kRecorderRecording | kRecorderStarted)
        << "the state bits of the words are dropped";
    Cycle();  // the cycle whose program configured it stores the first sample
    EXPECT_EQ(recorder_->fill, 1);
    EXPECT_EQ(recorder_->samples[0], c.expected);
    EXPECT_EQ(recorder_->last_sample, 1u) << "without a period the second field counts samples";
  }
}

TEST_F(SignalRecorderTest, NothingHappensUntilConfiguredAndConfiguringClearsTheRecord) {
  Cycle();
  EXPECT_EQ(Count(), 0u);
  Config config;
  config.flags = kRecorderStartAtOnce;  // without 0x0001
  Configure(config);
  Cycle();
  EXPECT_EQ(Count(), 0u);
  config.flags |= kRecorderConfigured;
  Configure(config);
  Cycle();
  Cycle();
  EXPECT_EQ(Count(), 2u);
  // Configuring with the same words still starts an empty record; it does not continue the two
  // samples taken before.
  Configure(config);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(recorder_->fill, 0);
  // Null instead of words switches the recorder off by clearing its flags, the configured bit
  // included.
  ConfigureSignalRecorder(vmdb_, nullptr);
  EXPECT_EQ(recorder_->flags, 0);
}

TEST_F(SignalRecorderTest, StartTriggerCountsOnlyEdgesAfterConfiguration) {
  // Set before Configure, so the recorder takes TRUE as the trigger's starting level. It has to
  // fall and rise again before recording starts.
  Set(kStart, 1);
  Config config;
  config.start_trigger = kStart;
  Configure(config);
  Cycle();
  Cycle();
  EXPECT_FALSE(Recording()) << "TRUE at configuration is no edge";
  Set(kStart, 0);
  Cycle();
  EXPECT_FALSE(Recording());
  Set(kStart, 1);
  Cycle();
  EXPECT_TRUE(Recording());
  EXPECT_EQ(Count(), 1u) << "the trigger's cycle takes the first sample";

  config.flags |= kRecorderStartFalling;
  // The trigger is still TRUE from the rising edge above, so this configuration sees TRUE as the
  // starting level and the next change to 0 is a falling edge.
  Configure(config);
  Set(kStart, 0);
  Cycle();
  EXPECT_TRUE(Recording()) << "falling edge";
}

TEST_F(SignalRecorderTest, StartDelayOfThreeCyclesGivesTheFirstSampleInCycleThirteen) {
  Config config;
  config.start_trigger = kStart;
  config.start_delay = 3;
  Configure(config);
  int first = 0;
  while (cycle_ < 20) {
    // The edge falls in cycle 10. Three cycles of delay put the first sample in cycle 13, and
    // cycles 13 to 20 make the 8 samples checked at the end.
    if (cycle_ + 1 == 10) Set(kStart, 1);
    Cycle();
    if (first == 0 && Count() == 1) first = cycle_;
  }
  EXPECT_EQ(first, 13);
  EXPECT_EQ(Count(), 8u);
}

TEST_F(SignalRecorderTest, StopDelayOfTwoStillSamplesTwoCyclesThenStampsTheStop) {
  Config config;
  config.flags |= kRecorderStartAtOnce;
  config.stop_trigger = kStop;
  config.stop_delay = 2;
  Configure(config);
  std::vector<int> sampled;
  while (cycle_ < 30) {
    if (cycle_ + 1 == 20) Set(kStop, 1);
    const uint64_t before = Count();
    Cycle();
    // A changed count is how the test notices that this cycle took a sample. The stop edge comes
    // in cycle 20 and the delay of 2 keeps cycles 21 and 22, so cycles 1 to 22 are listed.
    if (Count() != before) sampled.push_back(cycle_);
  }
  EXPECT_EQ(sampled.back(), 22);
  EXPECT_EQ(sampled.size(), 22u);
  EXPECT_FALSE(Recording());
  EXPECT_EQ(recorder_->date, CurrentDate());
  EXPECT_EQ(recorder_->time_of_day, CurrentTimeOfDay());
  // Guards the comparison above, which would also hold if both times were 0.
  EXPECT_NE(recorder_->time_of_day, 0u);
}

TEST_F(SignalRecorderTest, AFullBufferStopsOrWrapsAround) {
  for (bool stop_when_full : {true, false}) {
    SCOPED_TRACE(stop_when_full);
    Config config;
    config.flags |= kRecorderStartAtOnce | (stop_when_full ? kRecorderStopWhenFull : 0);
    Configure(config);
    // A stays FALSE for the whole first round and goes TRUE right after it, so a 1 in samples[0]
    // can come just from the sample that wrapped around.
    Set(kA, 0);
    for (uint32_t i = 0; i < kRecorderSamples; ++i) Cycle();
    EXPECT_NE(recorder_->flags & kRecorderFilled, 0);
    Set(kA, 1);
    Cycle();
    if (stop_when_full) {
      EXPECT_FALSE(Recording());
      // When the recorder stops, fill keeps the full 900. When it wraps, fill starts over and is 1
      // after the next sample, so there it tells the write position and not how many samples are
      // valid.
      EXPECT_EQ(recorder_->fill, kRecorderSamples);
      EXPECT_EQ(Count(), 900u);
      EXPECT_EQ(recorder_->date, 0u) << "a full buffer stops without a stamp";
    } else {
      EXPECT_TRUE(Recording());
      EXPECT_EQ(recorder_->fill, 1);
      EXPECT_EQ(recorder_->samples[0], 1) << "the 901st sample overwrites the first";
      EXPECT_EQ(Count(), 901u);
    }
  }
}

TEST_F(SignalRecorderTest, AStoppedRecorderDoesNotStartAgain) {
  Config config;
  config.stop_trigger = kStop;
  config.stop_delay = 5;
  Configure(config);
  // Starts the recorder by call, since this configuration has no start trigger and does not start
  // at once.
  TriggerSignalRecorder(vmdb_, true);
  Cycle();
  Set(kStop, 1);
  Cycle();  // the stop delay runs
  // Stops at once, although the stop trigger's delay of 5 cycles has just begun. The ten cycles
  // below are twice that delay, enough for a leftover one to show itself.
  TriggerSignalRecorder(vmdb_, false);
  EXPECT_FALSE(Recording());
  const uint64_t count = Count();
  for (int i = 0; i < 10; ++i) Cycle();
  TriggerSignalRecorder(vmdb_, true);
  Cycle();
  EXPECT_FALSE(Recording()) << "neither the delay left over nor a second start restarts it";
  EXPECT_EQ(Count(), count);
}

TEST_F(SignalRecorderTest, WithAPeriodSamplesAndDelaysRunInMilliseconds) {
  // The stamp reaches 0 after 26 ms, which is in the fourth cycle of 7 ms, while the start delay
  // runs. Elapsed time must come from unsigned differences; comparing stamps directly would go
  // wrong here.
  status_->cycle_stamp = 0xFFFFFFFFu - 25;  // the tick wraps during the run
  Config config;
  config.period = 20;
  config.start_trigger = kStart;
  config.stop_trigger = kStop;
  config.start_delay = 2;  // 40 ms
  config.stop_delay = 3;   // 60 ms
  Configure(config);
  std::vector<int> sampled;
  while (cycle_ < 40) {
    if (cycle_ + 1 == 3) Set(kStart, 1);
    if (cycle_ + 1 == 20) Set(kStop, 1);
    const uint64_t before = Count();
    // Three cycles of 7 ms are the first multiple that reaches the period of 20 ms: 14 is too
    // short, 21 is enough. That is why samples lie three cycles apart.
    Cycle(7);
    if (Count() != before) sampled.push_back(cycle_);
  }
  // Cycles of 7 ms. The trigger rises in cycle 3; 42 ms later (cycle 9) the
  // 40 ms start delay has run out and recording starts; a sample follows
  // every period: cycles 12, 15, 18. The stop trigger in cycle 20 restarts the
  // sample clock and sets 60 ms; the samples of cycles 23 and 26 take 42 ms of
  // it, the one of cycle 29 the rest, and recording stops after it.
  EXPECT_EQ(sampled, (std::vector<int>{12, 15, 18, 23, 26, 29}));
  EXPECT_FALSE(Recording());
}

TEST_F(SignalRecorderTest, ExportsAreBigEndianAndTheSampleExportStampsWhileRecording) {
  Config config;
  config.flags |= kRecorderStartAtOnce;
  // Each byte of the period and the delays differs from its neighbours, so a wrong byte order in
  // the export cannot pass.
  config.period = 0x00010002;
  config.start_delay = 0x0304;
  config.stop_delay = 0x0506;
  config.start_trigger = kStart;
  config.stop_trigger = kStop;
  config.signals = {kA, kC};
  Configure(config);
  uint8_t settings[kRecorderSettingsSize];
  ASSERT_TRUE(ExportRecorderSettings(vmdb_, settings));
  // The length word 30 does not count itself. The delays come before the triggers here, while the
  // configuration words have the triggers first. Elements not listed are zero, which covers the
  // unused signal slots.
  const uint8_t expected_settings[kRecorderSettingsSize] = {0, 30, 0x05, 0x03, 0, 1, 0, 2, 3, 4, 5, 6,
                                                             0, kStart, 0, kStop, 0, kA, 0, kC};
  EXPECT_EQ(std::memcmp(settings, expected_settings, sizeof settings), 0);

  Set(kC, 1);
  // Moves the stamp by exactly one period of 65538 ms, so that one sample is due.
  status_->cycle_stamp += 0x00010002;
  SampleSignalRecorder(vmdb_);
  EXPECT_EQ(recorder_->date, 0u);
  uint8_t samples[kRecorderSamplesSize];
  ASSERT_TRUE(ExportRecorderSamples(vmdb_, samples));
  // The length again leaves out its own two bytes: a header of 22 bytes and 900 samples make 922,
  // so 920 is stored.
  EXPECT_EQ(LoadBe16(samples), 920);
  EXPECT_EQ(LoadBe32(samples + 2), 0u);
  EXPECT_EQ(LoadBe32(samples + 6), 1u);
  EXPECT_EQ(LoadBe16(samples + 10), recorder_->flags);
  EXPECT_EQ(LoadBe16(samples + 12), 1);
  EXPECT_EQ(LoadBe32(samples + 14), CurrentDate()) << "stamped by the export while recording";
  EXPECT_EQ(LoadBe32(samples + 18), CurrentTimeOfDay());
  // C is second in the list and TRUE, which gives bit 1; A is FALSE, so bit 0 stays clear.
  EXPECT_EQ(samples[22], 0x02);
}

}  // namespace
}  // namespace velmora::testing
