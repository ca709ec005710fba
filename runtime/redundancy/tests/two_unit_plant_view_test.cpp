// The plant's view of two units, worked out from samples made up to the
// millisecond: a takeover's standstill and time, two units at once, a stale
// application resumed, a cold start beside data, a unit held up (whose one
// late answer must not read as running throughout), a cycle held while the
// unit answers, and a monitor held up itself (whose late samples must not
// read as a standstill).
#include "two_unit_plant_view.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

constexpr int kA = 0, kB = 1;

// Samples as the monitor takes them, every sampling interval, at made-up
// times in ms from a start.
class Script {
 public:
  PlantTime At(int ms) const { return start_ + Millis(ms); }

  // The unit runs from `from` to `to`, its counter `counter` at `from`.
  Script& Runs(int unit, int from, int to, int32_t counter) {
    for (int t = from; t <= to; t += static_cast<int>(kSampleInterval.count())) {
      Add(unit, t, UnitAnswer::kActive, counter + (t - from) / static_cast<int>(kCyclePeriod.count()));
    }
    return *this;
  }
  // Active, its counter standing at `counter`.
  Script& Stands(int unit, int from, int to, int32_t counter) {
    for (int t = from; t <= to; t += static_cast<int>(kSampleInterval.count())) {
      Add(unit, t, UnitAnswer::kActive, counter);
    }
    return *this;
  }
  Script& Passive(int unit, int from, int to) {
    for (int t = from; t <= to; t += static_cast<int>(kSampleInterval.count())) Add(unit, t, UnitAnswer::kPassive);
    return *this;
  }
  Script& Add(int unit, int at, UnitAnswer answer, std::optional<int32_t> counter = std::nullopt) {
    samples_.push_back({unit, At(at), answer, counter});
    return *this;
  }
  std::vector<PlantSample> Samples() const {
    std::vector<PlantSample> sorted = samples_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PlantSample& x, const PlantSample& y) { return x.at < y.at; });
    return sorted;
  }

 private:
  PlantTime start_ = PlantClock::now();
  std::vector<PlantSample> samples_;
};

struct Case {
  const char* name;
  std::function<void(Script&)> make;
  int overlap_ms, standstill_ms;
  int32_t rewind;
};

TEST(TwoUnitPlantView, OverlapStandstillAndRewindAsThePlantSawThem) {
  // Every script runs to 4000 ms; the view is of [100, 3900].
  const Case cases[] = {
      {"A killed at 1000, B takes over at 1600 with A's data",
       [](Script& s) { s.Runs(kA, 0, 1000, 1000).Passive(kB, 0, 1575).Runs(kB, 1600, 4000, 1100); }, 0, 610, 0},
      {"B joins A at 1000 with A's data: two units from then on",
       [](Script& s) { s.Runs(kA, 0, 4000, 1000).Passive(kB, 0, 975).Runs(kB, 1000, 4000, 1100); }, 2890, 0, 0},
      {"B runs on from A's data, then A resumes its stale application at 3000",
       [](Script& s) {
         s.Runs(kA, 0, 1000, 1000).Passive(kA, 1025, 2975).Runs(kA, 3000, 4000, 1100);
         s.Passive(kB, 0, 975).Runs(kB, 1000, 3000, 1100).Passive(kB, 3025, 4000);
       },
       0, 20, 200},
      {"B cold-starts beside A at 2000",
       [](Script& s) { s.Runs(kA, 0, 4000, 1000).Passive(kB, 0, 1975).Runs(kB, 2000, 4000, 0); }, 1890, 0, 1200},
      {"A held up from 1000 to 3000: its one late answer comes as it goes on",
       [](Script& s) { s.Runs(kA, 0, 1000, 1000).Add(kA, 3000, UnitAnswer::kActive, 1102).Runs(kA, 3025, 4000, 1105); },
       0, 2000, 0},
      {"A held up from 1000 to 3000 after two more cycles, B took over at 1800: A's late answer is no rewind",
       [](Script& s) {
         s.Runs(kA, 0, 1000, 1000).Add(kA, 3000, UnitAnswer::kActive, 1102).Passive(kA, 3025, 4000);
         s.Passive(kB, 0, 1775).Runs(kB, 1800, 4000, 1102);
       },
       0, 800, 0},
      {"A held up from 1000 to 2000, then runs on beside B, which took over at 1800",
       [](Script& s) {
         s.Runs(kA, 0, 1000, 1000).Add(kA, 2000, UnitAnswer::kActive, 1101).Runs(kA, 2025, 4000, 1102);
         s.Passive(kB, 0, 1775).Runs(kB, 1800, 4000, 1102);
       },
       1875, 800, 20},
      {"A answers, its cycle held from 1000 to 2010",
       [](Script& s) { s.Runs(kA, 0, 1000, 1000).Stands(kA, 1025, 1975, 1100).Runs(kA, 2000, 4000, 1100); },
       0, 1010, 0},
      {"the monitor held up for 300 ms while A runs",
       [](Script& s) { s.Runs(kA, 0, 1000, 1000).Runs(kA, 1300, 4000, 1130); }, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Script script;
    c.make(script);
    const PlantView view = ViewOf(script.Samples(), script.At(100), script.At(3900));
    // Times are known to a sampling interval; the counter to the lag.
    EXPECT_NEAR(view.overlap.count(), c.overlap_ms, kSampleInterval.count()) << c.name << ": " << view.Text();
    EXPECT_NEAR(view.standstill.count(), c.standstill_ms, kSampleInterval.count()) << c.name << ": " << view.Text();
    EXPECT_NEAR(view.rewind, c.rewind, kExchangeLagCycles) << c.name << ": " << view.Text();
  }
}

TEST(TwoUnitPlantView, TheTimeToANextAdvanceAndTheActiveAnswers) {
  Script s;
  s.Runs(kA, 0, 1000, 1000).Passive(kB, 0, 1575).Runs(kB, 1600, 3000, 1100);
  const auto samples = s.Samples();
  const auto takeover = NextAdvance(samples, kB, s.At(1000));
  ASSERT_TRUE(takeover.has_value());
  EXPECT_NEAR(takeover->count(), 600, kSampleInterval.count());
  EXPECT_EQ(NextAdvance(samples, kA, s.At(500)), Millis(0)) << "A ran then";
  EXPECT_FALSE(NextAdvance(samples, kA, s.At(1500)).has_value()) << "A never ran again";
  EXPECT_TRUE(AdvancedWithin(samples, kB, s.At(2500), s.At(3000)));
  EXPECT_FALSE(AdvancedWithin(samples, kA, s.At(1200), s.At(3000)));

  const PlantView view = ViewOf(samples, s.At(0), s.At(3000));
  EXPECT_EQ(view.active_answers[kA], 41);
  EXPECT_EQ(view.active_answers[kB], 57);

  // A unit that answers active above everything the plant had has run since
  // its last passive answer, though only one reading shows it.
  Script late;
  late.Runs(kA, 0, 1000, 1000).Passive(kB, 0, 1575).Add(kB, 1600, UnitAnswer::kActive, 1150);
  const auto first = NextAdvance(late.Samples(), kB, late.At(1000));
  ASSERT_TRUE(first.has_value());
  EXPECT_NEAR(first->count(), 590, kSampleInterval.count());
}

}  // namespace
}  // namespace velmora
