#pragma once
// The passive unit's workbench gateway. While the follower follows its
// partner, a workbench that talks to the passive unit talks to the active
// one: the runtime main thread hands every request to the gateway in place of
// serving it, and the gateway forwards it whole over a connection of its own
// to the partner's workbench port and sends the partner's reply back. What
// concerns the passive unit itself it answers on its own: the connection
// check and the variable subscriptions of the extended requests (types 1 and
// 4 to 7), and the redundancy query "j8red?" ("j8red=C;"). A download the
// partner took is also stored as this unit's own "j8.cod".
//
// Threads: the follower (on its own thread) starts and stops the gateway
// and tells it the prepared application's key; everything else, the
// connection included, runs on the runtime main thread, which alone serves
// the workbench server.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/sockets.h"
#include "supervisor/code_blocks.h"

namespace velmora {

struct CommServer;
class ReadyWait;

struct WorkbenchGateway {
  std::atomic<uint16_t> state{0};       // 1 running; anything else ends the gateway
  std::atomic<uint32_t> generation{0};  // raised by every start: a new partner connection
  std::mutex target_lock;               // the partner's workbench endpoint
  std::string partner_address;
  uint16_t partner_port = 0;
  // The connection check key of the prepared application (its code's
  // extension word 1); 0 when none is held or its code has none.
  std::atomic<uint32_t> prepared_key{0};

  // The runtime main thread's own.
  Socket socket = kNoSocket;  // the connection to the partner's workbench port
  uint32_t socket_generation = 0;
  bool connecting = false;
  uint32_t connect_start = 0;
  BlockManager local_code{};  // a forwarded download's copy of "j8.cod"; never holds a block
};

// The follower's side: the partner at this numeric address (its workbench
// port) is followed from now on, or no longer.
void StartGateway(WorkbenchGateway* gateway, const std::string& partner_address, uint16_t port);
void StopGateway(WorkbenchGateway* gateway);
// The end of the layer: the gateway stops and its connection is closed (on
// the runtime main thread, or once no thread serves the workbench).
void CloseGateway(WorkbenchGateway* gateway);

// The main thread's side. True while the gateway serves the workbench; when
// it no longer does, its connection is closed here.
bool GatewayServes(WorkbenchGateway* gateway);
// One pass over the workbench server's requests (what the gateway thread
// does between two polls); true when it served one.
// `ready` is the main thread's wait of this turn (null: try every socket).
bool GatewayPass(WorkbenchGateway* gateway, CommServer* workbench, const ReadyWait* ready);

// The pieces, apart from the sockets so that any bytes can drive them.
// Extended request types the gateway answers itself.
bool IsGatewayLocalType(uint8_t type);
// The answer to such a request (id, type, length, data; `size` bytes) into
// `reply`: id, status, length, data; its length.
uint32_t GatewayLocalRequest(const uint8_t* request, uint32_t size, uint32_t prepared_key, uint8_t* reply);
// The whole length of a partner's reply frame from its 4-byte header; 0 when
// it is no workbench reply ("J8" and a length of 1 to 1024).
uint32_t GatewayReplyLength(const uint8_t* header);
// What the reply to a request of that kind gets before it goes back: an
// extended data reply whose first item is the application status (item 2)
// gets the status flag 0x0800, the mark of a passive unit.
void GatewayAfterForward(int kind, uint8_t* reply, uint32_t length);

}  // namespace velmora
