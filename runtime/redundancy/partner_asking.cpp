#include "redundancy/partner_asking.h"

#include "foundation/elapsed_time.h"
#include "redundancy/layer_world.h"
#include "redundancy/link_socket.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {

PartnerAsking::~PartnerAsking() {
  for (Try& t : tries_) Close(t);
}

void PartnerAsking::Close(Try& t) {
  if (t.socket != kNoSocket) world_->Close(t.socket);
  t.socket = kNoSocket;
  t.done = true;
}

void PartnerAsking::Start(uint32_t now) {
  for (int i = 0; i < 4; ++i) {
    Try& t = tries_[i];
    Close(t);
    t = Try{};
    t.done = false;
    t.started = now;
    uint32_t setting[2] = {0, 0};
    world_->LanSetting(i / 2 + 1, setting);
    const uint32_t address = i % 2 == 1 ? NextLanAddress(setting[0]) : setting[0];
    // Not this unit's own: a connection to its own listener takes a place
    // in its backlog that a partner asking at the same moment needs.
    if (world_->HoldsAddress(address)) {
      Close(t);
      continue;
    }
    // From whatever address the system picks: this unit may hold either.
    bool refused = false;
    t.socket = world_->Connect(0, 0, address, world_->ServerPort(), &refused);
    if (t.socket == kNoSocket) {
      if (refused) t.answer = PartnerAnswer::kGone;
      Close(t);
      continue;
    }
    t.connecting = true;
  }
  running_ = true;
}

void PartnerAsking::Step(Try& t, uint32_t now) {
  if (t.done) return;
  const uint32_t waited = ElapsedMsFromTo(t.started, now);
  uint8_t error = 0;
  if (t.connecting) {
    if (world_->ConnectPoll(t.socket, &error) != 0) {
      if (error == 2) t.answer = PartnerAnswer::kGone;
      if (error != 0 || waited > kConnectWaitMs) Close(t);
      return;
    }
    t.connecting = false;
    t.started = now;
    // This unit's own server is no partner.
    if (world_->LocalAddress(t.socket) == world_->PeerAddress(t.socket)) {
      Close(t);
      return;
    }
  }
  if (!t.asked) {
    world_->Send(t.socket, 4, kAskingMessage, &error);
    t.asked = true;
    if (error != 0) {
      Close(t);
      return;
    }
  }
  t.have += world_->Receive(t.socket, static_cast<uint16_t>(4 - t.have), t.got + t.have, &error);
  if (t.have == 4 && t.got[0] == '{') {
    t.answer = t.got[1] == 'M' ? PartnerAnswer::kActive : PartnerAnswer::kPassive;
    t.empty = t.answer == PartnerAnswer::kPassive && t.got[2] == kHoldsNothing;
    t.hands_over = t.answer == PartnerAnswer::kPassive && t.got[2] == 'R';
    Close(t);
  } else if (error != 0 || t.have == 4) {
    Close(t);
  } else if (waited > kFollowerTimeoutMs) {
    // Its kernel took the connection; the server said nothing.
    t.answer = PartnerAnswer::kFrozen;
    Close(t);
  }
}

bool PartnerAsking::Poll(uint32_t now, PartnerAnswer answers[2], bool empty[2], bool hands_over[2]) {
  if (!running_) return false;
  bool all = true;
  for (Try& t : tries_) {
    Step(t, now);
    all = all && t.done;
  }
  if (!all) return false;
  for (int lan = 0; lan < 2; ++lan) {
    const Try &a = tries_[2 * lan], &b = tries_[2 * lan + 1];
    answers[lan] = a.answer > b.answer ? a.answer : b.answer;
    // Empty only when no passive answer of the LAN said otherwise.
    empty[lan] = answers[lan] == PartnerAnswer::kPassive && (a.answer != PartnerAnswer::kPassive || a.empty) &&
                 (b.answer != PartnerAnswer::kPassive || b.empty);
    hands_over[lan] = answers[lan] == PartnerAnswer::kPassive &&
                      (a.answer != PartnerAnswer::kPassive || a.hands_over) &&
                      (b.answer != PartnerAnswer::kPassive || b.hands_over);
  }
  running_ = false;
  return true;
}

}  // namespace velmora
