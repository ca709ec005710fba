#pragma once
// The layer's owner on the controller (layer_owner.h): the stored code is
// "j8.cod" in the program directory, a prepared copy is built as the
// follower's copy of the partner's application in a block manager of its own
// (an OwnedApplication, application_hand_over.h), and the requests go to the
// life-cycle owner (lifecycle_owner.h), which runs the takeover, the resume,
// the cold start, the give-up, the hand-over and the yield.
//
// The requests that change the unit's role set the view's passive state on
// the owner (a start clears it first, a hand-over or a yield sets it last, a
// start that fails sets it again), so that it holds for the whole of any
// other request the owner runs.
#include <memory>

#include "redundancy/layer_owner.h"

namespace velmora {

struct EventServer;
struct RedundancyServer;
struct RoleView;

class SupervisorOwner : public LayerOwner {
 public:
  SupervisorOwner();
  ~SupervisorOwner() override;

  // Before the role thread's first turn.
  void Bind(RedundancyServer* server, RoleView* view, EventServer* event_server);

  uint32_t StoredCodeCrc(uint32_t* size) override;
  std::shared_ptr<const std::vector<uint8_t>> StoredCode() override;
  bool StoreCode(const std::vector<uint8_t>& code) override;
  std::unique_ptr<HeldApplication> PrepareCopy() override;
  void Release(std::unique_ptr<HeldApplication> application) override;
  void Post(OwnerRequest what, std::unique_ptr<HeldApplication> with) override;
  bool Answered(OwnerAnswer* answer) override;
  OwnerAnswer WaitForAnswer() override;

 private:
  struct Call;
  RedundancyServer* server_ = nullptr;
  RoleView* view_ = nullptr;
  EventServer* event_server_ = nullptr;
  std::unique_ptr<Call> call_;
};

}  // namespace velmora
