#pragma once
// One unit of a simulated pair: the layer's own code (redundancy_unit.h: its
// role thread, follower, server, serial link and cycle hooks) over a
// simulated world (the pair's network and serial cable, its clock) and a
// simulated owner: the stored code is a few bytes with the code's CRC, an
// application is a small VMDB whose 32-bit table counts the cycles it ran
// (DINT 0) under the code's epoch (DINT 1), and the life-cycle requests take
// simulated time. The unit's passes are the pair's loop's to run: each has
// the time it is due, which a stall of the unit or a starved thread moves
// on. The owner's calls take the time they take on the controller (reading
// and writing the code, building and releasing a copy): the pass that makes
// them is busy that long. A pass that asks to go on at once runs again at
// once, as a thread that only yields does.
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "redundancy/hand_over.h"
#include "redundancy/layer_owner.h"
#include "redundancy/layer_world.h"
#include "redundancy/redundancy_unit.h"
#include "redundancy/role_machine.h"
#include "redundancy/simulation/sim_network.h"
#include "redundancy/simulation/sim_serial.h"

namespace velmora::sim {

class SimUnit;

// What an application's data are: its code's epoch and the cycles it ran.
struct DataVersion {
  uint32_t epoch = 0;
  uint32_t cycles = 0;
  bool operator<(const DataVersion& o) const { return epoch != o.epoch ? epoch < o.epoch : cycles < o.cycles; }
  bool operator==(const DataVersion& o) const { return epoch == o.epoch && cycles == o.cycles; }
};

class SimApplication : public HeldApplication {
 public:
  SimApplication(SimUnit* unit, uint32_t epoch);
  ~SimApplication() override;
  SimApplication(const SimApplication&) = delete;
  SimApplication& operator=(const SimApplication&) = delete;
  Vmdb* data() override { return vmdb_; }
  uint32_t key() override { return 0; }
  DataVersion version() const;
  void CountCycle();
  // The pair's mark: these data were given up while their unit was held up
  // (its partner took over from it), as a kill's are, and never drive the
  // outputs again while the partner runs.
  void MarkLost(bool lost) const { lost_ = lost; }
  bool lost() const { return lost_; }

 private:
  SimUnit* unit_;
  Vmdb* vmdb_;
  mutable bool lost_ = false;
};

// What a unit tells the pair it runs in.
class PairEvents {
 public:
  virtual ~PairEvents() = default;
  virtual void Traced(int unit, const std::string& text) = 0;
  // A cycle of the unit's application drove the outputs.
  virtual void Drove(int unit, DataVersion data) = 0;
  // An application began to run on the unit (a takeover, a resume, a cold
  // start, or a cycle that ran on after a hand-over was refused); `download`:
  // the workbench started new code.
  virtual void Began(int unit, OwnerRequest how, DataVersion data, bool download) = 0;
  // A takeover or a resume did not start (its drivers did not open).
  virtual void StartFailed(int unit, OwnerRequest how) = 0;
  // The unit's role thread carries out a decision.
  virtual void Decided(int unit, const RoleDecision& decision) = 0;
  // The unit kept its running application aside (a hand-over or a yield).
  virtual void KeptAside(int unit, OwnerRequest why, DataVersion data) = 0;
  // One of the unit's threads did what a thread of the layer must not: it
  // spun (asked to go on at once, again and again, and moved nothing), or
  // its pass blocked for longer than its turn may take.
  virtual void ThreadFault(int unit, const std::string& what) = 0;
};

enum class UnitPass : uint8_t { kRole, kFollower, kServer, kSerial, kCycle, kOwner };
constexpr int kUnitPasses = 6;
const char* UnitPassName(UnitPass p);

class SimUnit {
 public:
  SimUnit(int index, uint32_t mode, SimNetwork* network, SimSerialCable* cable, const uint32_t* now,
          uint32_t clock_start, PairEvents* events, uint64_t seed, uint32_t grain_ms, const RoleRules& rules);
  ~SimUnit();

