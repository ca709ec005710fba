#pragma once
// What the plant saw of two units, worked out from samples of their counters
// (two_unit_plant_monitor.h takes them). The counter application's DINT 1
// grows by one every cycle a unit runs, so its counter is what the unit
// drives its outputs with: while it grows, that unit drives the plant.
//
// From the samples come: the longest time both units' counters advanced
// together (two units driving outputs), the longest time neither advanced
// (the plant stood still), any rewind (the counter of a unit that runs is
// below the highest counter seen before by more than the exchange lag), and
// the time from an event (a kill, a switch request) to a unit's next advance.
//
// Plain code over the samples, so that its own tests drive it with samples
// made up to the millisecond.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using PlantClock = std::chrono::steady_clock;
using PlantTime = PlantClock::time_point;
using Millis = std::chrono::milliseconds;

// The counter application's cycle.
constexpr Millis kCyclePeriod{10};
// How often the monitor samples each unit. A measured time may lie off by
// about this much (an advance is only known to lie between two samples).
constexpr Millis kSampleInterval{25};
// The follower's copy trails the active unit by the cycle whose data is on
// its way, and the unit's last sample may trail what it ran before a kill or
// a switch by a sampling interval (two or three cycles): a counter this many
// cycles below the highest seen is no rewind.
constexpr int32_t kExchangeLagCycles = 5;

enum class UnitAnswer : uint8_t {
  kNone,     // no answer (killed, or the link broke)
  kActive,   // "j8red=S;..."
  kPassive,  // "j8red=C..."
};

inline UnitAnswer AnswerOf(const std::string& text) {
  if (text.rfind("j8red=S;", 0) == 0) return UnitAnswer::kActive;
  if (text.rfind("j8red=C", 0) == 0) return UnitAnswer::kPassive;
  return UnitAnswer::kNone;
}

struct PlantSample {
  int unit = 0;  // 0 A, 1 B
  // When the answer came: a unit that is held up answers as it goes on, and
  // it is then that it read its counter.
  PlantTime at{};
  UnitAnswer answer = UnitAnswer::kNone;
  // The unit's own counter, only when it was read between two answers as
  // active (a passive unit's gateway would answer with its partner's).
  std::optional<int32_t> counter;
};

struct PlantView {
  Millis overlap{0};     // longest time both units' counters advanced together
  Millis standstill{0};  // longest time neither unit's counter advanced
  int32_t rewind = 0;    // most cycles a running counter stood below the highest seen, beyond the lag
  int active_answers[2] = {0, 0};

  std::string Text() const {
    return "overlap " + std::to_string(overlap.count()) + " ms, standstill " + std::to_string(standstill.count()) +
           " ms, rewind " + std::to_string(rewind) + " cycles, active answers A " +
           std::to_string(active_answers[0]) + " B " + std::to_string(active_answers[1]);
  }
};

struct PlantInterval {
  PlantTime from, to;
};

// One pass over the samples in time order: the stretches each unit ran and
// the rewinds.
class PlantAnalysis {
 public:
  explicit PlantAnalysis(const std::vector<PlantSample>& samples) {
    std::vector<PlantInterval> pieces[2];
    for (const PlantSample& s : samples) Take(s, pieces[s.unit]);
    for (int unit = 0; unit < 2; ++unit) runs_[unit] = RunsOf(pieces[unit]);
  }

  // Each from its first advance to its last.
  const std::vector<PlantInterval>& runs(int unit) const { return runs_[unit]; }

  // The most cycles a running counter stood below the highest seen before it.
  int32_t RewindWithin(PlantTime from, PlantTime to) const {
    int32_t most = 0;
    for (const Rewind& r : rewinds_) {
      if (r.at >= from && r.at <= to) most = std::max(most, r.cycles);
    }
    return most;
  }

 private:
  struct Reading {
    PlantTime at;
    int32_t counter;
    std::optional<int32_t> highest;  // the highest counter seen up to this reading
  };
  struct UnitState {
    std::optional<Reading> last;          // since its last passive answer
    std::optional<PlantTime> passive_at;  // its last passive answer
    std::optional<int32_t> highest_when_passive;
  };
  struct Rewind {
    PlantTime at;
    int32_t cycles;
  };

  // Where a unit ran between two readings `cycles` apart: throughout, when
  // the readings are close enough for that; else (it was held up between
  // them, and answered the later reading once it went on) for the cycles'
  // time right after the earlier reading: the few cycles it ran between a
  // reading and being held; a unit that held up its cycle on going on runs
  // none, and one that ran on shows its run in the readings after.
  static bool HeldBetween(PlantTime from, PlantTime to, int32_t cycles) {
    return to - from > kCyclePeriod * cycles + kSampleInterval;
  }
  static PlantInterval RunBetween(PlantTime from, PlantTime to, int32_t cycles) {
    if (!HeldBetween(from, to, cycles)) return {from, to};
    return {from, from + kCyclePeriod * cycles};
  }

