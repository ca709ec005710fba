// The driver entry VADA_UAGATE: node sizes, and the life of one server per
// run of the application (open builds and starts it, exchange moves values
// every cycle, close stops and frees it).
//
// Open, close and exchange come from the engine, never at the same time for
// this driver; the running flag and the server-state channel list are touched
// only by them.
#include <cstring>
#include <memory>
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

// The root's private area: all three null while no server exists.
struct UaRootNodeData {
  VelmUaServer* server;
  VelmNodeManager* node_manager;
  ServerConfigBasicData* config;
};

struct ServerStateChannel {
  int32_t kind;  // always 1: server running
  void* area;
};

uint32_t running = 0;
std::vector<ServerStateChannel> server_state_channels;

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
      if (params.system_kind == kServerRunning) server_state_channels.push_back({kServerRunning, channel});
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
  running = 0;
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
  auto server = std::make_unique<VelmUaServer>();
  auto config = std::make_unique<ServerConfigBasicData>(ProgramDirectory(), server.get(), server->server_callback());
  BuildServerConfig(*config, params, endpoint);
  server->setServerConfig(config.get());
  ReadUserList(params.users, server->users());
  auto node_manager = std::make_unique<VelmNodeManager>(kNamespaceUri, vmdb, endpoint_node);
  server->addNodeManager(node_manager.get());

  // Signed and encrypted channels, protected user tokens.
  velmora::ua::RegisterSecuredPolicies();
  const sdk::StatusCode result = server->start();
  if (result != sdk::kGood) {
    DriverTracePrintf("UA Server Startup Failed.(%d)", static_cast<int>(result));
    running = 0;
    server->setServerConfig(nullptr);
    // Nothing of the failed server stays behind, the node manager included:
    // the server goes first, it holds the other two.
    server.reset();
    *root = UaRootNodeData{};
    return 0;
  }
  running = 1;
  root->server = server.release();
  root->node_manager = node_manager.release();
  root->config = config.release();
  return 0;
}

int32_t CloseOpcUaDriver(UaRootNodeData* root) {
  if (root != nullptr && root->server != nullptr) {
    root->server->stop(kCloseDelaySeconds, sdk::UaLocalizedText{"", "User shutdown"});
    delete root->server;
    delete root->node_manager;
    delete root->config;
    *root = UaRootNodeData{};
    running = 0;
  }
  server_state_channels.clear();
  return 0;
}

int32_t ExchangeOpcUaDriver(Vmdb* vmdb, UaRootNodeData* root) {
  if (root != nullptr && root->server != nullptr && root->node_manager != nullptr) {
    const VelmUaServer* server = root->server;
    root->node_manager->space().Exchange(vmdb, running,
                                         [server](int32_t kind) { return server->SystemValue(kind); });
  }
  for (const ServerStateChannel& channel : server_state_channels) IoChannelSetUdint(vmdb, channel.area, running);
  return 0;
}

}  // namespace

int32_t UaGateEntry(uint16_t operation, Vmdb* vmdb, uint16_t level, void* area, void* payload) {
  auto* root = static_cast<UaRootNodeData*>(area);
  switch (operation) {
    case kIoOpSize:
    case kIoOpInitialise:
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
