#pragma once
// The driver's server: its configuration, its users, its node manager and the
// server layer that speaks OPC UA to clients. Created by open, destroyed by
// close, never shared with another open.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "address_space.h"
#include "server_certificate.h"
#include "server_settings.h"
#include "user_list.h"

namespace velmora::vada::ua {

// The configuration handed to the server: settings from the payloads, the
// store folders and the loaded certificate of the one endpoint.
class ServerConfigBasicData {
 public:
  explicit ServerConfigBasicData(std::string program_dir) : program_dir_(std::move(program_dir)), paths_(program_dir_) {}

  const std::string& program_dir() const { return program_dir_; }
  const PkiPaths& paths() const { return paths_; }
  ServerSettings& settings() { return settings_; }
  const ServerSettings& settings() const { return settings_; }
  LogonSwitches switches() const {
    return {settings_.anonymous_logons, settings_.user_name_logons, settings_.certificate_logons};
  }
  // The endpoint exists only with a loaded certificate.
  bool has_endpoint() const { return has_endpoint_; }
  const ServerCertificate& certificate() const { return certificate_; }
  void SetCertificate(ServerCertificate certificate) {
    certificate_ = std::move(certificate);
    has_endpoint_ = true;
  }

 private:
  std::string program_dir_;
  PkiPaths paths_;
  ServerSettings settings_;
  ServerCertificate certificate_;
  bool has_endpoint_ = false;
};

// Fills the configuration from the copied root payload and the endpoint
// payload: settings, store folders, certificate (made when missing).
void BuildServerConfig(ServerConfigBasicData& config, const ServerParams& params, const EndpointParams& endpoint);

// The address space of one start, built when the server starts it.
class VelmNodeManager {
 public:
  VelmNodeManager(std::string namespace_uri, Vmdb* vmdb, void* endpoint_node)
      : namespace_uri_(std::move(namespace_uri)), vmdb_(vmdb), endpoint_node_(endpoint_node) {}

  const std::string& namespace_uri() const { return namespace_uri_; }
  void BuildAddressSpace() { space_.Build(vmdb_, endpoint_node_); }
  AddressSpace& space() { return space_; }

 private:
  std::string namespace_uri_;
  Vmdb* vmdb_;
  void* endpoint_node_;
  AddressSpace space_;
};

class VelmUaServer {
 public:
  VelmUaServer();
  ~VelmUaServer();
  VelmUaServer(const VelmUaServer&) = delete;
  VelmUaServer& operator=(const VelmUaServer&) = delete;

  UserList& users() { return users_; }
  // Borrowed: the driver owns both and frees them after the server.
  void SetServerConfig(ServerConfigBasicData* config) { config_ = config; }
  void AddNodeManager(VelmNodeManager* node_manager) { node_manager_ = node_manager; }

  // 0 when the server listens on its endpoint, else an OPC UA status code.
  uint32_t Start();
  // Tells the clients `reason` and waits up to `delay_s` seconds for them.
  void Stop(uint32_t delay_s, const char* reason);
  bool started() const { return started_; }

  // What the system channels of kinds 2 to 4 show; nullopt while unknown.
  std::optional<uint32_t> SystemValue(int32_t kind) const;

 private:
  UserList users_;
  ServerConfigBasicData* config_ = nullptr;
  VelmNodeManager* node_manager_ = nullptr;
  bool started_ = false;
};

}  // namespace velmora::vada::ua
