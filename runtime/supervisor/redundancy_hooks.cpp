/*
 * Holds the pointer to the installed redundancy layer and passes the supervisor's questions on to
 * it; with no layer installed, each of them is answered false.
 */
#include "supervisor/redundancy_hooks.h"

#include <atomic>

namespace velmora {
namespace {
std::atomic<const RedundancyLayer*> installed{nullptr};
}  // namespace

void InstallRedundancyLayer(const RedundancyLayer* layer) { installed.store(layer); }

const RedundancyLayer* Redundancy() { return installed.load(); }

bool UnitIsPassive() {
  // One load serves both the null test and the call, so both see the same layer.
  const RedundancyLayer* r = Redundancy();
  return r != nullptr && r->standby_running();
}

bool SwitchToPassiveOnRequest() {
  const RedundancyLayer* r = Redundancy();
  return r != nullptr && r->switch_to_passive();
}

bool IsPartnerConnected() {
  const RedundancyLayer* r = Redundancy();
  return r != nullptr && r->partner_connected();
}

bool IsAliveLinkUp() {
  const RedundancyLayer* r = Redundancy();
  return r != nullptr && r->alive_link_up();
}

}  // namespace velmora
