#include "redundancy/simulation/fault_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace velmora::sim {
namespace {

// 0.1 to 30 s, short ones as likely as long ones: each decade in turn.
uint32_t DrawDuration(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> exponent(2.0, 4.4771);  // 100 ms .. 30000 ms
  return static_cast<uint32_t>(std::pow(10.0, exponent(rng)));
}

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStall: return "stall";
    case FaultKind::kKill: return "kill";
    case FaultKind::kCut: return "cut";
    case FaultKind::kSwitch: return "switch";
    case FaultKind::kDownload: return "download";
  }
  return "?";
}

}  // namespace

FaultSchedule DrawSchedule(uint64_t seed) {
  std::mt19937_64 rng(seed);
  FaultSchedule s;
  s.seed = seed;
  std::uniform_int_distribution<uint32_t> percent(0, 99);
  // One run in ten has no serial cable: then nothing cuts the LANs apart,
  // since nothing could tell two active units of it (the layer's limit).
  s.wiring.serial_cable = percent(rng) >= 10;
  s.wiring.b_starts_ms = std::uniform_int_distribution<uint32_t>(0, 5000)(rng);
  // The tick's 32-bit wrap falls inside some runs.
  s.wiring.clock_start = percent(rng) < 20 ? 0xFFFFFFFFu - std::uniform_int_distribution<uint32_t>(0, 60000)(rng)
                                           : static_cast<uint32_t>(rng());
  const uint32_t active_ms = std::uniform_int_distribution<uint32_t>(20000, 70000)(rng);
  const int faults = std::uniform_int_distribution<int>(1, 6)(rng);
  const int requests = std::uniform_int_distribution<int>(0, 3)(rng);
  std::uniform_int_distribution<uint32_t> when(3000, active_ms);
  std::uniform_int_distribution<int> unit(0, 1);
  for (int i = 0; i < faults; ++i) {
    FaultEvent e;
    e.at_ms = when(rng);
    e.unit = unit(rng);
    e.for_ms = DrawDuration(rng);
    const uint32_t kind = percent(rng);
    if (kind < 35) {
      e.kind = FaultKind::kStall;
    } else if (kind < 55) {
      e.kind = FaultKind::kKill;
    } else {
      e.kind = FaultKind::kCut;
      e.links = static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 7)(rng));
      if (!s.wiring.serial_cable) e.kind = FaultKind::kStall;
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
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const FaultEvent& a, const FaultEvent& b) { return a.at_ms < b.at_ms; });
  uint32_t last = active_ms;
  for (const FaultEvent& e : s.events) last = std::max(last, e.at_ms + e.for_ms);
  s.end_ms = last + kQuietEndMs;
  return s;
}

std::string Describe(const FaultSchedule& s) {
  std::string text;
  char line[160];
  std::snprintf(line, sizeof line, "seed %llu: serial cable %s, addresses %s, B starts at %u ms, tick from %u, end %u ms\n",
                static_cast<unsigned long long>(s.seed), s.wiring.serial_cable ? "yes" : "no",
                s.wiring.addresses_move ? "move" : "stay", s.wiring.b_starts_ms, s.wiring.clock_start, s.end_ms);
  text += line;
  for (const FaultEvent& e : s.events) {
    std::snprintf(line, sizeof line, "  %6u ms %-8s", e.at_ms, KindName(e.kind));
    text += line;
    if (e.kind != FaultKind::kCut) {
      text += e.unit == 0 ? " A" : " B";
    } else {
      std::snprintf(line, sizeof line, " (%s%s%s)", e.links & kSerialLine ? "serial " : "", e.links & kLan1 ? "LAN1 " : "",
                    e.links & kLan2 ? "LAN2" : "");
      text += line;
    }
    if (e.kind == FaultKind::kStall || e.kind == FaultKind::kKill || e.kind == FaultKind::kCut) {
      std::snprintf(line, sizeof line, " for %u ms", e.for_ms);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace velmora::sim
