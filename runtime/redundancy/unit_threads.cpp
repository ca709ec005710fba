/*
 * Runs a unit's serial, server, follower and role passes on their own threads, and stops the role
 * thread first so the role can wind down while the others still run.
 */
#include "redundancy/unit_threads.h"

#include "foundation/os_thread.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_unit.h"
#include "redundancy/role_thread.h"

namespace velmora {

void UnitThreads::Start() {
  if (started_ || unit_->role == nullptr) return;
  started_ = true;
  RedundancyUnit* u = unit_;
  serial_.Start([u] { return u->serial.Pass(); }, kPriorityAboveNormal);
  if (u->server != nullptr) server_.Start([u] { return ServerPass(u->server); }, kPriorityTimeCritical);
  follower_.Start([u] { return u->client.FollowerPass(); }, kPriorityAboveNormal);
  // Comes before the role thread exists, so no Turn() can precede it.
  u->role->Begin();
  role_.Start([u] { return u->role->Turn(); }, kPriorityTimeCritical);
}

void UnitThreads::CloseAliveLink() {
  serial_.Stop();
  unit_->serial.Close();
}

void UnitThreads::Stop() {
  // Also covers the destructor's call after an explicit Stop().
  if (!started_) return;
  started_ = false;
  role_.Stop();
  unit_->role->EndFollowing();
  while (follower_.running() && !unit_->client.Ended()) SleepMs(1);
  unit_->role->EndHolding();
  follower_.Stop();
  server_.Stop();
  // This is the thread's second Stop() when CloseAliveLink() ran first.
  serial_.Stop();
}

}  // namespace velmora
