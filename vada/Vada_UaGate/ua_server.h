#pragma once
// The driver's server on the OPC UA server layer: the server application with
// its users, its callback that decides logons, the sessions that remember who
// logged on, and the configuration built from the driver's payloads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "opcua/opcua.h"
#include "server_certificate.h"
#include "server_settings.h"
#include "user_certificate.h"
#include "user_list.h"

namespace velmora::vada::ua {

namespace sdk = velmora::ua;
class VelmUaServer;

// A session and the user it logged on with (none: anonymous or not yet).
class VelmUaSession : public sdk::UaSession {
 public:
  using sdk::UaSession::UaSession;
  const UserEntry* user() const { return user_.load(std::memory_order_acquire); }
  void SetUser(const UserEntry* user) { user_.store(user, std::memory_order_release); }

 private:
  std::atomic<const UserEntry*> user_{nullptr};
};

class VelmUaServerCallback : public sdk::UaServerApplicationCallback {
 public:
  explicit VelmUaServerCallback(VelmUaServer* server) : server_(server) {}
  std::unique_ptr<sdk::UaSession> createSession(int32_t session_number,
                                                const sdk::UaNodeId& authentication_token) override;
  sdk::StatusCode checkSessionUser(sdk::UaSession* session, const sdk::UaUserIdentityToken& token,
                                   sdk::ServerConfigData* config) override;
  // Sets the store folders below the configuration's program directory and creates them.
  void afterLoadConfiguration(sdk::ServerConfigData* config) override;
  // The status of a user certificate (DER) against the stores; its common name when Good.
  sdk::StatusCode validateCertificate(const std::string& der, std::string& common_name) const;

 private:
  VelmUaServer* server_;
  CertificateStores stores_;
  std::string rejected_;
};

// The configuration handed to the server.
class ServerConfigBasicData : public sdk::ServerConfigData {
 public:
  ServerConfigBasicData(const std::string& program_dir, VelmUaServer* server, VelmUaServerCallback* callback);

  sdk::StatusCode loadConfiguration() override { return sdk::kGood; }
  sdk::StatusCode startUp(sdk::UaServerApplication*) override { return sdk::kGood; }
  sdk::StatusCode shutDown() override { return sdk::kGood; }
  sdk::StatusCode saveConfiguration() override { return sdk::kGood; }
  std::unique_ptr<sdk::UaSession> createSession(int32_t session_number,
                                                const sdk::UaNodeId& authentication_token) override;
  sdk::StatusCode checkUserIdentityToken(sdk::UaSession* session, const sdk::UaUserIdentityToken& token) override;
  sdk::StatusCode getBuildDate(sdk::UaDateTime* out) override;

  ServerSettings& settings() { return settings_; }
  const PkiPaths& paths() const { return paths_; }

 private:
  VelmUaServer* server_;
  VelmUaServerCallback* callback_;
  ServerSettings settings_;
  PkiPaths paths_;
};

// Fills the configuration from the copied root payload and the endpoint
// payload: settings, logons, the endpoint with its certificate (made when
// missing). Without a loaded certificate the configuration has no endpoint.
void BuildServerConfig(ServerConfigBasicData& config, const ServerParams& params, const EndpointParams& endpoint);

class VelmUaServer : public sdk::UaServerApplication {
 public:
  VelmUaServer();
  ~VelmUaServer() override;

  UserList& users() { return users_; }
  const UserList& users() const { return users_; }
  VelmUaServerCallback* server_callback() { return callback_.get(); }

  std::unique_ptr<sdk::UaSession> createSession(int32_t session_number,
                                                const sdk::UaNodeId& authentication_token) override;
  sdk::StatusCode getBuildDate(sdk::UaDateTime* out) override;

  // What the system channels of kinds 2 to 4 show; nullopt when the server
  // has no such count.
  std::optional<uint32_t> SystemValue(int32_t kind) const;

 private:
  std::unique_ptr<VelmUaServerCallback> callback_;
  UserList users_;
};

}  // namespace velmora::vada::ua
