/*
 * Takes a server through its life: configuration, core, then module on start, and an announced
 * shutdown in stop. The core exists only from start to stop, so queries check for it first.
 * Configuration and node managers must be set before start(), since later calls are ignored or
 * refused.
 */
#include "server_application.h"

#include <csignal>

#include "core_module.h"

namespace velmora::ua {

StatusCode UaServerApplicationCallback::checkSessionUser(UaSession*, const UaUserIdentityToken& token,
                                                         ServerConfigData*) {
  return token.type == UserTokenType::Anonymous ? kGood : kBadIdentityTokenRejected;
}

void UaServerApplicationCallback::afterLoadConfiguration(ServerConfigData*) {}

void UaServerApplication::initEnvironment() {
  // A peer that closes while the server writes must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void UaServerApplication::cleanupEnvironment() {}

UaServerApplication::UaServerApplication() = default;

UaServerApplication::~UaServerApplication() {
  if (started_) stop(0, UaLocalizedText{"en", "Application shut down"});
}

// Only the pointer is kept, so the configuration must outlive the running server, including the
// stop() in the destructor.
void UaServerApplication::setServerConfig(ServerConfigData* config) {
  if (!started_) config_ = config;
}

StatusCode UaServerApplication::addNodeManager(NodeManagerBase* nodeManager) {
  if (!nodeManager || started_) return kBadInvalidArgument;
  nodeManagers_.push_back(nodeManager);
  return kGood;
}

// Each step runs only if the one before succeeded. Calling it on a running server changes nothing
// and returns kGood.
StatusCode UaServerApplication::start() {
  if (started_) return kGood;
  startFailure_.clear();
  if (!config_) return kBadInvalidArgument;
  StatusCode status = config_->loadConfiguration();
  if (IsBad(status)) return status;
  if (callback_) callback_->afterLoadConfiguration(config_);
  // Checked after the callback, which may still have changed the loaded configuration.
  if (!config_->endpoint(0)) return kBadInvalidArgument;
  core_ = std::make_unique<UaCoreModule>(this, config_);
  status = core_->startUp(nodeManagers_);
  if (IsGood(status)) status = config_->startUp(this);
  if (IsGood(status)) status = initializeModule();
  if (IsGood(status)) {
    status = startUpModule();
    // The failure text must be fetched before shutDownModule() destroys the module.
    if (IsBad(status) && module_) startFailure_ = module_->failure();
    if (IsBad(status)) shutDownModule();
  }
  // Dropping the core makes listeningPort() return 0 again, and started_ stays false.
  if (IsBad(status)) {
    core_->shutDown();
    core_.reset();
    return status;
  }
  started_ = true;
  return kGood;
}

StatusCode UaServerApplication::stop(int32_t secondsTillShutdown, const UaLocalizedText& reason) {
  if (!started_) return kGood;
  core_->announceShutdown(secondsTillShutdown, reason);
  // Widened before multiplying: 3,000,000 seconds make 3,000,000,000 ms, beyond the 2,147,483,647
  // an int32_t holds. With 0 seconds there is no wait.
  if (secondsTillShutdown > 0) core_->waitForSessionsClosed(int64_t{secondsTillShutdown} * 1000);
  // The module goes before the core, because its startUp() was given a pointer to it.
  shutDownModule();
  core_->shutDown();
  core_.reset();
  config_->shutDown();
  started_ = false;
  return kGood;
}

uint16_t UaServerApplication::listeningPort() const { return core_ ? core_->listeningPort() : 0; }

StatusCode UaServerApplication::readNodeValue(const UaNodeId& nodeId, UaDataValue* out) const {
  if (!core_ || !out) return kBadNodeIdUnknown;
  return core_->readNodeValue(nodeId, out);
}

std::unique_ptr<UaSession> UaServerApplication::createSession(int32_t, const UaNodeId&) { return nullptr; }

StatusCode UaServerApplication::getBuildDate(UaDateTime* out) { return config_ ? config_->getBuildDate(out) : kBad; }

StatusCode UaServerApplication::initializeModule() {
  module_ = std::make_unique<UaModule>();
  return module_->initialize(config_) == 0 ? kGood : kBadInternalError;
}

StatusCode UaServerApplication::startUpModule() {
  // The module reports success as 0, which is translated into a status code here.
  return module_ && module_->startUp(core_.get()) == 0 ? kGood : kBadInternalError;
}

StatusCode UaServerApplication::shutDownModule() {
  if (module_) {
    module_->shutDown();
    module_.reset();
  }
  return kGood;
}

}  // namespace velmora::ua
