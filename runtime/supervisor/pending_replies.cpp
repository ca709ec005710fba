/*
 * Parks one life-cycle call per workbench connection, so that the posting thread can look for
 * answers turn by turn. Post stores the call, Answer sends the status of each finished one and
 * frees its place, and Clear drops the rest.
 */
#include "supervisor/pending_replies.h"

#include "services/network_services.h"

namespace velmora {

void PendingReplies::Post(CommServer* server, int slot, LifeCycleWork work) {
  if (slot < 1 || slot > kCommSlotCount) return;
  NetworkServices& net = Network();
  net.CommServerHoldRequest(server, slot);
  calls_[slot - 1] = std::make_unique<LifeCycleCall>(std::move(work));
}

void PendingReplies::Answer(CommServer* server) {
  NetworkServices& net = Network();
  for (int i = 0; i < kCommSlotCount; ++i) {
    std::unique_ptr<LifeCycleCall>& call = calls_[i];
    if (call == nullptr) continue;
    const int slot = i + 1;
    // Asked before the answer is looked at, so that no status is sent for a request that is no
    // longer held.
    if (!net.CommServerRequestHeld(server, slot)) {
      call.reset();
      continue;
    }
    uint16_t status = 1;
    if (!call->Answered(&status)) continue;
    net.CommServerSendStatus(server, slot, status);
    net.CommServerReleaseRequest(server, slot);
    call.reset();
  }
}

void PendingReplies::Clear() {
  for (std::unique_ptr<LifeCycleCall>& call : calls_) call.reset();
}

}  // namespace velmora
