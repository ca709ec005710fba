/*
 * Hands the runtime's calls on the network service interface to the free functions of namespace
 * velmora that do the work. The class keeps no state here and adds no check or lock, so the
 * preconditions and locking rules of those functions hold for its callers unchanged.
 */
#include "events/event_services.h"

#include "events/event_server.h"
#include "events/variable_events.h"

namespace velmora {

// The qualifier matters: inside a member function the bare name finds the member first, so without
// velmora:: this call would recurse without end.
uint32_t EventServices::EventServerSize(const EventServerConfig* config) { return velmora::EventServerSize(config); }
int EventServices::EventServerOpen(EventServer* server, const EventServerConfig* config) {
  return velmora::EventServerOpen(server, config);
}
void EventServices::EventServerClose(EventServer* server) { velmora::EventServerClose(server); }
void EventServices::EventServerPoll(EventServer* server, uint32_t tick) { velmora::EventServerPoll(server, tick); }
bool EventServices::EventServerWatch(EventServer* server, ReadyWait* wait) {
  return velmora::EventServerWatch(server, wait);
}
uint16_t EventServices::EventServerPort(EventServer* server) { return velmora::EventServerLocalPort(server); }
int EventServices::PostTraceEvent(EventServer* server, const char* text) {
  return velmora::PostTraceEvent(server, text);
}
// The override returns void, so a refusal that the post reports is dropped here, while
// PostTraceEvent passes its result on.
void EventServices::PostAppStartedEvent(EventServer* server, const char* text) {
  velmora::PostAppStartedEvent(server, text);
}
void EventServices::PostAppStoppedEvent(EventServer* server, const char* text) {
  velmora::PostAppStoppedEvent(server, text);
}
void EventServices::PostHotRestartEvent(EventServer* server, const char* text) {
  velmora::PostHotRestartEvent(server, text);
}
int EventServices::ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server) {
  return velmora::ProducePublicVariables(code, vmdb, server);
}
void EventServices::StopVariableEvents(Vmdb* vmdb, EventServer* server) { velmora::StopVariableEvents(vmdb, server); }
void EventServices::VariableEventsCycle(Vmdb* vmdb, EventServer* server) {
  velmora::VariableEventsCycle(vmdb, server);
}

}  // namespace velmora
