/*
 * Turns a seed into one run of the simulated pair: the wiring first, then single faults, then
 * requests, then perhaps one matched pair of events, and last the sort by time and the end of the
 * run. A single random engine feeds the draws in program order, so a draw added, dropped or moved
 * changes what the same seed gives from there on. Describe turns a finished schedule into text and
 * draws nothing.
 */
#include "redundancy/simulation/fault_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "redundancy/simulation/sim_unit.h"

namespace velmora::sim {
namespace {

// 0.1 to 30 s, short ones as likely as long ones: each decade in turn.
uint32_t DrawDuration(std::mt19937_64& rng, double low_ms = 100, double high_ms = 30000) {
  // Uniform in the exponent, not in the time: with the defaults half the draws fall below about
  // 1.7 s, the root of 100 times 30000. Both bounds must be above zero for the logarithm.
  std::uniform_real_distribution<double> exponent(std::log10(low_ms), std::log10(high_ms));
  return static_cast<uint32_t>(std::pow(10.0, exponent(rng)));
}

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStall: return "stall";
    case FaultKind::kKill: return "kill";
    case FaultKind::kCut: return "cut";
    case FaultKind::kFlap: return "flap";
    case FaultKind::kCutFollowed: return "cut-followed";
    case FaultKind::kStarve: return "starve";
    case FaultKind::kSwitch: return "switch";
    case FaultKind::kDownload: return "download";
  }
  return "?";
}

// Links to cut: any of the seven; without the cable never both LANs at once,
// since nothing could tell two active units of it (the layer's limit).
uint8_t DrawLinks(std::mt19937_64& rng, bool cable) {
  // Draws again until the set is allowed: without the cable 6 and 7 hold both LAN bits and are
  // thrown away, so 1 to 5 stay equally likely.
  for (;;) {
    const auto links = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 7)(rng));
    if (cable || (links & (kLan1 | kLan2)) != (kLan1 | kLan2)) return links;
  }
}

}  // namespace

FaultSchedule DrawSchedule(uint64_t seed) {
  std::mt19937_64 rng(seed);
  FaultSchedule s;
  s.seed = seed;
  std::uniform_int_distribution<uint32_t> percent(0, 99);
  s.wiring.serial_cable = percent(rng) >= 10;
  s.wiring.addresses_move = percent(rng) >= 25;
  s.wiring.grain_ms = percent(rng) < 50 ? 1 : std::uniform_int_distribution<uint32_t>(2, 5)(rng);
  s.wiring.b_starts_ms = std::uniform_int_distribution<uint32_t>(0, 5000)(rng);
  // The tick's 32-bit wrap falls inside some runs.
  s.wiring.clock_start = percent(rng) < 20 ? 0xFFFFFFFFu - std::uniform_int_distribution<uint32_t>(0, 60000)(rng)
                                           : static_cast<uint32_t>(rng());
  const uint32_t active_ms = std::uniform_int_distribution<uint32_t>(20000, 70000)(rng);
  const int faults = std::uniform_int_distribution<int>(1, 6)(rng);
  const int requests = std::uniform_int_distribution<int>(0, 3)(rng);
  // Events are drawn from 3 s on, yet B may start as late as 5 s, so one can fall before B runs.
  std::uniform_int_distribution<uint32_t> when(3000, active_ms);
  std::uniform_int_distribution<int> unit(0, 1);
  for (int i = 0; i < faults; ++i) {
    FaultEvent e;
    e.at_ms = when(rng);
    e.unit = unit(rng);
    const uint32_t kind = percent(rng);
    // The bounds add up: 25 in 100 are stalls, 15 kills, 20 cuts, 10 flaps, 15 cuts of the
    // followed LAN and 15 starved threads. A draw of 45 passes 25 and 40 and gives a cut.
    if (kind < 25) {
      e.kind = FaultKind::kStall;
      // Half of them on a 10 ms grain around every threshold of the layer.
      e.for_ms = percent(rng) < 50 ? 400 + 10 * std::uniform_int_distribution<uint32_t>(0, 110)(rng) : DrawDuration(rng);
    } else if (kind < 40) {
      e.kind = FaultKind::kKill;
      e.for_ms = DrawDuration(rng);
    } else if (kind < 60) {
      e.kind = FaultKind::kCut;
      e.links = DrawLinks(rng, s.wiring.serial_cable);
      e.for_ms = DrawDuration(rng);
    } else if (kind < 70) {
      e.kind = FaultKind::kFlap;
      e.links = DrawLinks(rng, s.wiring.serial_cable);
      e.for_ms = DrawDuration(rng, 500, 20000);
      e.period_ms = DrawDuration(rng, 50, 2000);
    } else if (kind < 85) {
      e.kind = FaultKind::kCutFollowed;
      // Only the serial bit is drawn here; no LAN bit is set, as the followed LAN depends on the
      // state of the run.
      e.links = percent(rng) < 50 ? kSerialLine : 0;
      e.for_ms = DrawDuration(rng, 200, 30000);
    } else {
      e.kind = FaultKind::kStarve;
      e.pass = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, kUnitPasses - 1)(rng));
      e.for_ms = DrawDuration(rng, 100, 3000);
    }
    s.events.push_back(e);
  }
  for (int i = 0; i < requests; ++i) {
    FaultEvent e;
    e.at_ms = when(rng);
    e.unit = unit(rng);
    e.kind = percent(rng) < 70 ? FaultKind::kSwitch : FaultKind::kDownload;
    s.events.push_back(e);
  }
  // Faults that come in pairs: a switch whose partner dies within it (and
  // starts again later), a kill whose unit starts again at once, and a
  // switch whose partner is held up within it, before or after its
  // takeover (half of them on a 10 ms grain around the thresholds).
  const uint32_t paired = percent(rng);
  // Of 100 runs some 20 get the switch with a kill, 20 the quick restart, 15 the switch with a
  // stall, and 45 no pair.
  if (paired < 55) {
    const uint32_t at = when(rng);
    const int u = unit(rng);
    if (paired < 20) {
      s.events.push_back(FaultEvent{FaultKind::kSwitch, u, at});
      // A braced list is evaluated from left to right, so the delay is drawn before the duration;
      // as function arguments their order would be open.
      s.events.push_back(FaultEvent{FaultKind::kKill, 1 - u, at + std::uniform_int_distribution<uint32_t>(20, 1000)(rng),
                                    DrawDuration(rng, 2500, 30000)});
    } else if (paired < 40) {
      s.events.push_back(FaultEvent{FaultKind::kKill, u, at, std::uniform_int_distribution<uint32_t>(100, 500)(rng)});
    } else {
      s.events.push_back(FaultEvent{FaultKind::kSwitch, u, at});
      const uint32_t held =
          percent(rng) < 50 ? 400 + 10 * std::uniform_int_distribution<uint32_t>(0, 110)(rng) : DrawDuration(rng);
      s.events.push_back(
          FaultEvent{FaultKind::kStall, 1 - u, at + std::uniform_int_distribution<uint32_t>(20, 1000)(rng), held});
    }
  }
  // The events were added group by group, not by time. The sort is stable so that events of the
  // same millisecond keep the order they were added in.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const FaultEvent& a, const FaultEvent& b) { return a.at_ms < b.at_ms; });
  uint32_t last = active_ms;
  // A fault counts up to its end, not its start: with active_ms 40000 and a kill at 39000 for
  // 20000, last is 59000 and the run ends at 84000.
  for (const FaultEvent& e : s.events) last = std::max(last, e.at_ms + e.for_ms);
  s.end_ms = last + kQuietEndMs;
  return s;
}

