#pragma once
// The binding operations of the network services, for InstallNetworkServices;
// everything else answers as the set given at construction does.
#include "workbench/forwarding_services.h"

namespace velmora {

class BindingServices : public ForwardingNetworkServices {
 public:
  using ForwardingNetworkServices::ForwardingNetworkServices;

  uint32_t CountBindingProducers(const CodeImage& code) override;
  uint32_t CountBoundVariables(const CodeImage& code) override;
  int BuildBindingRecords(const CodeImage& code, Vmdb* vmdb) override;
  int BuildBinding(const CodeImage& code, Vmdb* vmdb) override;
  bool BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb) override;
  int ResolveBoundVariables(Vmdb* vmdb) override;
  int OpenBindingConnections(Vmdb* vmdb) override;
  void CloseBindingConnections(Vmdb* vmdb) override;
  void BindingCycle(Vmdb* vmdb, uint32_t tick) override;
};

}  // namespace velmora
