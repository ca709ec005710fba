#pragma once
// Two redundant units in one process, on a simulated clock: each unit's own
// role machine (role_machine.h) and the follower's own reaction to its
// partner's messages (follower_reaction.h), the query's own answer
// (query_answer.h), fed by simulated serial line, LAN 1 and LAN 2 and a
// simulated life cycle, and driven through a fault schedule
// (fault_schedule.h). After every step of kStepMs the pair checks:
// - roles: once every fault has ended and kSettleMs has passed, at most one
//   unit is active;
// - data: a takeover uses a copy that holds the partner's data; nothing kept
//   is given up while no newer copy is held; no cold start while this unit,
//   or a partner it can reach, holds a kept application or a copy; what the
//   machine believes it holds is what the unit holds; an active unit runs an
//   application (no "active" without one);
// - liveness: an active unit that dies or stalls while its partner follows it
//   with a filled copy, on LANs that carry, is replaced within kTakeOverMs;
//   kLivenessMs after the last fault or request an application runs on
//   exactly one unit (or on the one alive);
// - the query: each unit's answer tells its real state.
// A failure stops the run and says what, when, the schedule and the units'
// last words; the same schedule replays it exactly.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"

namespace velmora::sim {

constexpr uint32_t kStepMs = 10;
// After a fault or a request, the longest an application may take to run on
// exactly one unit: a backup that has never connected tries for
// kFirstConnectWaitMs, a switch waits kHandOverWaitMs, and asking and lead
// waits come on top.
constexpr uint32_t kLivenessMs = 15000;

struct PairFigures {
  uint32_t longest_settle_ms = 0;    // from the end of the faults until one active unit at most
  uint32_t longest_one_runner_ms = 0;  // from a fault or request until exactly one unit runs the application
  uint32_t longest_takeover_ms = 0;    // from the loss of a followed active unit until its partner runs
  uint32_t takeovers = 0, resumes = 0, cold_starts = 0, yields = 0, switches = 0, refusals = 0;
};

// An application started on a unit: when, how, and with what data.
struct PairStart {
  uint32_t at_ms = 0;
  int unit = 0;
  RoleAction how = RoleAction::kNone;  // kTakeOver, kResumeKept or kColdStart
  uint64_t version = 0;                // its data: cycles run (0 for a cold start)
};

class SimulatedPair {
 public:
  explicit SimulatedPair(const FaultSchedule& schedule);
  ~SimulatedPair();
  SimulatedPair(const SimulatedPair&) = delete;
  SimulatedPair& operator=(const SimulatedPair&) = delete;

  // One step; false once a check has failed (failure() says which).
  bool Step();
  // Steps to the schedule's end; true when every check held.
  bool Run();
  // Steps until `ms` from the start (or a failure).
  bool RunUntil(uint32_t ms);

  uint32_t elapsed_ms() const { return elapsed_; }
  const std::string& failure() const { return failure_; }
  const PairFigures& figures() const { return figures_; }

  // What a case looks at: 0 A, 1 B.
  const RoleMachine* machine(int unit) const;  // null while the unit is dead
  bool runs_application(int unit) const;       // alive, not held, its application's cycle running
  uint64_t data_version(int unit) const;       // of its running application; 0 when none
  std::string query(int unit) const;           // its answer to "j8red?"
  // Every line a unit traced, and what the pair did, with their times.
  const std::vector<std::string>& log() const;
  const std::vector<PairStart>& starts() const;
  // The data each switch handed over: the cycles its application had run.
  const std::vector<uint64_t>& handed_over() const;
  size_t count_in_log(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t elapsed_ = 0;
  std::string failure_;
  PairFigures figures_;
};

// Runs a schedule to its end. True when every check held; else *failure
// (when given) holds the report.
bool RunSchedule(const FaultSchedule& schedule, PairFigures* figures, std::string* failure);

}  // namespace velmora::sim
