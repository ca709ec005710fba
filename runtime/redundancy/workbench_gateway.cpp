#include "redundancy/workbench_gateway.h"

#include <algorithm>
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/os_clock.h"
#include "foundation/os_thread.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_query.h"
#include "redundancy/redundancy_timings.h"
#include "services/network_services.h"
#include "workbench/comm_server.h"

namespace velmora {
namespace {

constexpr uint32_t kFrameHeader = 4;   // "J8" and the length
constexpr uint32_t kExtendedHeader = 4;  // id, type, length
constexpr uint8_t kStatusFailure = 255;
constexpr uint32_t kPollMs = 10;
// The information query's answer: its first item's code, and the status word
// of the status item (code 2), which gets the flag of a passive unit.
constexpr uint32_t kFirstItemCode = 10;
constexpr uint32_t kStatusWord = 13;
constexpr uint8_t kStatusItem = 2;
constexpr uint16_t kPassiveUnitFlag = 0x0800;

// A relay is bounded as a whole. The serial line has no say: a follower that
// hears its partner on a LAN relays to it whatever the line does.
class Relay {
 public:
  Relay() : start_(TickMs()) {}
  bool Over() const { return ElapsedMsFromTo(start_, TickMs()) > kGatewayTimeoutMs; }

 private:
  uint32_t start_;
};

bool SendAll(Socket s, const uint8_t* data, uint32_t n, const Relay& relay) {
  while (n != 0) {
    uint8_t error = 0;
    const uint16_t sent = LinkSend(s, static_cast<uint16_t>(std::min<uint32_t>(n, UINT16_MAX)), data, &error);
    if (error != 0) return false;
    data += sent;
    n -= sent;
    if (n != 0) {
      if (relay.Over()) return false;
      SleepMs(kPollMs);
    }
  }
  return true;
}

bool ReceiveAll(Socket s, uint8_t* out, uint32_t n, const Relay& relay) {
  while (n != 0) {
    uint8_t error = 0;
    const uint16_t got = LinkReceive(s, static_cast<uint16_t>(std::min<uint32_t>(n, UINT16_MAX)), out, &error);
    if (error != 0) return false;
    out += got;
    n -= got;
    if (n != 0) {
      if (relay.Over()) return false;
      SleepMs(kPollMs);
    }
  }
  return true;
}

// Sends the request frame and reads the reply frame into `reply` (room for
// a whole workbench frame); the reply's length, 0 on failure.
uint32_t GatewayForward(Socket s, const uint8_t* frame, uint8_t* reply) {
  const Relay relay;
  const uint32_t length = kFrameHeader + LoadBe16(frame + 2);
  if (!SendAll(s, frame, length, relay) || !ReceiveAll(s, reply, kFrameHeader, relay)) return 0;
  const uint32_t whole = GatewayReplyLength(reply);
  if (whole == 0 || !ReceiveAll(s, reply + kFrameHeader, whole - kFrameHeader, relay)) return 0;
  return whole;
}

void CloseConnection(WorkbenchGateway* g) {
  if (g->socket != kNoSocket) LinkClose(g->socket);
  g->socket = kNoSocket;
  g->connecting = false;
}

// The connection to the partner's workbench port: opened when the gateway
// (re)starts, then polled; true once it is connected. A connection that does
// not come within the relay time-out is given up, and tried again a relay
// time-out after the last attempt (at once for a new partner connection).
bool Connected(WorkbenchGateway* g) {
  const uint32_t generation = g->generation.load();
  const bool same_partner = g->socket_generation == generation;
  if (g->socket != kNoSocket && !same_partner) CloseConnection(g);
  if (g->socket == kNoSocket) {
    if (same_partner && ElapsedMsFromTo(g->connect_start, TickMs()) <= kGatewayTimeoutMs) return false;
    std::string address;
    uint16_t port = 0;
    {
      std::lock_guard<std::mutex> hold(g->target_lock);
      address = g->partner_address;
      port = g->partner_port;
    }
    uint8_t pending = 0;
    g->socket_generation = generation;
    g->connect_start = TickMs();
    if (TcpConnect(address.c_str(), port, &g->socket, &pending, HostLookup::kNumericOnly) != 0) return false;
    g->connecting = pending != 0;
  }
  if (g->connecting) {
    uint8_t error = 0;
    if (LinkConnectPoll(g->socket, &error) == 0) {
      g->connecting = false;
    } else if (error != 0 || ElapsedMsFromTo(g->connect_start, TickMs()) > kGatewayTimeoutMs) {
      CloseConnection(g);
    }
  }
  return g->socket != kNoSocket && !g->connecting;
}

uint32_t FrameLength(const uint8_t* frame) { return kFrameHeader + LoadBe16(frame + 2); }

bool IsLocalRequest(int kind, const uint8_t* frame) {
  if (frame == nullptr) return false;
  if (kind == 1) return FrameLength(frame) >= kFrameHeader + 1 + kExtendedHeader && IsGatewayLocalType(frame[6]);
  return kind == kRedundancyQueryKind && RedundancyQueryText(frame, kCommBufferSize) == "j8red?";
}

void AnswerLocally(WorkbenchGateway* g, CommServer* workbench, int kind, const uint8_t* frame, uint8_t* out,
                   int slot) {
  NetworkServices& net = Network();
  if (kind == kRedundancyQueryKind) {
    net.CommServerSend(workbench, slot, BuildRedundancyReply(frame, "j8red=C;", out));  // GatewayQuery
    return;
  }
  const uint8_t* request = net.CommServerExtendedRequest(workbench, slot);
  uint8_t* reply = net.CommServerExtendedReply(workbench, slot);
  if (request == nullptr || reply == nullptr) return;
  const uint32_t size = FrameLength(frame) - kFrameHeader - 1;
  net.CommServerSendDataReply(workbench, slot, GatewayLocalRequest(request, size, g->prepared_key.load(), reply));
}

// A download the partner took is stored here as well.
void StoreDownloadLocally(WorkbenchGateway* g, CommServer* workbench, int kind, int slot) {
  DownloadRequest request{};
  if (!Network().ParseDownloadRequest(workbench, slot, &request) || request.block_type != 1) return;
  if (kind == 3 && request.length != request.data_size) return;
  CodeDownloadStep(&g->local_code, static_cast<uint8_t>(kind), request.data, request.data_size);
}

void Forward(WorkbenchGateway* g, CommServer* workbench, int kind, const uint8_t* frame, uint8_t* reply, int slot) {
  NetworkServices& net = Network();
  const uint32_t length = Connected(g) ? GatewayForward(g->socket, frame, reply) : 0;
  if (length == 0) {
    // A reply that came late must not answer the next request.
    CloseConnection(g);
    net.CommServerSendStatus(workbench, slot, 1);
    return;
  }
  GatewayAfterForward(kind, reply, length);
  const bool taken = reply[4] == kind && length == kFrameHeader + 3 && LoadBe16(reply + 5) == 0;
  if (kind >= 2 && kind <= 4 && taken) StoreDownloadLocally(g, workbench, kind, slot);
  net.CommServerSend(workbench, slot, length);
}

void Serve(WorkbenchGateway* g, CommServer* workbench, int kind, int slot) {
  NetworkServices& net = Network();
  const uint8_t* frame = net.CommServerRequestFrame(workbench, slot);
  // Modbus frames on the workbench port are the application's, and a passive
  // unit runs none: unanswered, as the supervisor leaves them then.
  if (kind == 16 || kind == 17 || frame == nullptr) return;
  // No room for a reply while the slot still sends an earlier one (a client
  // that sends on and reads nothing): the request goes unanswered, and
  // nothing of it reaches the partner, which would carry out what its client
  // never hears of.
  uint8_t* out = net.CommServerSendBuffer(workbench, slot);
  if (out == nullptr) return;
  if (IsLocalRequest(kind, frame)) {
    AnswerLocally(g, workbench, kind, frame, out, slot);
  } else {
    Forward(g, workbench, kind, frame, out, slot);
  }
}

}  // namespace

void StartGateway(WorkbenchGateway* g, const std::string& partner_address, uint16_t port) {
  {
    std::lock_guard<std::mutex> hold(g->target_lock);
    g->partner_address = partner_address;
    g->partner_port = port;
  }
  ++g->generation;
  g->state = 1;
}

void StopGateway(WorkbenchGateway* g) { g->state = 0; }

void CloseGateway(WorkbenchGateway* g) {
  g->state = 0;
  CloseConnection(g);
}

bool GatewayServes(WorkbenchGateway* g) {
  if (g == nullptr) return false;
  if (g->state.load() == 1) return true;
  CloseConnection(g);
  return false;
}

bool GatewayPass(WorkbenchGateway* g, CommServer* workbench, const ReadyWait* ready) {
  NetworkServices& net = Network();
  net.CommServerPoll(workbench, ready);
  // While the connection is being made the requests wait in their slots.
  const bool reachable = Connected(g);
  if (g->connecting) return false;
  bool served = false;
  int slot = 0;
  for (int kind = net.CommServerNextRequest(workbench, &slot); kind != 0;
       kind = net.CommServerNextRequest(workbench, &slot)) {
    served = true;
    if (reachable || IsLocalRequest(kind, net.CommServerRequestFrame(workbench, slot))) {
      Serve(g, workbench, kind, slot);
    } else if (kind != 16 && kind != 17 && net.CommServerSendBuffer(workbench, slot) != nullptr) {
      net.CommServerSendStatus(workbench, slot, 1);
    }
    net.CommServerReleaseRequest(workbench, slot);
  }
  return served;
}

bool IsGatewayLocalType(uint8_t type) { return type == 1 || (type >= 4 && type <= 7); }

uint32_t GatewayLocalRequest(const uint8_t* request, uint32_t size, uint32_t prepared_key, uint8_t* reply) {
  uint8_t status = kStatusFailure;
  uint16_t data_length = 0;
  if (size >= 2 && request[1] == 1) {
    const uint32_t length = size >= kExtendedHeader ? LoadBe16(request + 2) : 0;
    const bool has_key = length >= 4 && size >= kExtendedHeader + 4;
    const uint32_t key = has_key ? LoadBe32(request + kExtendedHeader) : 0;
    status = prepared_key != 0 && prepared_key != key ? kStatusFailure : 0;
    data_length = 2;
    reply[kExtendedHeader] = 0;
    reply[kExtendedHeader + 1] = 0;
  }
  reply[0] = size >= 1 ? request[0] : 0;
  reply[1] = status;
  StoreBe16(reply + 2, data_length);
  return kExtendedHeader + data_length;
}

uint32_t GatewayReplyLength(const uint8_t* header) {
  const uint32_t length = LoadBe16(header + 2);
  if (header[0] != 'J' || header[1] != '8' || length == 0 || length > kMaxEngineFrameLength) return 0;
  return kFrameHeader + length;
}

void GatewayAfterForward(int kind, uint8_t* reply, uint32_t length) {
  if (kind != 1 || length < kStatusWord + 2 || reply[4] != 1 || reply[kFirstItemCode] != kStatusItem) return;
  StoreBe16(reply + kStatusWord, static_cast<uint16_t>(LoadBe16(reply + kStatusWord) | kPassiveUnitFlag));
}

}  // namespace velmora