std::string Describe(const FaultSchedule& s) {
  std::string text;
  char line[200];
  std::snprintf(line, sizeof line,
                "seed %llu: serial cable %s, addresses %s, grain %u ms, B starts at %u ms, tick from %u, end %u ms\n",
                static_cast<unsigned long long>(s.seed), s.wiring.serial_cable ? "yes" : "no",
                s.wiring.addresses_move ? "move" : "stay", s.wiring.grain_ms, s.wiring.b_starts_ms,
                s.wiring.clock_start, s.end_ms);
  text += line;
  for (const FaultEvent& e : s.events) {
    std::snprintf(line, sizeof line, "  %6u ms %-12s", e.at_ms, KindName(e.kind));
    text += line;
    switch (e.kind) {
      case FaultKind::kCut:
      case FaultKind::kFlap:
      case FaultKind::kCutFollowed:
        std::snprintf(line, sizeof line, " (%s%s%s%s)", e.kind == FaultKind::kCutFollowed ? "followed LAN " : "",
                      e.links & kSerialLine ? "serial " : "", e.links & kLan1 ? "LAN1 " : "", e.links & kLan2 ? "LAN2" : "");
        text += line;
        break;
      case FaultKind::kStarve:
        std::snprintf(line, sizeof line, " %s's %s thread", e.unit == 0 ? "A" : "B",
                      UnitPassName(static_cast<UnitPass>(e.pass)));
        text += line;
        break;
      // Stalls, kills, switches and downloads name their unit; for cuts and flaps the drawn unit
      // stays out of the text.
      default:
        text += e.unit == 0 ? " A" : " B";
        break;
    }
    if (e.kind != FaultKind::kSwitch && e.kind != FaultKind::kDownload) {
      std::snprintf(line, sizeof line, " for %u ms", e.for_ms);
      text += line;
    }
    if (e.kind == FaultKind::kFlap) {
      std::snprintf(line, sizeof line, ", every %u ms", e.period_ms);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace velmora::sim
