// The services as they answer while their subsystem is not part of the
// program: nothing listens, nothing is produced, every count is zero, and the
// Modbus table keeps its minimum size, so the engine still builds and runs
// an application.
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/vmdb.h"
#include "services/block_library.h"
#include "services/network_services.h"

namespace velmora {
namespace {

// Bytes reported for the Modbus table when there is no configuration. It is above zero, so
// BuildModbusConfig has room for the size word it writes.
constexpr uint32_t kEmptyModbusConfigSize = 36;

// Holds no state and does not touch the server pointers it is given, so callers may pass null for
// them. Calls that return a buffer give null, and the parse calls return 0 and leave their output
// record untouched.
class AbsentNetworkServices final : public NetworkServices {
 public:
  void CommServerOpen(CommServer*, const CommServerConfig&, void*) override {}
  void CommServerClose(CommServer*) override {}
  bool CommServerListening(const CommServer*) override { return false; }
  const char* CommServerListenFailure(const CommServer*) override { return "no workbench service"; }
  uint16_t CommServerDiscoveryPort(const CommServer*) override { return 0; }
  void CommServerPoll(CommServer*, const ReadyWait*) override {}
  void CommServerWatch(const CommServer*, ReadyWait*) override {}
  // The slot is set to 0 along with the result, so a caller that reads it anyway does not see its
  // old value; a null slot is accepted.
  int CommServerNextRequest(CommServer*, int* slot) override {
    if (slot != nullptr) *slot = 0;
    return 0;
  }
  void CommServerReleaseRequest(CommServer*, int) override {}
  void CommServerHoldRequest(CommServer*, int) override {}
  bool CommServerRequestHeld(const CommServer*, int) override { return false; }
  void CommServerSendStatus(CommServer*, int, uint16_t) override {}
  int ParseDownloadRequest(CommServer*, int, DownloadRequest*) override { return 0; }
  int ParseStartRequest(CommServer*, int, StartRequest*) override { return 0; }
  uint8_t* CommServerExtendedRequest(CommServer*, int) override { return nullptr; }
  uint8_t* CommServerExtendedReply(CommServer*, int) override { return nullptr; }
  void CommServerSendDataReply(CommServer*, int, uint32_t) override {}
  const uint8_t* CommServerRequestFrame(CommServer*, int) override { return nullptr; }
  uint8_t* CommServerSendBuffer(CommServer*, int) override { return nullptr; }
  void CommServerSend(CommServer*, int, uint32_t) override {}
  void AnswerModbusOnCommPort(CommServer*, Vmdb*, int, int) override {}
  uint32_t HandleExtendedRequest(Vmdb*, const uint8_t*, uint8_t*) override { return 0; }
  uint32_t ExecuteExtendedRequest(Vmdb*, const uint8_t*, uint8_t*, uint32_t) override { return 0; }

  uint32_t EventServerSize(const EventServerConfig*) override { return 0; }
  // Non-zero stands for a server that did not open; the runtime then goes on without one.
  int EventServerOpen(EventServer*, const EventServerConfig*) override { return 1; }
  void EventServerClose(EventServer*) override {}
  void EventServerPoll(EventServer*, uint32_t) override {}
  bool EventServerWatch(EventServer*, ReadyWait*) override { return false; }
  uint16_t EventServerPort(EventServer*) override { return 0; }
  int PostTraceEvent(EventServer*, const char*) override { return 1; }
  void PostAppStartedEvent(EventServer*, const char*) override {}
  void PostAppStoppedEvent(EventServer*, const char*) override {}
  void PostHotRestartEvent(EventServer*, const char*) override {}
  int ProducePublicVariables(const CodeImage&, Vmdb*, EventServer*) override { return 0; }
  void StopVariableEvents(Vmdb*, EventServer*) override {}
  void VariableEventsCycle(Vmdb*, EventServer*) override {}

