#pragma once
// The follower of a passive unit: it connects to the active partner's
// redundancy server over one of the two LANs, makes its own "j8.cod" the
// partner's code, keeps a prepared copy of the partner's application in the
// supervisor's block manager, writes the data the partner sends after each
// cycle into it, and when the partner is lost turns the copy into a runnable
// application for the standby thread to take over.
#include <atomic>
#include <cstdint>

#include "foundation/sockets.h"
#include "foundation/vmdb.h"
#include "redundancy/workbench_gateway.h"

namespace velmora {

struct AliveTcp;
struct BlockManager;
struct EventServer;

struct RedundancyClient {
  const uint8_t* bound_code = nullptr;
  BlockManager* blocks = nullptr;
  Vmdb* prepared = nullptr;  // null when no prepared application is held
  EventServer* event_server = nullptr;
  uint32_t swap_start = 0;
  uint32_t swap_estimate = 0;
  bool partner_running = false;
  // The stored code was found to be the partner's at the last check.
  bool code_in_step = false;
  uint32_t last_code_check = 0;
  // Opened for the copy by its preparation for the active mode; closed when
  // the copy is given up instead of taken over.
  bool drivers_open = false;
  bool bindings_open = false;
  std::atomic<bool> following{false};
  AliveTcp* alive = nullptr;
  // Runs while a follower connection is up: the workbench reaches the partner.
  WorkbenchGateway gateway;
};

// The standby thread's stop request, as the follower tests it at every step.
using StopRequested = bool (*)();

RedundancyClient* CreateRedundancyClient();
// After the standby thread has ended, on the thread that serves the
// workbench: the gateway's connection is closed with the record.
void DestroyRedundancyClient(RedundancyClient* client);
bool IsFollowing(const RedundancyClient* client);
// Runs until the partner is lost or the stop is requested; true when a
// prepared application is ready for a takeover (*swap_ms is then set).
bool FollowPartner(RedundancyClient* client, BlockManager* blocks, EventServer* event_server, StopRequested stop,
                   uint32_t* swap_ms);

// One data exchange as the partner sends it after its header: records of
// table number, length and offset (big-endian) and the bytes, until the end
// byte 255. Each record must lie inside an exchanged table of the prepared
// application, else the exchange fails. `read` delivers exactly n bytes or
// fails.
using ExchangeReader = bool (*)(void* context, uint8_t* out, uint32_t n);
bool ApplyExchangeRecords(Vmdb* prepared, ExchangeReader read, void* context);

}  // namespace velmora
