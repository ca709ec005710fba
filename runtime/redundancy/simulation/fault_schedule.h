#pragma once
// What happens to a simulated pair of redundant units (simulated_pair.h): the
// pair's wiring, and the faults and requests of one run, each at a time of
// its own. A seed makes the same schedule every time.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::sim {

enum class FaultKind : uint8_t {
  kStall,        // the unit's process is held (no thread runs; its kernel still accepts connections)
  kKill,         // the unit's process dies; it starts again after `for_ms`
  kCut,          // the links in `links` carry nothing for `for_ms`
  kFlap,         // the links in `links` go and come back every `period_ms` for `for_ms`
  kCutFollowed,  // the LAN the passive unit follows on (and the serial line when `links` has it) cut for `for_ms`
  kStarve,       // one thread (`pass`) of the unit gets no processor for `for_ms`
  kSwitch,       // a switch to passive is asked of the unit
  kDownload,     // a workbench downloads new code to the unit and starts it
};

enum LinkBits : uint8_t { kSerialLine = 1, kLan1 = 2, kLan2 = 4, kAllLinks = 7 };

struct FaultEvent {
  FaultKind kind = FaultKind::kStall;
  int unit = 0;         // 0 A (the main), 1 B (the backup)
  uint32_t at_ms = 0;   // from the start of the run
  uint32_t for_ms = 0;  // stall, kill (until the restart), cut, flap, starve
  uint8_t links = 0;    // cut, flap, cut-followed (its serial bit)
  uint8_t pass = 0;     // starve: a UnitPass
  uint32_t period_ms = 0;  // flap
};

struct PairWiring {
  bool serial_cable = true;    // the serial alive line joins the units
  bool addresses_move = true;  // the configured LAN addresses follow the active unit
  uint32_t b_starts_ms = 0;    // A starts at 0
  uint32_t clock_start = 0;    // the system tick at the start (wraps are part of the run)
  uint32_t grain_ms = 1;       // a sleep ends up to this much later (a loaded machine)
};

struct FaultSchedule {
  uint64_t seed = 0;
  PairWiring wiring;
  std::vector<FaultEvent> events;  // in the order of their times
  uint32_t end_ms = 0;             // the run ends here, well after the last event
};

// A run of faults and requests drawn from the seed: stalls of either unit of
// 0.1-30 s (and on a 10 ms grain around every threshold, 0.4-1.5 s), kills
// with restarts after 0.1-30 s, cuts and flaps of each link and of any two or
// all three, the followed LAN cut with or without the serial line, one
// thread of a unit starved for 0.1-3 s, switches and downloads at any
// moment, faults in pairs (a switch whose partner is killed 0.02-1 s into
// it, or held up 0.02-1 s into it for 0.1-30 s; a kill whose unit starts
// again 0.1-0.5 s later), with or without the
// serial cable and addresses that move; a quiet time at the end in which
// the pair must settle.
FaultSchedule DrawSchedule(uint64_t seed);
// The events laid out, one a line, for a failure's report and a replay.
std::string Describe(const FaultSchedule& schedule);
// The quiet time every run ends with.
constexpr uint32_t kQuietEndMs = 25000;

}  // namespace velmora::sim