  void Take(const PlantSample& s, std::vector<PlantInterval>& pieces) {
    UnitState& unit = units_[s.unit];
    if (s.answer == UnitAnswer::kPassive) {
      unit.last.reset();
      unit.passive_at = s.at;
      unit.highest_when_passive = highest_;
      return;
    }
    if (!s.counter) return;  // nothing known, nothing ended
    const int32_t counter = *s.counter;
    std::optional<PlantInterval> ran;
    // The highest counter the run is judged against: as at the earlier
    // reading when the cycles it ran belong there.
    std::optional<int32_t> judged = highest_;
    if (unit.last) {
      if (counter > unit.last->counter) {
        ran = RunBetween(unit.last->at, s.at, counter - unit.last->counter);
        if (HeldBetween(unit.last->at, s.at, counter - unit.last->counter)) judged = unit.last->highest;
      }
    } else if (unit.passive_at && unit.highest_when_passive &&
               counter - *unit.highest_when_passive > kExchangeLagCycles) {
      // Active since its last passive answer, and already above everything
      // the plant had: it has run since then.
      ran = RunBetween(*unit.passive_at, s.at, counter - *unit.highest_when_passive);
    }
    if (ran) {
      pieces.push_back(*ran);
      if (judged && *judged - counter > kExchangeLagCycles) rewinds_.push_back({s.at, *judged - counter});
    }
    highest_ = std::max(highest_.value_or(INT32_MIN), counter);
    unit.last = Reading{s.at, counter, highest_};
  }

  // Touching pieces make one run; an advance is placed in the middle of the
  // two readings around it, so a run goes from the middle of its first piece
  // to the middle of its last.
  static std::vector<PlantInterval> RunsOf(const std::vector<PlantInterval>& pieces) {
    std::vector<PlantInterval> runs;
    for (size_t i = 0; i < pieces.size();) {
      size_t last = i;
      PlantTime end = pieces[i].to;
      while (last + 1 < pieces.size() && pieces[last + 1].from <= end) end = std::max(end, pieces[++last].to);
      const PlantTime from = pieces[i].from + (pieces[i].to - pieces[i].from) / 2;
      const PlantTime to = end - (pieces[last].to - pieces[last].from) / 2;
      runs.push_back({from, std::max(from, to)});
      i = last + 1;
    }
    return runs;
  }

  UnitState units_[2];
  std::optional<int32_t> highest_;
  std::vector<Rewind> rewinds_;
  std::vector<PlantInterval> runs_[2];
};

inline Millis Span(PlantTime from, PlantTime to) {
  return to > from ? std::chrono::duration_cast<Millis>(to - from) : Millis(0);
}

// The samples (in time order) seen over [from, to]; what came before `from`
// counts for the highest counter seen.
inline PlantView ViewOf(const std::vector<PlantSample>& samples, PlantTime from, PlantTime to) {
  const PlantAnalysis analysis(samples);
  PlantView view;
  for (const PlantInterval& a : analysis.runs(0)) {
    for (const PlantInterval& b : analysis.runs(1)) {
      view.overlap = std::max(view.overlap, Span(std::max({a.from, b.from, from}), std::min({a.to, b.to, to})));
    }
  }
  std::vector<PlantInterval> both = analysis.runs(0);
  both.insert(both.end(), analysis.runs(1).begin(), analysis.runs(1).end());
  std::sort(both.begin(), both.end(), [](const PlantInterval& x, const PlantInterval& y) { return x.from < y.from; });
  PlantTime still_from = from;
  for (const PlantInterval& run : both) {
    if (run.to < from || run.from > to) continue;
    view.standstill = std::max(view.standstill, Span(still_from, run.from));
    still_from = std::max(still_from, run.to);
  }
  view.standstill = std::max(view.standstill, Span(still_from, to));
  view.rewind = analysis.RewindWithin(from, to);
  for (const PlantSample& s : samples) {
    if (s.at >= from && s.at <= to && s.answer == UnitAnswer::kActive) ++view.active_answers[s.unit];
  }
  return view;
}

// From `after` to the unit's next advance (0 when it was running then);
// nothing when it has not advanced since.
inline std::optional<Millis> NextAdvance(const std::vector<PlantSample>& samples, int unit, PlantTime after) {
  const PlantAnalysis analysis(samples);
  for (const PlantInterval& run : analysis.runs(unit)) {
    if (run.to >= after) return Span(after, std::max(run.from, after));
  }
  return std::nullopt;
}

// The unit advanced at some time within [from, to].
inline bool AdvancedWithin(const std::vector<PlantSample>& samples, int unit, PlantTime from, PlantTime to) {
  const PlantAnalysis analysis(samples);
  for (const PlantInterval& run : analysis.runs(unit)) {
    if (run.to >= from && run.from <= to) return true;
  }
  return false;
}

}  // namespace
}  // namespace velmora
