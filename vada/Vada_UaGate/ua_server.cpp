/*
 * Turns the driver's payloads into a server configuration and decides who may log on to the
 * running server. BuildServerConfig fills the settings, copies them into the library's
 * configuration and adds the endpoint once a certificate is at hand. At logon the configuration
 * first checks whether the token's kind is switched on, then passes the token to the callback,
 * which checks it against the server's user list and records the user in the session. Certificate
 * logons rely on the store folders that afterLoadConfiguration sets, so that call has to come
 * before them.
 */
#include "ua_server.h"

#include "common/driver_trace.h"
#include "ua_status.h"

namespace velmora::vada::ua {
namespace {

// Keeps the layer's own default where the configuration leaves a limit at 0.
void SetIfGiven(uint32_t& field, uint32_t value) {
  if (value != 0) field = value;
}

// The number is carried over unchanged, so both enums must give each mode the same value.
sdk::MessageSecurityMode ModeOf(MessageSecurityMode mode) { return static_cast<sdk::MessageSecurityMode>(mode); }

void ApplySettings(const ServerSettings& s, sdk::ServerConfigData& config) {
  SetIfGiven(config.sessions.maxSessionCount, s.max_sessions);
  // The session limit exists in two places of the library's configuration, and both have to get
  // the same value.
  SetIfGiven(config.limits.maxSessions, s.max_sessions);
  SetIfGiven(config.sessions.minSessionTimeoutMs, s.min_session_timeout_ms);
  SetIfGiven(config.sessions.maxSessionTimeoutMs, s.max_session_timeout_ms);
  SetIfGiven(config.subscriptions.minPublishingIntervalMs, s.min_publishing_interval);
  SetIfGiven(config.subscriptions.maxPublishingIntervalMs, s.max_publishing_interval);
  SetIfGiven(config.subscriptions.minKeepAliveIntervalMs, s.min_keep_alive_ms);
  SetIfGiven(config.subscriptions.minLifetimeMs, s.min_lifetime);
  SetIfGiven(config.subscriptions.maxLifetimeMs, s.max_lifetime);
  // From here on values are copied without the zero check, so a 0 in the settings does replace the
  // layer's default.
  config.subscriptions.retransmissionQueueSize = s.retransmission_queue;
  config.subscriptions.maxNotificationsPerPublish = 0;
  config.limits.maxMessageSize = s.max_message_size;
  config.limits.maxStringLength = s.max_string_length;
  config.limits.maxByteStringLength = s.max_byte_string_length;
  config.limits.maxArrayLength = s.max_array_length;
  config.serverProfileArray = s.server_profiles;
  config.localeIdArray = {s.locale};
  config.minSupportedSampleRate = 0;
  config.availableSamplingRates.assign(s.sampling_rates_ms.begin(), s.sampling_rates_ms.end());
  config.dataQueueSize = s.monitored_data_queue;
  config.eventQueueSize = s.monitored_event_queue;
  config.buildInfo.productUri = s.product_uri;
  config.buildInfo.manufacturerName = s.manufacturer;
  config.buildInfo.productName = s.product_name;
  config.buildInfo.softwareVersion = s.software_version;
  config.buildInfo.buildNumber = s.build_number;
  config.buildInfo.buildDate = sdk::UaDateTime::fromUnixSeconds(BuildDateSeconds());
  config.serverUri = s.server_uri;
  config.serverName = s.server_name;
  // The last switch, for issued tokens, is fixed to off; checkUserIdentityToken reads the switches
  // back and turns such tokens away.
  config.setUserIdentityTokenConfig(s.anonymous_logons, s.user_name_logons, s.certificate_logons, false);
}

// Adds one security setting per policy, each with all of its modes. The endpoint has no
// certificate yet; BuildServerConfig supplies it before handing the endpoint over.
std::unique_ptr<sdk::UaEndpoint> MakeEndpoint(const ServerSettings& s) {
  auto endpoint = std::make_unique<sdk::UaEndpoint>();
  endpoint->setEndpointUrl(s.endpoint_url);
  for (const SecuritySetting& setting : s.security) {
    sdk::UaEndpointSecuritySetting security;
    security.setSecurityPolicy(SecurityPolicyUri(setting.policy));
    for (MessageSecurityMode mode : setting.modes) security.addMessageSecurityMode(ModeOf(mode));
    endpoint->addSecuritySetting(security);
  }
  endpoint->setIsVisible(true);
  endpoint->setIsDiscoveryUrl(true);
  endpoint->setAutomaticallyTrustAllClientCertificates(false);
  return endpoint;
}

TokenKind KindOf(sdk::UserTokenType type) {
  switch (type) {
    case sdk::UserTokenType::Anonymous: return TokenKind::kAnonymous;
    case sdk::UserTokenType::UserName: return TokenKind::kUserName;
    case sdk::UserTokenType::Certificate: return TokenKind::kCertificate;
    case sdk::UserTokenType::IssuedToken: return TokenKind::kFourth;
  }
  // A type outside the four becomes -1, which checkSessionUser recognises by its sign and refuses.
  return static_cast<TokenKind>(-1);
}

}  // namespace

// Logons depend on this session type: checkSessionUser can store the user only in a VelmUaSession.
std::unique_ptr<sdk::UaSession> VelmUaServerCallback::createSession(int32_t session_number,
                                                                    const sdk::UaNodeId& authentication_token) {
  return std::make_unique<VelmUaSession>(session_number, authentication_token);
}

// Translates the library's token into a LogonToken and lets CheckLogon decide with the switches
// and the user list. The session is changed only when the result is Good, so a failed attempt
// leaves the user of an earlier logon in place.
sdk::StatusCode VelmUaServerCallback::checkSessionUser(sdk::UaSession* session,
                                                       const sdk::UaUserIdentityToken& token,
                                                       sdk::ServerConfigData* config) {
  if (config == nullptr) return sdk::kBad;
  bool anonymous = false, user_name = false, certificate = false, fourth = false;
  config->getUserIdentityTokenConfig(&anonymous, &user_name, &certificate, &fourth);
  LogonToken logon;
  logon.kind = KindOf(token.type);
  if (logon.kind == TokenKind::kFourth || static_cast<int32_t>(logon.kind) < 0) return sdk::kBadIdentityTokenInvalid;
  logon.user_name = token.userName;
  logon.password = token.password;
  // The certificate is examined only while certificate logons are on. Otherwise its status and
  // name keep their initial values, and CheckLogon sees the switch as off.
  if (logon.kind == TokenKind::kCertificate && certificate) {
    logon.certificate_status = validateCertificate(token.certificateDer, logon.certificate_name);
  }
  const LogonResult result = CheckLogon({anonymous, user_name, certificate}, server_->users(), logon);
  if (result.status == kGood) {
    // The session keeps a pointer, not a copy, so the entry must live as long as the session may
    // use it. A session of another type still logs on, but without a recorded user.
    if (auto* own = dynamic_cast<VelmUaSession*>(session)) own->SetUser(result.user);
  }
  return result.status;
}

void VelmUaServerCallback::afterLoadConfiguration(sdk::ServerConfigData* config) {
  if (config == nullptr || config->applicationPath().empty()) return;
  const PkiPaths paths(config->applicationPath());
  // Filled by position, so this order must match the members of CertificateStores.
  stores_ = {paths.trusted_certs, paths.trusted_crl, paths.issuer_certs, paths.issuer_crl};
  rejected_ = paths.rejected;
  CreatePkiFolders(paths);
}

sdk::StatusCode VelmUaServerCallback::validateCertificate(const std::string& der, std::string& common_name) const {
  return ValidateUserCertificate(stores_, der, common_name);
}

// The program directory serves as all three of the base's paths. Server and callback are borrowed:
// either may be null, and otherwise they must outlive the configuration.
ServerConfigBasicData::ServerConfigBasicData(const std::string& program_dir, VelmUaServer* server,
                                             VelmUaServerCallback* callback)
    : sdk::ServerConfigData(program_dir, program_dir, program_dir),
      server_(server),
      callback_(callback),
      paths_(program_dir) {}

// The callback comes first because its sessions can remember a user; the server's own are plain
// library sessions. With neither present the result is null.
std::unique_ptr<sdk::UaSession> ServerConfigBasicData::createSession(int32_t session_number,
                                                                     const sdk::UaNodeId& authentication_token) {
  if (callback_ != nullptr) return callback_->createSession(session_number, authentication_token);
  return server_ != nullptr ? server_->createSession(session_number, authentication_token) : nullptr;
}

// First gate of a logon: a kind that is switched off is rejected here, before the callback or the
// user list is asked. An unknown kind gives kBad instead of a rejection.
sdk::StatusCode ServerConfigBasicData::checkUserIdentityToken(sdk::UaSession* session,
                                                              const sdk::UaUserIdentityToken& token) {
  bool anonymous = false, user_name = false, certificate = false, fourth = false;
  getUserIdentityTokenConfig(&anonymous, &user_name, &certificate, &fourth);
  bool enabled = false;
  switch (token.type) {
    case sdk::UserTokenType::Anonymous:
      if (!anonymous) return sdk::kBadIdentityTokenRejected;
      // An anonymous token has no credentials to check, so without a callback the switch alone
      // decides. The other kinds are rejected in that case, since nothing could verify them.
      return callback_ != nullptr ? callback_->checkSessionUser(session, token, this) : sdk::kGood;
    case sdk::UserTokenType::UserName: enabled = user_name; break;
    case sdk::UserTokenType::Certificate: enabled = certificate; break;
    case sdk::UserTokenType::IssuedToken: enabled = fourth; break;
    default: return sdk::kBad;
  }
  if (!enabled || callback_ == nullptr) return sdk::kBadIdentityTokenRejected;
  return callback_->checkSessionUser(session, token, this);
}

sdk::StatusCode ServerConfigBasicData::getBuildDate(sdk::UaDateTime* out) {
  return server_ != nullptr ? server_->getBuildDate(out) : sdk::kBad;
}

// The settings must be built first, because the library configuration, the endpoint and the
// certificate are all derived from them. Both early returns come after the settings are applied
// but before the endpoint list is touched, so the limits and names hold even when no endpoint is
// added.
void BuildServerConfig(ServerConfigBasicData& config, const ServerParams& params, const EndpointParams& endpoint) {
  BuildServerSettings(params, endpoint, ControllerHostName(), config.settings());
  ApplySettings(config.settings(), config);
  std::unique_ptr<sdk::UaEndpoint> ua_endpoint = MakeEndpoint(config.settings());
  ServerCertificate certificate;
  if (config.applicationPath().empty()) {
    // Without a program directory the store would land in the file system's root.
    DriverTracePrintf("Error: The server certificate was not found.");
    return;
  }
  if (!PrepareServerCertificate(config.paths(), config.settings(), certificate)) return;
  const PkiPaths& paths = config.paths();
  sdk::UaPkiConfiguration pki;
  pki.certificateDer.assign(certificate.der.begin(), certificate.der.end());
  pki.privateKeyPem = std::move(certificate.private_key_pem);
  pki.trustListPath = paths.trusted_certs;
  pki.trustCrlPath = paths.trusted_crl;
  pki.issuersPath = paths.issuer_certs;
  pki.issuersCrlPath = paths.issuer_crl;
  // Has to precede addEndpoint, which takes the endpoint over and leaves ua_endpoint null.
  ua_endpoint->setPkiConfiguration(pki);
  // Removes whatever endpoints the configuration already had, so that the configured one is the
  // only one offered.
  config.clearEndpoints();
  config.addEndpoint(std::move(ua_endpoint));
}

// The callback merely stores the pointer at this point. It must not use the server yet, as users_
// is declared after callback_ and is not constructed.
VelmUaServer::VelmUaServer() : callback_(std::make_unique<VelmUaServerCallback>(this)) {
  setCallback(callback_.get());
}

// Stopping belongs here and not in the base, whose destructor runs after callback_ and users_ are
// gone, while a running server could still need both for a logon. The callback is then detached so
// that the base holds no pointer to a destroyed object.
VelmUaServer::~VelmUaServer() {
  if (isStarted()) stop(0, sdk::UaLocalizedText{"en", "Application shut down"});
  setCallback(nullptr);
}

std::unique_ptr<sdk::UaSession> VelmUaServer::createSession(int32_t session_number,
                                                            const sdk::UaNodeId& authentication_token) {
  return std::make_unique<sdk::UaSession>(session_number, authentication_token);
}

sdk::StatusCode VelmUaServer::getBuildDate(sdk::UaDateTime* out) {
  if (out == nullptr) return sdk::kBad;
  *out = sdk::UaDateTime::fromUnixSeconds(BuildDateSeconds());
  return sdk::kGood;
}

// Reads the count from the server's own address space: kind 2 by a numeric node id, kinds 3 and 4
// by string ids in namespace 1. Other kinds, 1 included, give nullopt.
std::optional<uint32_t> VelmUaServer::SystemValue(int32_t kind) const {
  sdk::UaNodeId node;
  switch (kind) {
    case 2: node = sdk::UaNodeId(sdk::id::kCurrentSessionCount); break;
    case 3: node = sdk::UaNodeId(std::string("ObjectStatistics_Subscription"), 1); break;
    case 4: node = sdk::UaNodeId(std::string("ObjectStatistics_MonitoredItemData"), 1); break;
    default: return std::nullopt;
  }
  sdk::UaDataValue value;
  uint32_t count = 0;
  // A failed read and a value that does not convert to UInt32 both end as nullopt, which keeps
  // them distinct from a real count of 0.
  if (readNodeValue(node, &value) != sdk::kGood || value.value.toUInt32(&count) != sdk::kGood) return std::nullopt;
  return count;
}

}  // namespace velmora::vada::ua
