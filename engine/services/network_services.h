#pragma once
// What the engine and the supervisor call in the workbench and network
// services. All of it runs on the caller's thread and never blocks.
#include <cstdint>


namespace velmora {

struct Vmdb;
struct CodeImage;     // the reader's view of a code image
struct CommServer;     // the workbench communication server record
struct EventServer;    // the event server block
struct ModbusConfig;   // the Modbus tables in VMDB table 30
class ReadyWait;       // foundation/ready_wait.h

// The UDP port the workbench server answers discovery on.
constexpr uint16_t kDiscoveryPort = 11173;

struct CommServerConfig {
  uint16_t port;               // 0: no TCP listener
  uint16_t reserved;
  const char* serial_channel;  // never set by this program
  // Tests move it off the product's port (0: none is bound), so that servers
  // running side by side on one machine do not share it.
  uint16_t discovery_port = kDiscoveryPort;
};

struct EventServerConfig {
  uint32_t queue_sizes[4];  // bytes, queue 0 to 3
  uint32_t queue_keys[4];   // a request's key selects the queues it may read
  uint16_t port;
};

// A decoded download request (kinds 2, 3, 4); the pointers lie in the
// receiving slot's buffer and live until the request is released.
struct DownloadRequest {
  uint8_t block_type;
  uint32_t length;
  const char* name;
  const uint8_t* data;
  uint32_t data_size;
};

// A decoded start or stop request (kinds 5 to 8).
struct StartRequest {
  bool start_mode;  // retained values are to be reloaded
  bool paused;
  const char* name;
};

class NetworkServices {
 public:
  virtual ~NetworkServices() = default;

