#pragma once
// The server's configuration: identity, limits, logon switches and the
// endpoints. An application fills it (from whatever it stores) and hands it
// to UaServerApplication::setServerConfig before start. A limit left at 0
// takes the safe default named beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ua_types.h"

namespace velmora::ua {

class UaServerApplication;
class UaSession;

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* kSecurityPolicyBasic128Rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr const char* kSecurityPolicyBasic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

enum class MessageSecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
// "None", "Sign", "SignAndEncrypt"; the number of any other value a peer sent.
std::string SecurityModeName(MessageSecurityMode mode);

enum class UserTokenType : uint32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };

// What a client presented to ActivateSession.
struct UaUserIdentityToken {
  UserTokenType type = UserTokenType::Anonymous;
  std::string policyId;
  std::string userName;
  std::string password;         // as the client sent it: clear text on policy None
  std::string encryptionAlgorithm;
  std::string certificateDer;   // user certificate of a certificate token
};

class UaEndpointSecuritySetting {
 public:
  void setSecurityPolicy(const std::string& uri) { policyUri_ = uri; }
  const std::string& securityPolicy() const { return policyUri_; }
  void addMessageSecurityMode(MessageSecurityMode m) { modes_.push_back(m); }
  const std::vector<MessageSecurityMode>& messageSecurityModes() const { return modes_; }

 private:
  std::string policyUri_;
  std::vector<MessageSecurityMode> modes_;
};

// The application certificate material of an endpoint: kept as given and
// handed to security policies that need it. Policy None uses none of it.
struct UaPkiConfiguration {
  std::string certificateDer;
  std::string privateKeyPem;
  std::string trustListPath;
  std::string trustCrlPath;
  std::string issuersPath;
  std::string issuersCrlPath;
};

// Every check of a client's certificate and logon is made, none can be
// switched off: time validity and revocation of the certificate and of its
// issuers, its application URI, the nonce lengths, the user token policy id.
class UaEndpoint {
 public:
  // "opc.tcp://host:port". The server listens on the port of the host when
  // that is an IPv4 address ("127.0.0.1": loopback only), else (a host name,
  // "0.0.0.0") on every address.
  void setEndpointUrl(const std::string& url) { url_ = url; }
  const std::string& endpointUrl() const { return url_; }
  void addSecuritySetting(const UaEndpointSecuritySetting& s) { settings_.push_back(s); }
  const std::vector<UaEndpointSecuritySetting>& securitySettings() const { return settings_; }
  void setIsVisible(bool v) { visible_ = v; }
  bool isVisible() const { return visible_; }
  void setIsDiscoveryUrl(bool v) { discoveryUrl_ = v; }
  bool isDiscoveryUrl() const { return discoveryUrl_; }
  void setAutomaticallyTrustAllClientCertificates(bool v) { trustAll_ = v; }
  bool automaticallyTrustAllClientCertificates() const { return trustAll_; }
  void setPkiConfiguration(const UaPkiConfiguration& pki) { pki_ = pki; }
  const UaPkiConfiguration& pkiConfiguration() const { return pki_; }
  // The host of the URL, without port.
  std::string host() const;
  // The port of the URL; 0 when it has none (or names port 0: a free port).
  uint16_t port() const;

 private:
  std::string url_;
  std::vector<UaEndpointSecuritySetting> settings_;
  bool visible_ = true;
  bool discoveryUrl_ = true;
  bool trustAll_ = false;
  UaPkiConfiguration pki_;
};

struct ServerLimits {
  uint32_t maxMessageSize = 16777216;        // bytes of one assembled message
  uint32_t maxChunkCount = 0;                // 0: as many as the message size allows
  uint32_t receiveBufferSize = 65535;        // bytes of one chunk
  uint32_t maxStringLength = 16777216;
  uint32_t maxByteStringLength = 16777216;
  uint32_t maxArrayLength = 65536;
  // 0: 100. When every one is taken, a new connection replaces the one idle
  // the longest that has no activated session; only when all have one is it
  // refused.
  uint32_t maxConnections = 0;
  uint32_t maxSessions = 0;                  // 0: 100
  uint32_t maxSubscriptionsPerSession = 0;   // 0: 100
  uint32_t maxMonitoredItemsPerSession = 0;  // 0: 10000
  uint32_t maxPublishRequestsPerSession = 0; // 0: 20
  uint32_t maxBrowseContinuationPoints = 0;  // 0: 10 per session
  uint32_t maxReferencesPerNode = 0;         // 0: 1000 per browse result
  uint32_t maxNodesPerRequest = 0;           // 0: 10000 operations per service call
  // Each stage of a connection before it carries an activated session is
  // bounded: a connection still in one after this long is closed.
  uint32_t helloTimeoutMs = 10000;               // accepted, no Hello yet
  uint32_t openChannelTimeoutMs = 10000;         // Hello, no secure channel yet
  uint32_t sessionlessChannelTimeoutMs = 60000;  // open channel, no activated session
};