  uint32_t CountBindingProducers(const CodeImage&) override { return 0; }
  uint32_t CountBoundVariables(const CodeImage&) override { return 0; }
  int BuildBindingRecords(const CodeImage&, Vmdb*) override { return 0; }
  int BuildBinding(const CodeImage&, Vmdb*) override { return 0; }
  bool BindingCapacityExceeded(const CodeImage&, Vmdb*) override { return false; }
  int ResolveBoundVariables(Vmdb*) override { return 0; }
  int OpenBindingConnections(Vmdb*) override { return 0; }
  void CloseBindingConnections(Vmdb*) override {}
  void BindingCycle(Vmdb*, uint32_t) override {}

  uint32_t ModbusConfigSize(const uint8_t*, uint32_t) override { return kEmptyModbusConfigSize; }
  // Works on the table as allocated, not on kEmptyModbusConfigSize: the table may have been
  // padded, as 36 bytes are to 40, and the first word must hold the real length. The section
  // arguments are ignored, so the outcome is the same with or without a configuration in the
  // image.
  int BuildModbusConfig(Vmdb* vmdb, const uint8_t*, uint32_t) override {
    uint8_t* table = VmdbTableData(vmdb, kTableModbus);
    const uint64_t size = VmdbTableBytes(vmdb, kTableModbus);
    // Four bytes are the least that can take the size word; a smaller or unplaced table is left
    // alone and the call still returns 0.
    if (table != nullptr && size >= 4) {
      std::memset(table, 0, size);
      StoreU32(table, static_cast<uint32_t>(size));
    }
    return 0;
  }
  int ResolveModbusVariables(Vmdb*) override { return 0; }
  // With no configuration to compare, a rebuild is the same as a first build and clears the table
  // again.
  int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t size) override {
    return BuildModbusConfig(vmdb, section, size);
  }
  bool ModbusConfigTooLarge(Vmdb*, const uint8_t*, uint32_t) override { return false; }
  int OpenModbusClients(Vmdb*) override { return 0; }
  void CloseModbusClients(Vmdb*) override {}
  void ModbusMasterCycle(Vmdb*, uint32_t) override {}
  void ExchangeModbusData(Vmdb*) override {}
  uint32_t ServeModbusDefaultMap(Vmdb*, const uint8_t*, uint32_t, uint8_t*, bool) override { return 0; }
  int SetModbusDeviceIdentity(const char*, const char*, const char*, const uint16_t*, uint16_t) override {
    return 1;
  }

  int ConfigureSignalRecorder(Vmdb*, uint16_t, const uint8_t*) override { return 0; }
  void TriggerSignalRecorder(Vmdb*, uint16_t, int16_t) override {}
  void SampleSignalRecorder(Vmdb*) override {}
};

// Provides no block at all. The registry walks skip a null handler, so no built-in, library-table
// or redundancy name is counted, sized or bound. DirectExecute is not overridden and keeps the
// base answer of no direct entry.
class AbsentBlockLibrary final : public BlockLibrary {
 public:
  BlockHandler BuiltinHandler(const char*) override { return nullptr; }
  BlockHandler LibraryTableHandler(const char*) override { return nullptr; }
  const uint8_t* FindSignal(Vmdb*, int32_t, uint32_t* last_time) override {
    if (last_time != nullptr) *last_time = 0;
    return nullptr;
  }
  float SignalValueAt(const uint8_t*, uint32_t) override { return 0.0f; }
};

AbsentNetworkServices absent_network;
AbsentBlockLibrary absent_blocks;
// These two pointers are never null: they start on the absent sets and the install functions fall
// back to them, so Network() and Blocks() dereference them without a check. They are plain
// pointers without a lock, so a replacement must be installed before other threads use them.
NetworkServices* network = &absent_network;
BlockLibrary* blocks = &absent_blocks;

}  // namespace

NetworkServices& Network() { return *network; }
// The pointer is stored, not the object: the caller keeps ownership, and the services must stay
// alive until they are replaced.
void InstallNetworkServices(NetworkServices* services) { network = services != nullptr ? services : &absent_network; }
NetworkServices& AbsentNetwork() { return absent_network; }

BlockLibrary& Blocks() { return *blocks; }
void InstallBlockLibrary(BlockLibrary* library) { blocks = library != nullptr ? library : &absent_blocks; }

}  // namespace velmora
