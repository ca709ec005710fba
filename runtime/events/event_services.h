#pragma once
// The event server's operations as the runtime calls them, for
// InstallNetworkServices: the server, its system events and trace texts, and
// the variable-change events. Everything else answers as the set given at
// construction does (the workbench set, in the runtime).
#include "workbench/forwarding_services.h"

namespace velmora {

class EventServices : public ForwardingNetworkServices {
 public:
  using ForwardingNetworkServices::ForwardingNetworkServices;

  uint32_t EventServerSize(const EventServerConfig* config) override;
  int EventServerOpen(EventServer* server, const EventServerConfig* config) override;
  void EventServerClose(EventServer* server) override;
  void EventServerPoll(EventServer* server, uint32_t tick) override;
  bool EventServerWatch(EventServer* server, ReadyWait* wait) override;
  uint16_t EventServerPort(EventServer* server) override;
  int PostTraceEvent(EventServer* server, const char* text) override;
  void PostAppStartedEvent(EventServer* server, const char* text) override;
  void PostAppStoppedEvent(EventServer* server, const char* text) override;
  void PostHotRestartEvent(EventServer* server, const char* text) override;
  int ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server) override;
  void StopVariableEvents(Vmdb* vmdb, EventServer* server) override;
  void VariableEventsCycle(Vmdb* vmdb, EventServer* server) override;
};

}  // namespace velmora
