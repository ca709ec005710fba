#pragma once
// One redundant unit's layer: its role feed and view, serial alive link,
// redundancy server, follower and role thread, over the world it sees
// (layer_world.h) and the owner it asks (layer_owner.h). The runtime has one
// (redundancy_layer.h), whose passes its own threads drive (unit_threads.h);
// the simulated pair has two in one process, whose passes its loop drives.
//
// The passes of one unit:
//   the role thread's turn (RoleThread::Turn), every 10 ms;
//   the follower's pass (RedundancyClient::FollowerPass), about every 1 ms;
//   the server's pass (ServerPass), about every 1 ms;
//   the serial link's pass (SerialAliveLink::Pass), as it asks;
// and the application's cycle calls the cycle's hooks (UnitCycle).
#include <cstdint>
#include <memory>

#include "redundancy/layer_owner.h"
#include "redundancy/layer_world.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/role_feed.h"
#include "redundancy/role_machine.h"
#include "redundancy/serial_alive_link.h"

namespace velmora {

struct RedundancyServer;
class RoleThread;
struct RedundancyUnit;

// What the layer does at the application's cycle, on the cycle's thread.
class UnitCycle {
 public:
  explicit UnitCycle(RedundancyUnit* unit) : unit_(unit) {}
  // First thing of a cycle thread.
  void ThreadStart(Vmdb* vmdb);
  // Right after VmdbLock is taken: false holds the cycle (no I/O, no
  // programs). A cycle that begins longer than a pause after the last one
  // ended had the unit held up: its outputs are held until the role machine
  // has taken the pause, and then as long as the machine holds them.
  bool Start(Vmdb* vmdb, uint32_t now);
  // After the programs ran: whether the cycle's end waits for its data to go
  // to the partner (only for data this cycle copied), and whether they went.
  bool EndWaits() const;
  // One poll of the wait: a gap between two polls longer than a pause had
  // the unit held up inside the wait, which the next cycle counts.
  bool EndDone(uint32_t now);
  void EndTimedOut();
  // The cycle's end, its wait over: the next cycle's gap is counted from
  // here, so the layer's own wait is never read as the unit's pause.
  void Ended(uint32_t now);

 private:
  RedundancyUnit* unit_;
  bool began_ = false;
  uint32_t last_seen_ = 0;  // the last cycle's start or end, whichever came later
  bool copied_ = false;
  bool held_in_wait_ = false;
  uint32_t pause_seq_ = 0;
};

struct RedundancyUnit {
  RedundancyUnit(uint32_t runtime_mode, LayerWorld* world, LayerOwner* owner, const RoleRules& rules = RoleRules{});
  ~RedundancyUnit();
  RedundancyUnit(const RedundancyUnit&) = delete;
  RedundancyUnit& operator=(const RedundancyUnit&) = delete;

  // The alive link and the server, each traced when it cannot be had; the
  // unit goes on with what opened. Before any pass runs.
  void Open(const char* alive_config, uint16_t server_port);
  // Once no pass runs any more.
  void Close();

  const uint32_t mode;
  const RoleRules rules;
  LayerWorld* const world;
  LayerOwner* const owner;
  RoleFeed feed;
  RoleView view;
  SerialAliveLink serial;
  RedundancyServer* server = nullptr;
  RedundancyClient client;
  UnitCycle cycle;
  std::unique_ptr<RoleThread> role;
};

// The unit follows its partner at `now`: the machine says so (passive, on a
// LAN that carries), the follower's session runs and has heard the partner
// within the follower time-out. Each alone may be a turn behind when its
// thread was held up.
bool UnitFollows(const RedundancyUnit& unit, uint32_t now);

}  // namespace velmora
