#include "ua_server.h"

#include "common/driver_trace.h"
#include "ua_status.h"

namespace velmora::vada::ua {

void BuildServerConfig(ServerConfigBasicData& config, const ServerParams& params, const EndpointParams& endpoint) {
  BuildServerSettings(params, endpoint, ControllerHostName(), config.settings());
  if (config.program_dir().empty()) {
    // Without a program directory the store would land in the file system's root.
    DriverTracePrintf("Error: The server certificate was not found.");
    return;
  }
  ServerCertificate certificate;
  if (PrepareServerCertificate(config.paths(), config.settings(), certificate)) {
    config.SetCertificate(std::move(certificate));
  }
}

VelmUaServer::VelmUaServer() = default;

VelmUaServer::~VelmUaServer() {
  if (started_) Stop(0, "Application shut down");
}

uint32_t VelmUaServer::Start() {
  if (config_ == nullptr || node_manager_ == nullptr) return kBadInternalError;
  // The server layer that speaks the protocol is not bound yet: the address
  // space is built, but no endpoint listens.
  node_manager_->BuildAddressSpace();
  return kBadInternalError;
}

void VelmUaServer::Stop(uint32_t /*delay_s*/, const char* /*reason*/) { started_ = false; }

std::optional<uint32_t> VelmUaServer::SystemValue(int32_t /*kind*/) const { return std::nullopt; }

}  // namespace velmora::vada::ua
