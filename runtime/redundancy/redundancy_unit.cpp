/*
 * Ties a unit's cycle thread to its redundancy server and role machine. A cycle's start reports a
 * pause of this unit and, unless outputs are held, has the data copied for the partner; its end
 * polls until they went out or the wait is given up. Opening and closing set the order in which
 * the parts live.
 */
#include "redundancy/redundancy_unit.h"

#include "foundation/elapsed_time.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/role_machine.h"
#include "redundancy/role_thread.h"

namespace velmora {

void UnitCycle::ThreadStart(Vmdb* vmdb) {
  began_ = false;
  copied_ = false;
  if (vmdb != nullptr) AttachExchangeData(unit_->server, VmdbSize(vmdb), vmdb);
}

bool UnitCycle::Start(Vmdb* vmdb, uint32_t now) {
  RoleView& view = unit_->view;
  // The first cycle has no earlier time to measure from, so began_ skips the check.
  if (began_ && (held_in_wait_ || ElapsedMsFromTo(last_seen_, now) > kOwnPauseMs)) {
    // Held until the machine has taken the pause: the machine may then hold
    // the outputs until the partner has been asked whether it took over.
    ++pause_seq_;
    unit_->feed.Post(Observation{Seen::kPaused, now, 0, 0, 0, 0, pause_seq_});
  }
  began_ = true;
  held_in_wait_ = false;
  last_seen_ = now;
  copied_ = false;
  // The signed difference survives the counter's wrap: 0 posted against 0xFFFFFFFF taken gives 1,
  // still untaken.
  const bool pause_untaken = static_cast<int32_t>(pause_seq_ - view.pauses_taken.load()) > 0;
  if (pause_untaken || view.outputs_held.load()) return false;
  copied_ = ExchangeCycleStart(unit_->server, vmdb, now);
  return true;
}

// A cycle whose exchange still has to send every table whole is not held up for it.
bool UnitCycle::EndWaits() const { return copied_ && !unit_->server->full_transfer.load(); }

bool UnitCycle::EndDone(uint32_t now) {
  // A gap between two polls is a pause too; it is kept for the next Start, since last_seen_ moves
  // on here.
  if (ElapsedMsFromTo(last_seen_, now) > kOwnPauseMs) held_in_wait_ = true;
  last_seen_ = now;
  return ExchangeDone(unit_->server);
}

void UnitCycle::EndTimedOut() { ExchangeTimedOut(unit_->server); }

void UnitCycle::Ended(uint32_t now) {
  ExchangeCycleEnded(unit_->server);
  copied_ = false;
  last_seen_ = now;
}

RedundancyUnit::RedundancyUnit(uint32_t runtime_mode, LayerWorld* w, LayerOwner* o, const RoleRules& r)
    : mode(runtime_mode), rules(r), world(w), owner(o), serial(w, &feed), client(w, o, &feed, &view), cycle(this) {}

RedundancyUnit::~RedundancyUnit() { Close(); }

void RedundancyUnit::Open(const char* alive_config, uint16_t server_port) {
  if (!serial.Open(alive_config)) world->Trace("ERROR: Cant open Alive link");
  server = OpenRedundancyServer(world, &feed, owner, server_port);
  if (server == nullptr) world->Trace("ERROR: Cant open TCP port for redundancy server");
  role = std::make_unique<RoleThread>(this);
}

void RedundancyUnit::Close() {
  // The role thread goes first, while the server and serial line still exist.
  role.reset();
  CloseRedundancyServer(server);
  server = nullptr;
  serial.Close();
}

bool UnitFollows(const RedundancyUnit& unit, uint32_t now) {
  // Silence of exactly 500 ms still counts as following; 501 does not.
  return unit.view.following.load() && unit.client.following() &&
         !(ElapsedMsFromTo(unit.client.heard_at(), now) > kFollowerTimeoutMs);
}

}  // namespace velmora
