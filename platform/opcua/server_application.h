#pragma once
// The server application: takes a configuration and node managers, and on
// start builds the address space, then brings up the network module that
// listens on the configured endpoint. Applications derive from it (and from
// UaServerApplicationCallback) to make their own sessions and to decide
// logons; they may replace the module handling by overriding the three
// module operations, in which case they stop the server in their own
// destructor.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node_manager.h"
#include "server_config.h"
#include "session.h"
#include "ua_types.h"

namespace velmora::ua {

class UaCoreModule;
class UaModule;

class UaServerApplicationCallback {
 public:
  virtual ~UaServerApplicationCallback() = default;
  virtual std::unique_ptr<UaSession> createSession(int32_t sessionNumber, const UaNodeId& authenticationToken) = 0;
  // Decides a logon for the configuration's identity check. By default only
  // anonymous logons pass.
  virtual StatusCode checkSessionUser(UaSession* session, const UaUserIdentityToken& token, ServerConfigData* config);
  // Called once the configuration is loaded during start.
  virtual void afterLoadConfiguration(ServerConfigData* config);
};

// The network side of a server: one thread that accepts connections, runs
// their secure channels and hands the requests and timers to the core.
class UaModule {
 public:
  UaModule();
  ~UaModule();
  UaModule(const UaModule&) = delete;
  UaModule& operator=(const UaModule&) = delete;
  // 0 when the configuration has an endpoint with a usable URL.
  int initialize(ServerConfigData* config);
  // 0 when listening.
  int startUp(UaCoreModule* core);
  void shutDown();
  uint16_t port() const;
  // Why the last startUp failed ("TCP port 4840: Address already in use");
  // empty after one that succeeded.
  const std::string& failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class UaServerApplication {
 public:
  // Process-wide set-up and clean-up of the library; harmless to repeat.
  static void initEnvironment();
  static void cleanupEnvironment();

  UaServerApplication();
  virtual ~UaServerApplication();
  UaServerApplication(const UaServerApplication&) = delete;
  UaServerApplication& operator=(const UaServerApplication&) = delete;

  // Not owned; none takes it back (only while stopped).
  void setServerConfig(ServerConfigData* config);
  ServerConfigData* serverConfig() const { return config_; }
  // Not owned.
  void setCallback(UaServerApplicationCallback* callback) { callback_ = callback; }
  UaServerApplicationCallback* callback() const { return callback_; }
  // Not owned; before start. Namespace indexes follow the order of adding,
  // from 2 on.
  StatusCode addNodeManager(NodeManagerBase* nodeManager);

  StatusCode start();
  // Announces the shutdown, waits up to secondsTillShutdown for clients to
  // close their sessions, then stops.
  StatusCode stop(int32_t secondsTillShutdown, const UaLocalizedText& reason);
  bool isStarted() const { return started_; }
  // Why the last start failed where the network module told it ("TCP port
  // 4840: Address already in use"); empty otherwise.
  const std::string& startFailure() const { return startFailure_; }
  // The TCP port the server listens on (the chosen one for a URL port 0).
  uint16_t listeningPort() const;

  // Any thread: the value of a variable of namespace 0 or 1 (statistics,
  // diagnostics).
  StatusCode readNodeValue(const UaNodeId& nodeId, UaDataValue* out) const;

  // A session object when the configuration makes none; none: a plain one.
  virtual std::unique_ptr<UaSession> createSession(int32_t sessionNumber, const UaNodeId& authenticationToken);
  virtual StatusCode getBuildDate(UaDateTime* out);

 protected:
  virtual StatusCode initializeModule();
  virtual StatusCode startUpModule();
  virtual StatusCode shutDownModule();
  UaCoreModule* coreModule() const { return core_.get(); }

 private:
  ServerConfigData* config_ = nullptr;
  UaServerApplicationCallback* callback_ = nullptr;
  std::vector<NodeManagerBase*> nodeManagers_;
  std::unique_ptr<UaCoreModule> core_;
  std::unique_ptr<UaModule> module_;
  bool started_ = false;
  std::string startFailure_;
};

}  // namespace velmora::ua
