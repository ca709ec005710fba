#include "redundancy/partner_asking.h"

#include "foundation/elapsed_time.h"
#include "foundation/os_thread.h"
#include "redundancy/lan_address.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {

PartnerAsking::~PartnerAsking() {
  for (Try& t : tries_) Close(t);
}

void PartnerAsking::Close(Try& t) {
  if (t.socket != kNoSocket) LinkClose(t.socket);
  t.socket = kNoSocket;
  t.done = true;
}

void PartnerAsking::Start() {
  for (int i = 0; i < 4; ++i) {
    Try& t = tries_[i];
    Close(t);
    t = Try{};
    t.done = false;
    t.started = TickMs();
    char address[16] = {};
    FormatLanAddress(i / 2 + 1, address, sizeof address, i % 2 == 1);
    uint8_t pending = 0;
    if (TcpConnect(address, RedundancyPortSettings().server, &t.socket, &pending, HostLookup::kNumericOnly) != 0) {
      Close(t);
      continue;
    }
    t.connecting = pending != 0;
  }
  running_ = true;
}

void PartnerAsking::Step(Try& t) {
  if (t.done) return;
  const uint32_t waited = ElapsedMsFromTo(t.started, TickMs());
  uint8_t error = 0;
  if (t.connecting) {
    if (LinkConnectPoll(t.socket, &error) != 0) {
      if (error != 0 || waited > kConnectWaitMs) Close(t);
      return;
    }
    t.connecting = false;
    t.started = TickMs();
    // This unit's own server is no partner.
    if (SocketLocalAddress(t.socket) == SocketPeerAddress(t.socket)) {
      Close(t);
      return;
    }
  }
  if (!t.asked) {
    LinkSend(t.socket, 4, "{SA}", &error);
    t.asked = true;
    if (error != 0) {
      Close(t);
      return;
    }
  }
  t.have += LinkReceive(t.socket, static_cast<uint16_t>(4 - t.have), t.got + t.have, &error);
  if (t.have == 4 && t.got[0] == '{') {
    t.answer = t.got[1] == 'M' ? PartnerAnswer::kActive : PartnerAnswer::kPassive;
    Close(t);
  } else if (error != 0 || t.have == 4 || waited > kFollowerTimeoutMs) {
    Close(t);
  }
}

bool PartnerAsking::Poll(PartnerAnswer answers[2]) {
  if (!running_) return false;
  bool all = true;
  for (Try& t : tries_) {
    Step(t);
    all = all && t.done;
  }
  if (!all) return false;
  for (int lan = 0; lan < 2; ++lan) {
    const PartnerAnswer a = tries_[2 * lan].answer, b = tries_[2 * lan + 1].answer;
    answers[lan] = a == PartnerAnswer::kActive || b == PartnerAnswer::kActive ? PartnerAnswer::kActive
                   : a == PartnerAnswer::kPassive || b == PartnerAnswer::kPassive ? PartnerAnswer::kPassive
                                                                                   : PartnerAnswer::kNone;
  }
  running_ = false;
  return true;
}

}  // namespace velmora
