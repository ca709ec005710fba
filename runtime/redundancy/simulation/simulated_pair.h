#pragma once
// Two redundant units in one process, on a simulated clock. Each unit runs
// the layer's own code (sim_unit.h: its role thread, follower, alive links,
// server, serial link, partner asking, feed and cycle hooks); only the world
// is simulated: the clock, the network and the serial cable (sim_network.h,
// sim_serial.h), the scheduling of each unit's threads, and the life-cycle
// owner with the application's data. One deterministic loop runs every
// pass when it is due, millisecond by millisecond, through a fault schedule
// (fault_schedule.h). After every step the pair checks what the plant sees:
// - its data never go back: while at most one fault is active, no unit
//   drives the outputs with data older than the newest data any living unit
//   holds: by not a cycle while the same unit drives on, by no more than
//   the exchange's lag (kExchangeLagCycles) where another unit takes over;
// - of two units, never both drive the outputs for more than two cycles in
//   a row while at most one fault is active (one unit stalled, killed or one
//   of its threads starved, or one or two of the three links cut);
// - no takeover, resume or cold start decided while the partner is active
//   and its words arrive on a link;
// - the unit that yields holds the older data;
// - a kill of an active unit that its partner follows with a filled copy,
//   with no other fault, is taken over within kKillTakeOverMs with its
//   data (kKillRestartTakeOverMs when it starts again at once); a frozen
//   one within kTakeOverMs; a planned switch with no fault stops the plant
//   at most kSwitchStandstillMs, and one whose partner is killed in it
//   lets the unit that asked it run its data again within
//   kSwitchKillStandstillMs of the request; one whose partner is held up
//   in it (before its takeover or just after it) stops the plant at most
//   kSwitchFreezeStandstillMs from the request;
// - data given up while their unit was held up (its partner took over from
//   it) never drive the outputs again;
// - the layer's threads never spin (ask again and again to go on at once
//   and move nothing), and the role thread's turn never spends longer than
//   an alive period in calls;
// - roles: once every fault has ended and kSettleMs has passed, at most one
//   unit is active; kLivenessMs after the last fault or request an
//   application runs on exactly one unit (or on the one alive), and the
//   other, alive, follows it with a filled copy wherever it can reach it;
// - what the machine believes it holds is what the unit holds; no cold
//   start while this unit, or a partner within its reach, holds data; the
//   query tells each unit's real state.
// A failure stops the run and says what, when, the schedule and the units'
// last words; the same schedule replays it exactly.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redundancy/layer_owner.h"
#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/sim_unit.h"

namespace velmora::sim {

// How far a prepared copy may lag behind the data it copies: the cycle whose
// data are on their way when the partner goes, and a few more.
constexpr uint32_t kExchangeLagCycles = 5;
constexpr uint32_t kKillTakeOverMs = 1000;
// A killed unit started again at once holds nothing: its partner, which
// holds the data, takes over within this time of the kill all the same.
constexpr uint32_t kKillRestartTakeOverMs = 1100;
constexpr uint32_t kSwitchStandstillMs = 1200;
// A partner killed within kSwitchKillWindowMs of a switch's request: the
// unit that handed its application over runs it again within
// kSwitchKillStandstillMs of the request.
constexpr uint32_t kSwitchKillWindowMs = 1000;
constexpr uint32_t kSwitchKillStandstillMs = 2000;
// A partner held up within kSwitchKillWindowMs of a switch's request, for
// however long: some unit drives the outputs within this of the request.
constexpr uint32_t kSwitchFreezeStandstillMs = 3000;
// After a fault or a request, the longest an application may take to run on
// exactly one unit: a backup that has never connected tries for
// kFirstConnectWaitMs, a switch waits kHandOverWaitMs, and asking and lead
// waits come on top.
constexpr uint32_t kLivenessMs = 15000;

struct PairFigures {
  uint32_t longest_settle_ms = 0;        // from the end of the faults until one active unit at most
  uint32_t longest_one_runner_ms = 0;    // from a fault or request until exactly one unit runs the application
  uint32_t longest_takeover_ms = 0;      // from the kill of a followed active unit until its partner runs
  uint32_t longest_frozen_takeover_ms = 0;  // likewise from the stall of one
  uint32_t longest_overlap_ms = 0;       // both units drove the outputs, with at most one fault active
  uint32_t longest_standstill_ms = 0;    // of a planned switch with no fault
  uint32_t longest_restart_takeover_ms = 0;  // from the kill of a followed active unit started again at once
  uint32_t longest_switch_kill_ms = 0;   // from a switch's request until the unit that asked it runs again, its partner killed
  uint32_t longest_switch_freeze_ms = 0;  // from a switch's request until a unit drives, its partner held up in it
  uint32_t takeovers = 0, resumes = 0, cold_starts = 0, yields = 0, switches = 0, refusals = 0, kills_taken_over = 0;
  uint32_t restarts_taken_over = 0, switch_kills_resumed = 0, switch_freezes_ended = 0;
};

// An application started on a unit: when, how, and with what data.
struct PairStart {
  uint32_t at_ms = 0;
  int unit = 0;
  OwnerRequest how = OwnerRequest::kColdStart;  // kTakeOver, kResume or kColdStart
  DataVersion data;
};

// How a pair runs besides its schedule.
struct PairOptions {
  bool verbose = false;  // the log says every decision and every cycle that drove the outputs
  RoleRules rules;       // the role machines' own (a test's mutant ones prove the checks)
};

class SimulatedPair {
 public:
  explicit SimulatedPair(const FaultSchedule& schedule, const PairOptions& options = PairOptions{});
  ~SimulatedPair();
  SimulatedPair(const SimulatedPair&) = delete;
  SimulatedPair& operator=(const SimulatedPair&) = delete;

  // One millisecond; false once a check has failed (failure() says which).
  bool Step();
  // Steps to the schedule's end; true when every check held.
  bool Run();
  // Steps until `ms` from the start (or a failure).
  bool RunUntil(uint32_t ms);

  uint32_t elapsed_ms() const;
  const std::string& failure() const;
  const PairFigures& figures() const;

  // What a case looks at: 0 A, 1 B.
  const RoleMachine* machine(int unit) const;  // null while the unit is dead
  bool runs_application(int unit) const;       // alive, not held, its outputs driven lately
  DataVersion data_version(int unit) const;    // of its running application; 0 when none
  std::string query(int unit) const;           // its answer to "j8red?"
  // Every line a unit traced, and what the pair did, with their times.
  const std::vector<std::string>& log() const;
  const std::vector<PairStart>& starts() const;
  // The data each switch handed over.
  const std::vector<DataVersion>& handed_over() const;
  size_t count_in_log(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a schedule to its end. True when every check held; else *failure
// (when given) holds the report.
bool RunSchedule(const FaultSchedule& schedule, PairFigures* figures, std::string* failure,
                 const PairOptions& options = PairOptions{});

}  // namespace velmora::sim