  // Workbench communication server.
  virtual void CommServerOpen(CommServer* server, const CommServerConfig& config, void* callback) = 0;
  virtual void CommServerClose(CommServer* server) = 0;
  virtual bool CommServerListening(const CommServer* server) = 0;
  // Why the server does not listen ("Address already in use"); empty while it does.
  virtual const char* CommServerListenFailure(const CommServer* server) = 0;
  // The UDP port discovery is answered on; 0 without discovery.
  virtual uint16_t CommServerDiscoveryPort(const CommServer* server) = 0;
  // One pass; with `ready` (the wait run over what CommServerWatch added)
  // only the sockets found ready are tried, without it every one.
  virtual void CommServerPoll(CommServer* server, const ReadyWait* ready) = 0;
  // Adds what the next poll would serve (listener, discovery, connections,
  // serial line) to a wait its owner runs between polls.
  virtual void CommServerWatch(const CommServer* server, ReadyWait* wait) = 0;
  virtual int CommServerNextRequest(CommServer* server, int* slot) = 0;
  virtual void CommServerReleaseRequest(CommServer* server, int slot) = 0;
  // A request answered later; its connection still waits for the answer.
  virtual void CommServerHoldRequest(CommServer* server, int slot) = 0;
  virtual bool CommServerRequestHeld(const CommServer* server, int slot) = 0;
  virtual void CommServerSendStatus(CommServer* server, int slot, uint16_t status) = 0;
  virtual int ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out) = 0;
  virtual int ParseStartRequest(CommServer* server, int slot, StartRequest* out) = 0;
  virtual uint8_t* CommServerExtendedRequest(CommServer* server, int slot) = 0;
  virtual uint8_t* CommServerExtendedReply(CommServer* server, int slot) = 0;
  virtual void CommServerSendDataReply(CommServer* server, int slot, uint32_t n) = 0;
  virtual const uint8_t* CommServerRequestFrame(CommServer* server, int slot) = 0;
  virtual uint8_t* CommServerSendBuffer(CommServer* server, int slot) = 0;
  virtual void CommServerSend(CommServer* server, int slot, uint32_t n) = 0;
  // Runs under VmdbLock taken by the caller.
  virtual void AnswerModbusOnCommPort(CommServer* server, Vmdb* vmdb, int kind, int slot) = 0;
  virtual uint32_t HandleExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply) = 0;
  virtual uint32_t ExecuteExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply,
                                          uint32_t check_value) = 0;

  // Event server.
  virtual uint32_t EventServerSize(const EventServerConfig* config) = 0;
  virtual int EventServerOpen(EventServer* server, const EventServerConfig* config) = 0;
  virtual void EventServerClose(EventServer* server) = 0;
  virtual void EventServerPoll(EventServer* server, uint32_t tick) = 0;
  // Adds the listener and the connected clients to a wait its owner runs
  // between polls. True when a poll has work whatever the sockets say: a
  // client is connected, whose frames and time limits run on the clock.
  virtual bool EventServerWatch(EventServer* server, ReadyWait* wait) = 0;
  // The port the event server listens on (the one the system chose for a
  // configured 0); 0 when it is not open.
  virtual uint16_t EventServerPort(EventServer* server) = 0;
  virtual int PostTraceEvent(EventServer* server, const char* text) = 0;
  virtual void PostAppStartedEvent(EventServer* server, const char* text) = 0;
  virtual void PostAppStoppedEvent(EventServer* server, const char* text) = 0;
  virtual void PostHotRestartEvent(EventServer* server, const char* text) = 0;
  virtual int ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server) = 0;
  virtual void StopVariableEvents(Vmdb* vmdb, EventServer* server) = 0;
  virtual void VariableEventsCycle(Vmdb* vmdb, EventServer* server) = 0;

  // Network variable binding.
  virtual uint32_t CountBindingProducers(const CodeImage& code) = 0;
  virtual uint32_t CountBoundVariables(const CodeImage& code) = 0;
  virtual int BuildBindingRecords(const CodeImage& code, Vmdb* vmdb) = 0;
  virtual int BuildBinding(const CodeImage& code, Vmdb* vmdb) = 0;
  virtual bool BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb) = 0;
  virtual int ResolveBoundVariables(Vmdb* vmdb) = 0;
  virtual int OpenBindingConnections(Vmdb* vmdb) = 0;
  virtual void CloseBindingConnections(Vmdb* vmdb) = 0;
  virtual void BindingCycle(Vmdb* vmdb, uint32_t tick) = 0;

  // Modbus; the tables live in the VMDB, so every call takes it.
  virtual uint32_t ModbusConfigSize(const uint8_t* section, uint32_t section_size) = 0;
  virtual int BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) = 0;
  virtual int ResolveModbusVariables(Vmdb* vmdb) = 0;
  virtual int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) = 0;
  virtual bool ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) = 0;
  virtual int OpenModbusClients(Vmdb* vmdb) = 0;
  virtual void CloseModbusClients(Vmdb* vmdb) = 0;
  virtual void ModbusMasterCycle(Vmdb* vmdb, uint32_t tick) = 0;
  virtual void ExchangeModbusData(Vmdb* vmdb) = 0;
  virtual uint32_t ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t request_size,
                                         uint8_t* reply, bool tcp_framing) = 0;
  virtual int SetModbusDeviceIdentity(const char* vendor, const char* product, const char* revision,
                                      const uint16_t* values, uint16_t count) = 0;

  // Signal recorder (VMDB table 27).
  virtual int ConfigureSignalRecorder(Vmdb* vmdb, uint16_t spare, const uint8_t* config_words) = 0;
  virtual void TriggerSignalRecorder(Vmdb* vmdb, uint16_t spare, int16_t flag) = 0;
  virtual void SampleSignalRecorder(Vmdb* vmdb) = 0;
};

// The services in force; the absent set until a subsystem installs its own.
NetworkServices& Network();
// Installs services (null restores the absent set). Done once at start-up,
// before any thread calls Network().
void InstallNetworkServices(NetworkServices* services);
// The absent set itself, for an installed set that provides only some of the
// services and leaves the others answering as absent.
NetworkServices& AbsentNetwork();

}  // namespace velmora
