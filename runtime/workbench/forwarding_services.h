/*
 * Each override hands its arguments unchanged to the same operation on a stored reference and
 * passes back whatever that returns. A derived class replaces single operations; calls to the
 * others travel through this layer to the stored set, which may itself be such a layer, so sets
 * can be stacked. The layer adds no state, checks or locking of its own, so order of calls, null
 * handling and result codes are those of the set that finally answers. Server, slot and VMDB state
 * stays in the objects the caller passes in.
 */
#pragma once
// A set of network services that answers every operation as the set it is
// given does, so that a subsystem overrides only its own operations and the
// rest keep answering as before (by default: as absent).
#include "services/network_services.h"

namespace velmora {

// Overriding one operation changes calls made through this object, not the calls the fallback
// makes on itself while it answers another one. An operation added to NetworkServices needs a
// forwarder here too, or the fallback is not asked for it.
class ForwardingNetworkServices : public NetworkServices {
 public:
  // Binds the reference without taking ownership: the given set must outlive this object. It must
  // not lead back to this object either, since a forwarded call would then recurse without end.
  // The default argument is evaluated at each construction that names no set.
  explicit ForwardingNetworkServices(NetworkServices& fallback = AbsentNetwork()) : fallback_(fallback) {}

  // Open, close, poll and the slot operations work on the same CommServer. A subclass that keeps
  // its own state behind that pointer should override them as a group, otherwise the fallback
  // receives a server it did not open.
  void CommServerOpen(CommServer* server, const CommServerConfig& config, void* callback) override { fallback_.CommServerOpen(server, config, callback); }
  void CommServerClose(CommServer* server) override { fallback_.CommServerClose(server); }
  bool CommServerListening(const CommServer* server) override { return fallback_.CommServerListening(server); }
  // The pointer is returned as received, with no copy made, so the text lives as long as the
  // answering set keeps it.
  const char* CommServerListenFailure(const CommServer* server) override { return fallback_.CommServerListenFailure(server); }
  uint16_t CommServerDiscoveryPort(const CommServer* server) override { return fallback_.CommServerDiscoveryPort(server); }
  void CommServerPoll(CommServer* server, const ReadyWait* ready) override { fallback_.CommServerPoll(server, ready); }
  void CommServerWatch(const CommServer* server, ReadyWait* wait) override { fallback_.CommServerWatch(server, wait); }
  // The result and the slot number come from the same call: nothing here writes to `slot`, so its
  // content is whatever the fallback left there.
  int CommServerNextRequest(CommServer* server, int* slot) override { return fallback_.CommServerNextRequest(server, slot); }
  void CommServerReleaseRequest(CommServer* server, int slot) override { fallback_.CommServerReleaseRequest(server, slot); }
  void CommServerHoldRequest(CommServer* server, int slot) override { fallback_.CommServerHoldRequest(server, slot); }
  bool CommServerRequestHeld(const CommServer* server, int slot) override { return fallback_.CommServerRequestHeld(server, slot); }
  void CommServerSendStatus(CommServer* server, int slot, uint16_t status) override { fallback_.CommServerSendStatus(server, slot, status); }
  int ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out) override { return fallback_.ParseDownloadRequest(server, slot, out); }
  int ParseStartRequest(CommServer* server, int slot, StartRequest* out) override { return fallback_.ParseStartRequest(server, slot, out); }
  uint8_t* CommServerExtendedRequest(CommServer* server, int slot) override { return fallback_.CommServerExtendedRequest(server, slot); }
  uint8_t* CommServerExtendedReply(CommServer* server, int slot) override { return fallback_.CommServerExtendedReply(server, slot); }
  void CommServerSendDataReply(CommServer* server, int slot, uint32_t n) override { fallback_.CommServerSendDataReply(server, slot, n); }
  const uint8_t* CommServerRequestFrame(CommServer* server, int slot) override { return fallback_.CommServerRequestFrame(server, slot); }
  uint8_t* CommServerSendBuffer(CommServer* server, int slot) override { return fallback_.CommServerSendBuffer(server, slot); }
  // `n` passes unchecked. In the file service's call of this name it counts the whole frame: a
  // full read block gives 800 bytes + 2 for the count + 8 for the header = 810.
  void CommServerSend(CommServer* server, int slot, uint32_t n) override { fallback_.CommServerSend(server, slot, n); }
  void AnswerModbusOnCommPort(CommServer* server, Vmdb* vmdb, int kind, int slot) override { fallback_.AnswerModbusOnCommPort(server, vmdb, kind, slot); }
  // Forwarded as a whole: if the fallback executes the request through its own
  // ExecuteExtendedRequest, an override of that method in a subclass is not reached from here.
  // Override both where both paths must change.
  uint32_t HandleExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply) override { return fallback_.HandleExtendedRequest(vmdb, request, reply); }
  uint32_t ExecuteExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply, uint32_t check_value) override { return fallback_.ExecuteExtendedRequest(vmdb, request, reply, check_value); }
  // Takes the same configuration as EventServerOpen. A subclass that replaces one of the two
  // should replace the other, so that size and opening agree.
  uint32_t EventServerSize(const EventServerConfig* config) override { return fallback_.EventServerSize(config); }
  int EventServerOpen(EventServer* server, const EventServerConfig* config) override { return fallback_.EventServerOpen(server, config); }
  void EventServerClose(EventServer* server) override { fallback_.EventServerClose(server); }
  void EventServerPoll(EventServer* server, uint32_t tick) override { fallback_.EventServerPoll(server, tick); }
  bool EventServerWatch(EventServer* server, ReadyWait* wait) override { return fallback_.EventServerWatch(server, wait); }
  uint16_t EventServerPort(EventServer* server) override { return fallback_.EventServerPort(server); }
  int PostTraceEvent(EventServer* server, const char* text) override { return fallback_.PostTraceEvent(server, text); }
  void PostAppStartedEvent(EventServer* server, const char* text) override { fallback_.PostAppStartedEvent(server, text); }
  void PostAppStoppedEvent(EventServer* server, const char* text) override { fallback_.PostAppStoppedEvent(server, text); }
  void PostHotRestartEvent(EventServer* server, const char* text) override { fallback_.PostHotRestartEvent(server, text); }
  int ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server) override { return fallback_.ProducePublicVariables(code, vmdb, server); }
  void StopVariableEvents(Vmdb* vmdb, EventServer* server) override { fallback_.StopVariableEvents(vmdb, server); }
  void VariableEventsCycle(Vmdb* vmdb, EventServer* server) override { fallback_.VariableEventsCycle(vmdb, server); }
  // The counting, building, resolving and opening steps of the bindings are forwarded one by one;
  // their sequence is up to the caller, and no step here triggers the next.
  uint32_t CountBindingProducers(const CodeImage& code) override { return fallback_.CountBindingProducers(code); }
  uint32_t CountBoundVariables(const CodeImage& code) override { return fallback_.CountBoundVariables(code); }
  int BuildBindingRecords(const CodeImage& code, Vmdb* vmdb) override { return fallback_.BuildBindingRecords(code, vmdb); }
  int BuildBinding(const CodeImage& code, Vmdb* vmdb) override { return fallback_.BuildBinding(code, vmdb); }
  bool BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb) override { return fallback_.BindingCapacityExceeded(code, vmdb); }
  int ResolveBoundVariables(Vmdb* vmdb) override { return fallback_.ResolveBoundVariables(vmdb); }
  int OpenBindingConnections(Vmdb* vmdb) override { return fallback_.OpenBindingConnections(vmdb); }
  void CloseBindingConnections(Vmdb* vmdb) override { fallback_.CloseBindingConnections(vmdb); }
  void BindingCycle(Vmdb* vmdb, uint32_t tick) override { fallback_.BindingCycle(vmdb, tick); }
  // `section_size` travels with its pointer and is not compared with anything here, so bounding
  // reads of the section is left to the answering set.
  uint32_t ModbusConfigSize(const uint8_t* section, uint32_t section_size) override { return fallback_.ModbusConfigSize(section, section_size); }
  int BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override { return fallback_.BuildModbusConfig(vmdb, section, section_size); }
  int ResolveModbusVariables(Vmdb* vmdb) override { return fallback_.ResolveModbusVariables(vmdb); }
  int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override { return fallback_.RebuildModbusConfig(vmdb, section, section_size); }
  bool ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) override { return fallback_.ModbusConfigTooLarge(vmdb, section, section_size); }
  int OpenModbusClients(Vmdb* vmdb) override { return fallback_.OpenModbusClients(vmdb); }
  void CloseModbusClients(Vmdb* vmdb) override { fallback_.CloseModbusClients(vmdb); }
  void ModbusMasterCycle(Vmdb* vmdb, uint32_t tick) override { fallback_.ModbusMasterCycle(vmdb, tick); }
  void ExchangeModbusData(Vmdb* vmdb) override { fallback_.ExchangeModbusData(vmdb); }
  uint32_t ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t request_size, uint8_t* reply, bool tcp_framing) override { return fallback_.ServeModbusDefaultMap(vmdb, request, request_size, reply, tcp_framing); }
  int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision, const uint16_t* values, uint16_t count) override { return fallback_.SetModbusDeviceIdentity(vendor, product, revision, values, count); }
  int ConfigureSignalRecorder(Vmdb* vmdb, uint16_t spare, const uint8_t* config_words) override { return fallback_.ConfigureSignalRecorder(vmdb, spare, config_words); }
  void TriggerSignalRecorder(Vmdb* vmdb, uint16_t spare, int16_t flag) override { fallback_.TriggerSignalRecorder(vmdb, spare, flag); }
  void SampleSignalRecorder(Vmdb* vmdb) override { fallback_.SampleSignalRecorder(vmdb); }

 protected:
  // Protected so that an override can do its own part and then still call the fallback. Being a
  // reference, it cannot be rebound after construction, which also leaves the class without a
  // default copy assignment.
  NetworkServices& fallback_;
};

}  // namespace velmora
