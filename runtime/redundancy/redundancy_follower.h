#pragma once
// The follower of a passive unit: on a thread of its own, while the unit is
// passive, it follows the active partner's redundancy server on the LAN the
// role machine names (TheRoleView().follow_link), makes its own "j8.cod" the
// partner's code, keeps a prepared copy of the partner's application, and
// writes the data the partner sends after each cycle into it. It decides
// nothing about the unit's role: it tells the role machine what it sees on
// its link (role_feed.h) and what becomes of the copy, and carries out what
// the machine asks of it (follow on a LAN, release the copy, stop).
//
// The copy is one owned object (OwnedApplication, application_hand_over.h)
// in a block manager of its own. The follower's thread alone touches it
// while it runs; once it has ended, the role thread takes the copy whole for
// a takeover (TakePreparedCopy) or has it released, and the client holds
// nothing of it afterwards.
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/os_thread.h"
#include "foundation/sockets.h"
#include "foundation/vmdb.h"
#include "redundancy/workbench_gateway.h"

namespace velmora {

struct AliveTcp;
struct EventServer;
struct OwnedApplication;

struct RedundancyClient {
  RedundancyClient();
  ~RedundancyClient();

  // The prepared copy, and its VMDB while the follower holds it locked; null
  // when none is held.
  std::unique_ptr<OwnedApplication> copy;
  Vmdb* prepared = nullptr;
  bool copy_filled = false;  // the partner's whole data have arrived in it
  const uint8_t* bound_code = nullptr;
  EventServer* event_server = nullptr;
  uint32_t swap_start = 0;  // the last data exchange began
  bool partner_running = false;
  // The stored code was found to be the partner's at the last check.
  bool code_in_step = false;
  uint32_t last_code_check = 0;
  std::atomic<bool> following{false};
  AliveTcp* alive = nullptr;
  // Runs while a follower connection is up: the workbench reaches the partner.
  WorkbenchGateway gateway;

  // The follower's thread, and what the role thread asks of it.
  ThreadHandle thread{};
  bool thread_started = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{true};
  std::atomic<bool> release_copy{false};
};

RedundancyClient* CreateRedundancyClient();
// After the follower has ended, on the thread that serves the workbench: the
// gateway's connection is closed with the record, and a copy still held goes.
void DestroyRedundancyClient(RedundancyClient* client);
bool IsFollowing(const RedundancyClient* client);

// The role thread's side.
void StartFollower(RedundancyClient* client, EventServer* event_server);
// The follower ends within a follower time-out or so (a transfer under way
// is bounded); FollowerEnded joins it once it has.
void AskFollowerToStop(RedundancyClient* client);
bool FollowerEnded(RedundancyClient* client);
void AskFollowerToReleaseCopy(RedundancyClient* client);
// Once the follower has ended: the copy with the partner's data, taken whole
// (null when none is held or no data came into it). The swap-time estimate
// of the takeover is traced and returned.
std::unique_ptr<OwnedApplication> TakePreparedCopy(RedundancyClient* client, uint32_t* swap_ms);
// Once the follower has ended: a copy still held goes.
void ReleasePreparedCopy(RedundancyClient* client);

// One data exchange as the partner sends it after its header: records of
// table number, length and offset (big-endian) and the bytes, until the end
// byte 255. Each record must lie inside an exchanged table of the prepared
// application, else the exchange fails. `read` delivers exactly n bytes or
// fails.
using ExchangeReader = bool (*)(void* context, uint8_t* out, uint32_t n);
bool ApplyExchangeRecords(Vmdb* prepared, ExchangeReader read, void* context);
// The same records read and dropped: no copy takes them.
bool SkipExchangeRecords(ExchangeReader read, void* context);

}  // namespace velmora