  // The process starts with the stored code it has (which outlives it).
  void Boot();
  // The process dies: its kernel closes what it had open.
  void Kill();
  bool alive() const { return unit_ != nullptr; }
  int index() const { return index_; }

  // Scheduling: when each pass is due; a stall holds every pass, a starved
  // thread one.
  uint32_t due(UnitPass p) const { return due_[static_cast<int>(p)]; }
  void HoldUntil(uint32_t t);                // every pass
  void StarveUntil(UnitPass p, uint32_t t);  // one pass
  void RunPass(UnitPass p);

  // Requests of the outside world.
  void AskSwitch();
  // A workbench downloads new code to this (active) unit and starts it;
  // false when the unit does not take it now.
  bool Download(uint32_t epoch);

  // What the unit is and holds, for the pair's checks.
  const RedundancyUnit* unit() const { return unit_.get(); }
  const RoleMachine* machine() const;
  bool runs_cycle() const { return running_ != nullptr && cycle_on_; }
  const SimApplication* running() const { return running_.get(); }
  bool request_under_way() const { return request_ != nullptr; }
  uint32_t code_epoch() const;
  const std::set<const SimApplication*>& applications() const { return applications_; }
  uint32_t last_drove() const { return last_drove_; }
  bool drove_ever() const { return drove_ever_; }
  std::string query() const;

  // The applications register themselves, so the checks see every copy of
  // the plant's data the unit holds.
  void Register(const SimApplication* a) { applications_.insert(a); }
  void Unregister(const SimApplication* a) { applications_.erase(a); }

 private:
  class World;
  class Owner;
  class Running;
  struct Request;

  uint32_t Now() const { return *now_; }
  uint32_t Jitter(uint32_t low, uint32_t high);
  // The pass under way spends this long in a call (to the owner).
  void Charge(uint32_t low_ms, uint32_t high_ms) { pass_cost_ += Jitter(low_ms, high_ms); }
  void CountBusyPass(UnitPass p);
  uint32_t CyclePass();
  uint32_t OwnerPass();
  void StartCycle(OwnerRequest how, bool download = false);
  void Finish(Request& r);

  const int index_;
  const uint32_t mode_;
  SimNetwork* network_;
  SimSerialCable* cable_;
  const uint32_t* now_;
  const uint32_t clock_start_;
  PairEvents* events_;
  std::mt19937_64 rng_;
  const uint32_t grain_ms_;
  const RoleRules rules_;

  std::vector<uint8_t> code_;  // the stored "j8.cod"
  std::unique_ptr<World> world_;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Running> running_app_;
  std::unique_ptr<RedundancyUnit> unit_;
  std::set<const SimApplication*> applications_;

  uint32_t due_[kUnitPasses] = {};
  uint32_t starved_until_[kUnitPasses] = {};
  // The pass under way: the time its calls took so far, and what it moved
  // (bytes sent and received on sockets and the serial line).
  uint32_t pass_cost_ = 0;
  uint64_t moved_ = 0;
  // Passes that asked to go on at once and moved nothing, in the second
  // counted from busy_since_.
  uint32_t busy_since_[kUnitPasses] = {};
  uint32_t busy_passes_[kUnitPasses] = {};

  // The owner's request under way, and the running application with its cycle.
  std::unique_ptr<Request> request_;
  std::unique_ptr<SimApplication> running_;
  bool cycle_on_ = false;
  bool waiting_end_ = false;
  uint32_t wait_since_ = 0;
  uint32_t deadline_ = 0;
  uint32_t last_drove_ = 0;
  bool drove_ever_ = false;
};

// The stored code of an epoch, with the code's CRC.
std::vector<uint8_t> SimCode(uint32_t epoch);
uint32_t SimCodeEpoch(const std::vector<uint8_t>& code);

}  // namespace velmora::sim
