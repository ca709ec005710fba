/*
 * Declares the service set through which a runtime loop drives the workbench server and the signal
 * recorder. A loop polls, fetches a request with its slot, parses or executes it, sends an answer
 * and then releases the slot. The slot number ties these calls together.
 */
#pragma once
// The workbench server's operations as the runtime calls them, for
// InstallNetworkServices, with the signal recorder. Everything else (event
// server, binding, Modbus) answers as the set given at construction does.
#include "workbench/forwarding_services.h"

namespace velmora {

// The inherited constructors let it be built on another service set or, as the fake runtime does,
// without arguments. What is not overridden here falls through to the forwarding base class.
class WorkbenchServices : public ForwardingNetworkServices {
 public:
  using ForwardingNetworkServices::ForwardingNetworkServices;

  // The callback is accepted for the interface's sake and ignored by the implementation.
  void CommServerOpen(CommServer* server, const CommServerConfig& config, void* callback) override;
  void CommServerClose(CommServer* server) override;
  bool CommServerListening(const CommServer* server) override;
  const char* CommServerListenFailure(const CommServer* server) override;
  uint16_t CommServerDiscoveryPort(const CommServer* server) override;
  void CommServerPoll(CommServer* server, const ReadyWait* ready) override;
  void CommServerWatch(const CommServer* server, ReadyWait* wait) override;
  int CommServerNextRequest(CommServer* server, int* slot) override;
  // To be called once the request has been answered, as the request and reply pointers belong to
  // the slot.
  void CommServerReleaseRequest(CommServer* server, int slot) override;
  void CommServerHoldRequest(CommServer* server, int slot) override;
  bool CommServerRequestHeld(const CommServer* server, int slot) override;
  void CommServerSendStatus(CommServer* server, int slot, uint16_t status) override;
  int ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out) override;
  int ParseStartRequest(CommServer* server, int slot, StartRequest* out) override;
  uint8_t* CommServerExtendedRequest(CommServer* server, int slot) override;
  uint8_t* CommServerExtendedReply(CommServer* server, int slot) override;
  // The count n is the reply size, as HandleExtendedRequest returns it.
  void CommServerSendDataReply(CommServer* server, int slot, uint32_t n) override;
  const uint8_t* CommServerRequestFrame(CommServer* server, int slot) override;
  uint8_t* CommServerSendBuffer(CommServer* server, int slot) override;
  void CommServerSend(CommServer* server, int slot, uint32_t n) override;
  uint32_t HandleExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply) override;
  // The request must point into a received frame, because the implementation reads the header in
  // front of it.
  uint32_t ExecuteExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply,
                                  uint32_t check_value) override;
  // The spare parameter is ignored here and in the trigger call.
  int ConfigureSignalRecorder(Vmdb* vmdb, uint16_t spare, const uint8_t* config_words) override;
  void TriggerSignalRecorder(Vmdb* vmdb, uint16_t spare, int16_t flag) override;
  void SampleSignalRecorder(Vmdb* vmdb) override;
};

}  // namespace velmora