struct SessionSettings {
  uint32_t maxSessionCount = 0;      // 0: ServerLimits::maxSessions
  uint32_t minSessionTimeoutMs = 10000;
  uint32_t maxSessionTimeoutMs = 3600000;
};

struct SubscriptionSettings {
  uint32_t minPublishingIntervalMs = 50;
  uint32_t maxPublishingIntervalMs = 3600000;
  uint32_t minKeepAliveIntervalMs = 5000;
  uint32_t minLifetimeMs = 10000;
  uint32_t maxLifetimeMs = 3600000;
  uint32_t retransmissionQueueSize = 10;
  uint32_t maxNotificationsPerPublish = 0;  // 0: no limit
};

struct BuildInfo {
  std::string productUri;
  std::string manufacturerName;
  std::string productName;
  std::string softwareVersion;
  std::string buildNumber;
  UaDateTime buildDate;
};

class ServerConfigData {
 public:
  // The three paths: the application's, the configuration's and the trace's.
  ServerConfigData(const std::string& applicationPath, const std::string& configurationPath,
                   const std::string& tracePath);
  virtual ~ServerConfigData();

  // Life-cycle operations the server calls during start and stop.
  virtual StatusCode loadConfiguration() = 0;
  virtual StatusCode startUp(UaServerApplication* server) = 0;
  virtual StatusCode shutDown() = 0;
  virtual StatusCode saveConfiguration() = 0;

  // A session object for a new session; none: the server application makes it.
  virtual std::unique_ptr<UaSession> createSession(int32_t sessionNumber, const UaNodeId& authenticationToken);
  // Decides every ActivateSession. By default: anonymous per its switch,
  // every other kind refused.
  virtual StatusCode checkUserIdentityToken(UaSession* session, const UaUserIdentityToken& token);
  virtual StatusCode getBuildDate(UaDateTime* out);

  const std::string& applicationPath() const { return applicationPath_; }
  const std::string& configurationPath() const { return configurationPath_; }
  const std::string& tracePath() const { return tracePath_; }

  // Placeholder replacement in texts: "[NodeName]", "[ServerName]".
  static void replaceNodeName(std::string& text, const std::string& nodeName);
  static void replaceServerName(std::string& text, const std::string& serverName);

  // Logon switches: anonymous, user name, certificate, issued token.
  void setUserIdentityTokenConfig(bool anonymous, bool userName, bool certificate, bool issuedToken);
  void getUserIdentityTokenConfig(bool* anonymous, bool* userName, bool* certificate, bool* issuedToken) const;

  // Endpoints are owned by the configuration.
  void addEndpoint(std::unique_ptr<UaEndpoint> endpoint) { endpoints_.push_back(std::move(endpoint)); }
  void clearEndpoints() { endpoints_.clear(); }
  size_t endpointCount() const { return endpoints_.size(); }
  UaEndpoint* endpoint(size_t i) const { return i < endpoints_.size() ? endpoints_[i].get() : nullptr; }

  std::string serverUri;   // application URI
  std::string serverName;  // application name
  BuildInfo buildInfo;
  ServerLimits limits;
  SessionSettings sessions;
  SubscriptionSettings subscriptions;
  std::vector<std::string> serverProfileArray;
  std::vector<std::string> localeIdArray{"en"};
  double minSupportedSampleRate = 0;
  std::vector<double> availableSamplingRates;
  uint32_t dataQueueSize = 100;   // largest queue a monitored item may ask for
  uint32_t eventQueueSize = 1000;
  // Milliseconds of a monotonic clock for every time limit of the server
  // (connection stages, sessions, publishing); none: the steady clock. Tests
  // drive it; it is read on the server's network thread only.
  std::function<int64_t()> monotonicClock;

 private:
  std::string applicationPath_;
  std::string configurationPath_;
  std::string tracePath_;
  bool anonymous_ = true;
  bool userName_ = false;
  bool certificate_ = false;
  bool issuedToken_ = false;
  std::vector<std::unique_ptr<UaEndpoint>> endpoints_;
};

}  // namespace velmora::ua
