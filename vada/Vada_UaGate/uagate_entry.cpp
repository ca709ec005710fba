// The driver entry VADA_UAGATE: node sizes, and the life of one server per
// run of the application (open builds and starts it, exchange moves values
// every cycle, close stops and frees it).
//
// Open, close and exchange come from the engine, never at the same time for
// this driver; the running flag and the server-state channel list are touched
// only by them.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "kovsdk/kovsdk.h"
#include "node_manager.h"
#include "opcua/security/channel_policies.h"
#include "ua_server.h"

namespace velmora::vada::ua {
namespace {

constexpr char kVersion[] = "Driver Vada_uagate: OPC UA Server V9.4.0";
constexpr char kNamespaceUri[] = "urn:Velmora";
constexpr uint32_t kCloseDelaySeconds = 3;
constexpr uint32_t kProgramDirSize = 260;

// The root's private area, in the engine's memory: the owners of the server
// application, its node manager and its configuration, in this order, all
// empty while no server exists. Initialise gives the area its empty owners;
// Release is the one place that tears a server down.
struct UaRootNodeData {
  std::unique_ptr<VelmUaServer> server;
  std::unique_ptr<VelmNodeManager> node_manager;
  std::unique_ptr<ServerConfigBasicData> config;

  // The server goes first: one still started stops in its destructor, and
  // until its threads have ended they call the node manager's read and write
  // hooks and read the configuration. The node manager next: the stopped
  // server no longer calls it. The configuration last, which neither of the
  // others needs any more.
  void Release() {
    server.reset();
    node_manager.reset();
    config.reset();
  }
};
static_assert(sizeof(UaRootNodeData) == 3 * sizeof(void*), "the root area holds three pointers");

struct ServerStateChannel {
  int32_t kind;  // always 1: server running
  void* area;
};

// The library's process-wide state (the engine runs one application at a
// time): the running flag and the channels that show it.
struct LibraryState {
  uint32_t running = 0;
  std::vector<ServerStateChannel> server_state_channels;
};
LibraryState library;

int32_t NodeSize(uint16_t level) {
  switch (level) {
    case kIoLevelRoot: return sizeof(UaRootNodeData);
    case kIoLevelSubGroup: return sizeof(UaFolderNodeData);
    case kIoLevelChannel: return sizeof(UaChannelNodeData);
    default: return 0;
  }
}

void CollectServerStateChannels(Vmdb* vmdb, void* endpoint_node) {
  for (void* folder = IoNodeFirstChild(vmdb, endpoint_node); folder != nullptr;
       folder = IoNodeNextSibling(vmdb, folder)) {
    size_t size = 0;
    if (NodePayload(vmdb, folder, size) == nullptr) continue;
    for (void* channel = IoNodeFirstChild(vmdb, folder); channel != nullptr;
         channel = IoNodeNextSibling(vmdb, channel)) {
      const IoConfigRecord* record = IoNodeRecord(vmdb, channel);
      static_cast<UaChannelNodeData*>(channel)->record = record;
      const uint8_t* payload = NodePayload(vmdb, channel, size);
      if (payload == nullptr || record->level != kIoLevelChannel) continue;
      VariableParams params;
      ReadVariableParams(payload, size, params);
      if (params.system_kind == kServerRunning) library.server_state_channels.push_back({kServerRunning, channel});
    }
  }
}

std::string ProgramDirectory() {
  char dir[kProgramDirSize + 1] = {};
  kov_GetCurrentDirectory(dir, kProgramDirSize);
  std::string text = dir;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

int32_t OpenOpcUaDriver(UaRootNodeData* root, Vmdb* vmdb) {
  library.running = 0;
  size_t size = 0;
  const uint8_t* root_payload = NodePayload(vmdb, root, size);
  if (root_payload == nullptr) return 1;
  ServerParams params;
  ReadServerParams(root_payload, size, params);
  void* endpoint_node = IoNodeFirstChild(vmdb, root);
  if (endpoint_node == nullptr) return 1;
  const uint8_t* endpoint_payload = NodePayload(vmdb, endpoint_node, size);
  if (endpoint_payload == nullptr) return 1;
  EndpointParams endpoint;
  ReadEndpointParams(endpoint_payload, size, endpoint);

  CollectServerStateChannels(vmdb, endpoint_node);
  root->server = std::make_unique<VelmUaServer>();
  VelmUaServer& server = *root->server;
  root->config = std::make_unique<ServerConfigBasicData>(ProgramDirectory(), &server, server.server_callback());
  BuildServerConfig(*root->config, params, endpoint);
  server.setServerConfig(root->config.get());
  ReadUserList(params.users, server.users());
  root->node_manager = std::make_unique<VelmNodeManager>(kNamespaceUri, vmdb, endpoint_node);
  server.addNodeManager(root->node_manager.get());

  // Signed and encrypted channels, protected user tokens.
  velmora::ua::RegisterSecuredPolicies();
  const sdk::StatusCode result = server.start();
  if (result != sdk::kGood) {
    // The port and the reason follow when the network side gave them.
    const std::string& why = server.startFailure();
    DriverTracePrintf("UA Server Startup Failed.(%d)%s%s", static_cast<int>(result), why.empty() ? "" : " ",
                      why.c_str());
    library.running = 0;
    server.setServerConfig(nullptr);
    // Nothing of the failed server stays behind, the node manager included.
    root->Release();
    return 0;
  }
  library.running = 1;
  // The port actually listened on: the one the system chose for a port 0.
  DriverTracePrintf("Vada_UaGate: OPC UA on TCP port %u", static_cast<unsigned>(server.listeningPort()));
  return 0;
}

int32_t CloseOpcUaDriver(UaRootNodeData* root) {
  if (root != nullptr && root->server != nullptr) {
    root->server->stop(kCloseDelaySeconds, sdk::UaLocalizedText{"", "User shutdown"});
    root->Release();
    library.running = 0;
  }
  library.server_state_channels.clear();
  return 0;
}

int32_t ExchangeOpcUaDriver(Vmdb* vmdb, UaRootNodeData* root) {
  if (root != nullptr && root->server != nullptr && root->node_manager != nullptr) {
    const VelmUaServer* server = root->server.get();
    root->node_manager->space().Exchange(vmdb, library.running,
                                         [server](int32_t kind) { return server->SystemValue(kind); });
  }
  for (const ServerStateChannel& channel : library.server_state_channels)
    IoChannelSetUdint(vmdb, channel.area, library.running);
  return 0;
}

}  // namespace

int32_t UaGateEntry(uint16_t operation, Vmdb* vmdb, uint16_t level, void* area, void* payload) {
  auto* root = static_cast<UaRootNodeData*>(area);
  switch (operation) {
    case kIoOpSize:
      return NodeSize(level);
    case kIoOpInitialise:
      // The engine lays the area out zeroed before; the owners begin here
      // and live until the engine lays it out again.
      if (level == kIoLevelRoot && root != nullptr) new (root) UaRootNodeData{};
      return NodeSize(level);
    case kIoOpOpen:
      DriverTracePrintf("%s", kVersion);
      return root != nullptr ? OpenOpcUaDriver(root, vmdb) : 1;
    case kIoOpClose:
      return CloseOpcUaDriver(root);
    case kIoOpExchange:
      return ExchangeOpcUaDriver(vmdb, root);
    case kIoOpVersion:
      if (payload != nullptr) *static_cast<const char**>(payload) = kVersion;
      return 0;
    default:
      return 0;
  }
}

}  // namespace velmora::vada::ua

// The server layer's process-wide state lives as long as the library.
__attribute__((constructor)) static void AttachLibrary() { velmora::ua::UaServerApplication::initEnvironment(); }
__attribute__((destructor)) static void DetachLibrary() { velmora::ua::UaServerApplication::cleanupEnvironment(); }

extern "C" __attribute__((visibility("default"))) int32_t VADA_UAGATE(uint16_t operation, uint16_t /*driver_id*/,
                                                                      velmora::Vmdb* vmdb, uint16_t level,
                                                                      void* area, uint32_t /*argument*/,
                                                                      void* payload) {
  return velmora::vada::ua::UaGateEntry(operation, vmdb, level, area, payload);
}

// The trace export a second time under its C++ name, for loaders that look it
// up by its type.
__attribute__((visibility("default"))) void SetTracePrintFunctionTyped(velmora::TracePrintFunction sink) __asm__(
    "_Z21SetTracePrintFunctionPFvPKczE");
void SetTracePrintFunctionTyped(velmora::TracePrintFunction sink) { SetTracePrintFunction(sink); }
