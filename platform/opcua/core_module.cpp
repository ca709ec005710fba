/*
 * Runs the server's sessions and answers requests: handleRequest decodes the service id, then a
 * handler reads the remaining fields in wire order, updates the session table and replies through
 * the channel's sink. startUp has to come first, as it hands out namespace indexes and builds the
 * nodes. A session is created on a channel, becomes usable by activation and ends in closeSession,
 * be it by request, time-out, shutdown or the loss of its channel before activation. sessions_
 * owns the entries, so erasing one frees the session with its subscriptions. runTimers does the
 * time-driven work, and nextDeadlineMs tells when it is next due.
 */
#include "core_module.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "core_internal.h"
#include "server_application.h"

namespace velmora::ua {

namespace {
// Draws from the random device once per byte and keeps the low eight bits of each draw. Session
// tokens and server nonces come from here.
std::string RandomBytes(size_t n) {
  std::random_device device;
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(device());
  return out;
}

// Zero in the configuration means not set, so a limit of zero cannot be configured through this.
uint32_t OrDefault(uint32_t configured, uint32_t fallback) { return configured ? configured : fallback; }

// The URL with its port replaced (a configured port 0 means: any free port).
std::string WithPort(const std::string& url, uint16_t port) {
  const size_t scheme = url.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathStart = url.find('/', hostStart);
  std::string host = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return url.substr(0, hostStart) + host + ":" + std::to_string(port) +
         (pathStart == std::string::npos ? "" : url.substr(pathStart));
}
}  // namespace

EffectiveLimits EffectiveLimits::From(const ServerConfigData& c) {
  EffectiveLimits l;
  // The session settings win over the general limits, and 100 applies when both are zero.
  l.maxSessions = OrDefault(c.sessions.maxSessionCount, OrDefault(c.limits.maxSessions, 100));
  l.maxSubscriptionsPerSession = OrDefault(c.limits.maxSubscriptionsPerSession, 100);
  l.maxMonitoredItemsPerSession = OrDefault(c.limits.maxMonitoredItemsPerSession, 10000);
  l.maxPublishRequestsPerSession = OrDefault(c.limits.maxPublishRequestsPerSession, 20);
  l.maxBrowseContinuationPoints = OrDefault(c.limits.maxBrowseContinuationPoints, 10);
  l.maxReferencesPerNode = OrDefault(c.limits.maxReferencesPerNode, 1000);
  l.maxNodesPerRequest = OrDefault(c.limits.maxNodesPerRequest, 10000);
  return l;
}

// Derives the limits and channel settings once from the configuration, so later changes to those
// configuration fields do not reach limits_ or channelSettings_. config_ itself is kept as a plain
// pointer and read again by later calls, so it has to outlive this object.
UaCoreModule::UaCoreModule(UaServerApplication* server, ServerConfigData* config)
    : server_(server), config_(config), limits_(EffectiveLimits::From(*config)) {
  const ServerLimits& l = config->limits;
  channelSettings_.receiveBufferSize = l.receiveBufferSize;
  channelSettings_.sendBufferSize = l.receiveBufferSize;
  channelSettings_.maxMessageSize = OrDefault(l.maxMessageSize, 16777216);
  // Passed on as configured, without a default for zero, unlike the message size above.
  channelSettings_.maxChunkCount = l.maxChunkCount;
  channelSettings_.decodeLimits.maxStringLength = OrDefault(l.maxStringLength, 16777216);
  channelSettings_.decodeLimits.maxByteStringLength = OrDefault(l.maxByteStringLength, 16777216);
  channelSettings_.decodeLimits.maxArrayLength = OrDefault(l.maxArrayLength, 65536);
  // Only the first endpoint is served. Without one, the URL and the list of security settings stay
  // empty, and then offersSecurityOf matches no channel.
  if (UaEndpoint* ep = config->endpoint(0)) {
    endpointUrl_ = ep->endpointUrl();
    channelSettings_.pki = ep->pkiConfiguration();
    for (const auto& s : ep->securitySettings()) {
      // A policy that is not available is left out here, so it is neither advertised nor accepted
      // for sessions. The others are flattened into policy and mode pairs: one policy with two
      // modes gives two entries, and later two endpoint descriptions.
      if (!IsSecurityPolicyAvailable(s.securityPolicy())) continue;
      for (MessageSecurityMode m : s.messageSecurityModes())
        channelSettings_.securitySettings.emplace_back(s.securityPolicy(), m);
    }
  }
}

UaCoreModule::~UaCoreModule() { shutDown(); }

StatusCode UaCoreModule::startUp(const std::vector<NodeManagerBase*>& nodeManagers) {
  // Indexes 0 and 1 are taken by the two fixed namespaces, so the first node manager gets index 2,
  // the next one 3. The index is the array's size before the manager's URI is appended; appending
  // first would shift it by one.
  startTime_ = UaDateTime::now();
  namespaceArray_ = {"http://opcfoundation.org/UA/", config_->serverUri};
  for (NodeManagerBase* m : nodeManagers) {
    m->namespaceIndex_ = static_cast<uint16_t>(namespaceArray_.size());
    m->server_ = server_;
    m->addressSpace_ = &addressSpace_;
    namespaceArray_.push_back(m->getNameSpaceUri());
  }
  // The standard nodes are built before any afterStartUp runs, so that node managers can attach
  // their own nodes to them.
  buildNamespaceZero();
  buildServerObject();
  // Stored before the hooks run, so that shutDown calls beforeShutDown on every manager even when
  // one of them fails here. That includes managers whose afterStartUp was not reached.
  nodeManagers_ = nodeManagers;
  for (NodeManagerBase* m : nodeManagers_) {
    const StatusCode status = m->afterStartUp();
    if (IsBad(status)) return status;
  }
  return kGood;
}

// Sessions go first, while the node managers are still running. closeSession erases the entry it
// is given, which is what ends the loop. A second call, such as the destructor's after an explicit
// shutdown, finds both containers empty and does nothing.
void UaCoreModule::shutDown() {
  while (!sessions_.empty()) closeSession(sessions_.begin()->second.get(), true);
  for (NodeManagerBase* m : nodeManagers_) m->beforeShutDown();
  nodeManagers_.clear();
}

// Needed when the configured port was 0 and the real one is known only after listening began;
// discovery then reports the port clients can reach.
void UaCoreModule::setListeningPort(uint16_t port) {
  port_ = port;
  if (!endpointUrl_.empty()) endpointUrl_ = WithPort(endpointUrl_, port);
}

// The configured clock, if set, replaces the steady clock. Session time-outs and publishing cycles
// are measured on this scale, so the nowMs given to runTimers has to come from the same clock.
int64_t UaCoreModule::monotonicMs() const {
  if (config_->monotonicClock) return config_->monotonicClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A null sink means the channel is gone, and the response is dropped.
void UaCoreModule::send(ResponseSink* sink, uint32_t requestId, const Encoder& body) {
  if (sink) sink->sendResponse(requestId, body.bytes());
}

void UaCoreModule::fault(ResponseSink* sink, uint32_t requestId, uint32_t requestHandle, StatusCode status) {
  if (sink) sink->sendResponse(requestId, EncodeServiceFault(requestHandle, status));
}

// Good means the request was dealt with, which includes answering it with a fault. A bad status is
// returned only when decoding threw, and then the catch block sends no response itself; the caller
// learns of it through the status alone.
StatusCode UaCoreModule::handleRequest(ResponseSink* sink, uint32_t requestId, std::string_view body) {
  try {
    Decoder d(body, channelSettings_.decodeLimits);
    const UaNodeId typeId = d.nodeId();
    // The request header has not been decoded at this point, so the fault carries request handle
    // 0.
    if (typeId.namespaceIndex() != 0 || typeId.kind() != UaNodeId::Kind::Numeric) {
      fault(sink, requestId, 0, kBadServiceUnsupported);
      return kGood;
    }
    const uint32_t service = typeId.identifierNumeric();
    if (service != enc::kGetEndpointsRequest && service != enc::kFindServersRequest && !offersSecurityOf(sink)) {
      // A channel without the endpoint's message security (policy None where
      // the endpoint offers none) serves discovery only: clients fetch the
      // endpoints and the server certificate on it before they open a
      // secured channel.
      const RequestHeader header = DecodeRequestHeader(d);
      traceRefusal(sink, "session", kBadSecurityPolicyRejected,
                   "its channel's security policy " + sink->securityPolicyUri() + " with mode " +
                       SecurityModeName(sink->securityMode()) + " is not offered, it serves discovery only");
      fault(sink, requestId, header.requestHandle, kBadSecurityPolicyRejected);
      return kGood;
    }
    switch (service) {
      case enc::kGetEndpointsRequest: getEndpoints(sink, requestId, d); break;
      case enc::kFindServersRequest: findServers(sink, requestId, d); break;
      case enc::kCreateSessionRequest: createSession(sink, requestId, d); break;
      case enc::kActivateSessionRequest: activateSession(sink, requestId, d); break;
      case enc::kCloseSessionRequest: closeSessionService(sink, requestId, d); break;
      case enc::kBrowseRequest: browse(sink, requestId, d); break;
      case enc::kBrowseNextRequest: browseNext(sink, requestId, d); break;
      case enc::kTranslateBrowsePathsRequest: translateBrowsePaths(sink, requestId, d); break;
      case enc::kReadRequest: read(sink, requestId, d); break;
      case enc::kWriteRequest: write(sink, requestId, d); break;
      case enc::kCreateSubscriptionRequest: createSubscription(sink, requestId, d); break;
      case enc::kModifySubscriptionRequest: modifySubscription(sink, requestId, d); break;
      case enc::kDeleteSubscriptionsRequest: deleteSubscriptions(sink, requestId, d); break;
      case enc::kSetPublishingModeRequest: setPublishingMode(sink, requestId, d); break;
      case enc::kCreateMonitoredItemsRequest: createMonitoredItems(sink, requestId, d); break;
      case enc::kDeleteMonitoredItemsRequest: deleteMonitoredItems(sink, requestId, d); break;
      case enc::kPublishRequest: publish(sink, requestId, d); break;
      case enc::kRepublishRequest: republish(sink, requestId, d); break;
      default: {
        // Unknown services still carry a request header first.
        const RequestHeader header = DecodeRequestHeader(d);
        fault(sink, requestId, header.requestHandle, kBadServiceUnsupported);
      }
    }
    return kGood;
  } catch (const DecodeError& e) {
    // The two results tell a message that exceeded a decoding limit from one that is malformed;
    // other decoder statuses are folded into kBadDecodingError.
    return e.status() == kBadEncodingLimitsExceeded ? kBadEncodingLimitsExceeded : kBadDecodingError;
  }
}

// An activated session survives the loss of its channel: it stays in the table without a sink
// until a new activation binds it again or its time-out passes. One that was never activated is
// closed at once, so it does not use up a place in the session limit.
void UaCoreModule::channelClosed(ResponseSink* sink) {
  // Collected first and closed after the loop, because closeSession erases from the map being
  // walked.
  std::vector<SessionEntry*> neverActivated;
  for (auto& [number, entry] : sessions_) {
    if (entry->sink != sink) continue;
    entry->sink = nullptr;
    // Publish requests of the channel can no longer be answered.
    entry->publishQueue.clear();
    if (!entry->session->isActivated()) neverActivated.push_back(entry.get());
  }
  for (SessionEntry* entry : neverActivated) closeSession(entry, true);
}

bool UaCoreModule::offersSecurityOf(const ResponseSink* sink) const {
  if (!sink) return false;
  // Policy and mode have to match as a pair; an offered policy with a mode that is not offered for
  // it does not count.
  const std::pair<std::string, MessageSecurityMode> security{sink->securityPolicyUri(), sink->securityMode()};
  const auto& offered = channelSettings_.securitySettings;
  return std::find(offered.begin(), offered.end(), security) != offered.end();
}

// A channel whose sessions all still await activation is not in the set.
std::unordered_set<const ResponseSink*> UaCoreModule::channelsInSession() const {
  std::unordered_set<const ResponseSink*> channels;
  for (const auto& [number, entry] : sessions_)
    if (entry->sink && entry->session->isActivated()) channels.insert(entry->sink);
  return channels;
}

// Finds the session by the authentication token in the request header and checks that it is bound
// to the calling channel. status is set on every path, and a null result means the caller should
// answer with it. Only a successful lookup counts as activity, so a request on the wrong channel
// does not put off the session's time-out.
UaCoreModule::SessionEntry* UaCoreModule::sessionFor(ResponseSink* sink, const RequestHeader& header,
                                                     StatusCode* status, bool mustBeActive) {
  for (auto& [number, entry] : sessions_) {
    if (entry->session->authenticationToken() != header.authenticationToken) continue;
    if (entry->sink != sink) {
      *status = kBadSecureChannelIdInvalid;
      return nullptr;
    }
    if (mustBeActive && !entry->session->isActivated()) {
      *status = kBadSessionNotActivated;
      return nullptr;
    }
    entry->lastActivityMs = monotonicMs();
    *status = kGood;
    return entry.get();
  }
  *status = kBadSessionIdInvalid;
  return nullptr;
}

ApplicationDescription UaCoreModule::applicationDescription() const {
  ApplicationDescription a;
  a.applicationUri = config_->serverUri;
  a.productUri = config_->buildInfo.productUri;
  a.applicationName = UaLocalizedText{"en", config_->serverName};
  a.applicationType = 0;
  if (!endpointUrl_.empty()) a.discoveryUrls.push_back(endpointUrl_);
  return a;
}

// Gives one description per offered policy and mode pair. The same list serves GetEndpoints, the
// CreateSession response and offeredTokenPolicy, so the policy ids a client sees are the ones its
// logon is compared with.
std::vector<EndpointDescription> UaCoreModule::endpointDescriptions(const std::string& requestedUrl) const {
  std::vector<EndpointDescription> out;
  bool anonymous, userName, certificate, issued;
  config_->getUserIdentityTokenConfig(&anonymous, &userName, &certificate, &issued);
  const auto userTokens = GetUserTokenSecurity();
  for (const auto& [policy, mode] : channelSettings_.securitySettings) {
    EndpointDescription d;
    // The address the client used reaches this server; tell it back so that
    // the client finds the endpoint under the name it knows.
    d.endpointUrl = requestedUrl.rfind("opc.tcp://", 0) == 0 ? requestedUrl : endpointUrl_;
    d.server = applicationDescription();
    // A certificate is of use only to a secured channel, so the None endpoint carries an empty
    // one.
    d.serverCertificate = policy == kSecurityPolicyNone ? std::string() : channelSettings_.pki.certificateDer;
    d.securityMode = mode;
    d.securityPolicyUri = policy;
    d.securityLevel = static_cast<uint8_t>(mode == MessageSecurityMode::None ? 0 : static_cast<int>(mode) * 10);
    if (anonymous) d.userIdentityTokens.push_back(UserTokenPolicy{"anonymous", 0, {}});
    // User names and passwords travel under the channel's own policy; on
    // policy None under the user token security's policy where one is
    // registered, else in clear. The id names the policy, so that
    // ActivateSession knows which one the client used.
    std::string tokenPolicy = policy;
    if (policy == kSecurityPolicyNone && userTokens) tokenPolicy = userTokens->noneChannelPolicyUri;
    // The suffix starts at the '#' of the policy URI: one ending in "#Basic256Sha256" gives the id
    // "username#Basic256Sha256". For policy None the suffix is empty and the id is plain
    // "username".
    const std::string suffix = tokenPolicy == kSecurityPolicyNone ? std::string()
                                                                  : tokenPolicy.substr(tokenPolicy.find('#'));
    if (userName) d.userIdentityTokens.push_back(UserTokenPolicy{"username" + suffix, 1, tokenPolicy});
    if (certificate) d.userIdentityTokens.push_back(UserTokenPolicy{"certificate" + suffix, 2, tokenPolicy});
    out.push_back(std::move(d));
  }
  return out;
}

void UaCoreModule::getEndpoints(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const std::string url = d.string();
  d.stringArray();  // locale ids
  const std::vector<std::string> profiles = d.stringArray();
  std::vector<EndpointDescription> endpoints = endpointDescriptions(url);
  // An empty profile list asks for no filtering. A list without the binary TCP profile empties the
  // result, and the response is still Good, with zero endpoints.
  if (!profiles.empty() && std::find(profiles.begin(), profiles.end(), kTransportProfileUaTcp) == profiles.end())
    endpoints.clear();
  Encoder e;
  e.nodeId(UaNodeId(enc::kGetEndpointsResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(endpoints.size()));
  for (const auto& ep : endpoints) EncodeEndpointDescription(e, ep);
  send(sink, requestId, e);
}

void UaCoreModule::findServers(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  d.string();       // endpoint URL
  d.stringArray();  // locale ids
  const std::vector<std::string> serverUris = d.stringArray();
  // This server knows only itself, so the answer holds one description or none. No URIs in the
  // request means no filter.
  const bool match = serverUris.empty() ||
                     std::find(serverUris.begin(), serverUris.end(), config_->serverUri) != serverUris.end();
  Encoder e;
  e.nodeId(UaNodeId(enc::kFindServersResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(match ? 1 : 0);
  if (match) EncodeApplicationDescription(e, applicationDescription());
  send(sink, requestId, e);
}

// Opens a session bound to the calling channel. The request is decoded, checked and signed before
// anything is stored, so a refusal leaves no entry and uses up no session number. The session
// still has to be activated before calls that demand an active one accept it.
void UaCoreModule::createSession(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const ApplicationDescription client = DecodeApplicationDescription(d);
  d.string();  // server URI
  const std::string endpointUrl = d.string();
  const std::string sessionName = d.string();
  const std::string clientNonce = d.byteString();
  const std::string clientCertificate = d.byteString();
  const double requestedTimeout = d.float64();
  d.uint32();  // max response message size: the channel's limit applies
  // Any state other than 0 refuses new sessions; announceShutdown sets such a state while existing
  // sessions go on.
  if (serverState_ != 0) return fault(sink, requestId, header.requestHandle, kBadShutdown);
  if (sessions_.size() >= limits_.maxSessions)
    return fault(sink, requestId, header.requestHandle, kBadTooManySessions);
  std::string signatureAlgorithm, signature;
  const auto security = GetUserTokenSecurity();
  const std::string channelPolicy = sink->securityPolicyUri();
  // The server proves itself by signing over the client's certificate and nonce, which makes sense
  // only on a channel with a real policy. Otherwise signature stays empty and is sent as null
  // below.
  if (security && security->signSession && !channelPolicy.empty() && channelPolicy != kSecurityPolicyNone) {
    const StatusCode signed_ = security->signSession(channelSettings_.pki, channelPolicy, clientCertificate, clientNonce,
                                                     client.applicationUri, &signatureAlgorithm, &signature);
    if (IsBad(signed_)) return fault(sink, requestId, header.requestHandle, signed_);
  }

  const int32_t number = nextSessionNumber_++;
  const UaNodeId token = UaNodeId::Opaque(RandomBytes(32), 0);
  // The configuration is asked for a session object first, then the application; the plain
  // UaSession is the fallback when both return null.
  std::unique_ptr<UaSession> session = config_->createSession(number, token);
  if (!session) session = server_->createSession(number, token);
  if (!session) session = std::make_unique<UaSession>(number, token);
  auto entry = std::make_unique<SessionEntry>();
  entry->session = std::move(session);
  UaSession& created = *entry->session;
  SessionTable::setIdentity(created, created.sessionId(), sessionName);
  entry->sink = sink;
  const double minTimeout = config_->sessions.minSessionTimeoutMs;
  // std::clamp needs its lower bound not above the upper one, so a configured maximum below the
  // minimum is raised to the minimum. With bounds of 10000 and 3600000, a request for 0 ms gets
  // 10000. NaN would pass through the clamp unchanged, so it takes the maximum instead.
  const double maxTimeout = std::max(minTimeout, static_cast<double>(config_->sessions.maxSessionTimeoutMs));
  entry->timeoutMs = std::isnan(requestedTimeout) ? maxTimeout : std::clamp(requestedTimeout, minTimeout, maxTimeout);
  entry->lastActivityMs = monotonicMs();
  entry->serverNonce = RandomBytes(32);
  entry->clientCertificate = clientCertificate;
  // Policy and mode are kept because activateSession compares them with those of the channel that
  // activates.
  entry->securityPolicyUri = channelPolicy;
  entry->securityMode = sink->securityMode();

  Encoder e;
  e.nodeId(UaNodeId(enc::kCreateSessionResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.nodeId(created.sessionId());
  e.nodeId(token);
  e.float64(entry->timeoutMs);
  e.byteString(entry->serverNonce);
  e.byteString(channelSettings_.pki.certificateDer);
  const auto endpoints = endpointDescriptions(endpointUrl);
  e.int32(static_cast<int32_t>(endpoints.size()));
  for (const auto& ep : endpoints) EncodeEndpointDescription(e, ep);
  e.emptyArray();  // server software certificates
  if (signature.empty()) {
    // Algorithm and signature are both sent as null; a length of -1 is the encoding of a null byte
    // string.
    e.nullString();
    e.int32(-1);
  } else {
    e.string(signatureAlgorithm);
    e.byteString(signature);
  }
  e.uint32(channelSettings_.maxMessageSize);
  // The entry is moved into the table after its last use here. created and token stay valid, and
  // the session is in place before the client gets the response.
  sessions_[number] = std::move(entry);
  ++cumulatedSessions_;
  updateStatistics();
  send(sink, requestId, e);
}

// Binds the session to the calling channel and logs the user on. The checks run from session and
// channel to client signature and then user token, and the entry is changed only after all have
// passed. A refused attempt therefore keeps the former user, channel and nonce, and does not count
// as activity.
void UaCoreModule::activateSession(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const std::string clientSignatureAlgorithm = d.string();
  const std::string clientSignature = d.byteString();
  const uint32_t certificates = d.arrayLength(8);
  // The software certificates are not used, but each pair has to be read to reach the fields
  // behind it.
  for (uint32_t i = 0; i < certificates; ++i) {
    d.byteString();
    d.byteString();
  }
  d.stringArray();  // locale ids
  const UaExtensionObject tokenObject = d.extensionObject();
  const std::string userSignatureAlgorithm = d.string();
  const std::string userSignature = d.byteString();

  // sessionFor is not used here because it would reject a session whose channel has closed: such
  // an entry has no sink, and this call may bind it to a new one.
  SessionEntry* entry = nullptr;
  for (auto& [number, e] : sessions_)
    if (e->session->authenticationToken() == header.authenticationToken) entry = e.get();
  if (!entry) return fault(sink, requestId, header.requestHandle, kBadSessionIdInvalid);
  // A session moves to another channel only by a new activation.
  if (entry->sink && entry->sink != sink) return fault(sink, requestId, header.requestHandle, kBadSecureChannelIdInvalid);
  // A weaker channel would skip the client signature below.
  if (sink->securityPolicyUri() != entry->securityPolicyUri || sink->securityMode() != entry->securityMode)
    return fault(sink, requestId, header.requestHandle, kBadSecurityChecksFailed);

  UaUserIdentityToken token;
  // Type ids outside namespace 0 become 0 so that a foreign id with the same number is not taken
  // for a standard token.
  const uint32_t tokenType =
      tokenObject.typeId.kind() == UaNodeId::Kind::Numeric && tokenObject.typeId.namespaceIndex() == 0
          ? tokenObject.typeId.identifierNumeric()
          : 0;
  Decoder t(tokenObject.body, channelSettings_.decodeLimits);
  // Encoding 0 means the object has no body, so there is no policy id to read. The other token
  // kinds need a binary body, which is encoding 1.
  if (tokenObject.encoding == 0 || tokenType == enc::kAnonymousIdentityToken) {
    token.type = UserTokenType::Anonymous;
    if (tokenObject.encoding == 1) token.policyId = t.string();
  } else if (tokenType == enc::kUserNameIdentityToken && tokenObject.encoding == 1) {
    token.type = UserTokenType::UserName;
    token.policyId = t.string();
    token.userName = t.string();
    token.password = t.byteString();
    token.encryptionAlgorithm = t.string();
  } else if (tokenType == enc::kX509IdentityToken && tokenObject.encoding == 1) {
    token.type = UserTokenType::Certificate;
    token.policyId = t.string();
    token.certificateDer = t.byteString();
  } else {
    traceRefusal(sink, "logon with an identity token of unknown kind", kBadIdentityTokenInvalid, {});
    return fault(sink, requestId, header.requestHandle, kBadIdentityTokenInvalid);
  }

  const auto security = GetUserTokenSecurity();
  const std::string channelPolicy = sink->securityPolicyUri();
  if (security && security->verifyClient && !channelPolicy.empty() && channelPolicy != kSecurityPolicyNone) {
    // The client's signature is checked against the nonce from the last CreateSession or
    // ActivateSession response and the certificate named at creation.
    const StatusCode verified = security->verifyClient(channelSettings_.pki, channelPolicy, entry->clientCertificate,
                                                       entry->serverNonce, clientSignatureAlgorithm, clientSignature);
    if (IsBad(verified)) return fault(sink, requestId, header.requestHandle, verified);
  }
  // The token policy comes first. The token is passed by reference, so the configuration's user
  // check sees it as the policy check left it.
  StatusCode status = checkTokenPolicy(token, entry->serverNonce, userSignatureAlgorithm, userSignature);
  if (IsGood(status)) status = config_->checkUserIdentityToken(entry->session.get(), token);
  if (IsBad(status)) {
    traceLogonRefused(sink, token, status);
    return fault(sink, requestId, header.requestHandle, status);
  }
  entry->sink = sink;
  entry->lastActivityMs = monotonicMs();
  // Only a user name logon sets a name; for the other kinds it is cleared, which also removes the
  // name of an earlier user of the session. The activated hook runs after this, so it sees the new
  // identity.
  SessionTable::setActivated(*entry->session, true, token.type,
                             token.type == UserTokenType::UserName ? token.userName : std::string());
  entry->session->activated();
  // Each successful activation replaces the nonce, and the client needs the one in this response
  // to sign its next activation.
  entry->serverNonce = RandomBytes(32);

  Encoder e;
  e.nodeId(UaNodeId(enc::kActivateSessionResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.byteString(entry->serverNonce);
  e.emptyArray();  // results of software certificates
  e.emptyArray();
  send(sink, requestId, e);
}

// The token policy the client named must be one the endpoint offers for the
// token's kind, also for an anonymous logon; it decides how a secret is
// protected. A null token, or an anonymous one without id, counts as
// anonymous, as older clients send it.
StatusCode UaCoreModule::checkTokenPolicy(UaUserIdentityToken& token, const std::string& serverNonce,
                                          const std::string& signatureAlgorithm, const std::string& signature) {
  // The remaining cases need a policy id that the endpoint offers, found together with the token's
  // kind. Which kinds are offered follows from the configuration, so switching one off there also
  // ends its logons here.
  if (token.type == UserTokenType::Anonymous && token.policyId.empty()) return kGood;
  const std::optional<UserTokenPolicy> policy = offeredTokenPolicy(token);
  // Also what a logon kind that is switched off answers.
  if (!policy) return kBadIdentityTokenRejected;
  if (token.type == UserTokenType::Anonymous) return kGood;
  const auto security = GetUserTokenSecurity();
  if (!security) {
    // An encrypted password needs the token policy that decrypts it.
    return token.encryptionAlgorithm.empty() ? kGood : kBadIdentityTokenInvalid;
  }
  return security->check(channelSettings_.pki, policy->securityPolicyUri, token, serverNonce, signatureAlgorithm,
                         signature);
}

std::optional<UserTokenPolicy> UaCoreModule::offeredTokenPolicy(const UaUserIdentityToken& token) const {
  // No requested URL is passed because only the token policies matter. The match is returned by
  // value, as the descriptions live no longer than this loop.
  for (const auto& endpoint : endpointDescriptions({})) {
    for (const auto& policy : endpoint.userIdentityTokens)
      if (policy.policyId == token.policyId && policy.tokenType == static_cast<uint32_t>(token.type)) return policy;
  }
  return std::nullopt;
}

// Ends a session in a fixed order: waiting Publish requests are answered with a fault, the
// session's closing hook runs while the entry is still in the table, then the entry is erased.
// Afterwards the entry pointer is dangling, so callers must not touch it, nor hold an iterator to
// it. The statistics are updated last and no longer count it.
void UaCoreModule::closeSession(SessionEntry* entry, bool) {
  // Subscriptions belong to their session here; none outlives it.
  for (auto& p : entry->publishQueue) fault(p.sink, p.requestId, p.requestHandle, kBadSessionClosed);
  entry->publishQueue.clear();
  entry->session->closing();
  sessions_.erase(entry->session->sessionNumber());
  updateStatistics();
}

void UaCoreModule::closeSessionService(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const bool deleteSubscriptions = d.boolean();
  StatusCode status;
  // A session that was never activated may be closed too, hence the false.
  SessionEntry* entry = sessionFor(sink, header, &status, false);
  if (!entry) return fault(sink, requestId, header.requestHandle, status);
  // Faults for queued Publish requests go out during this call, ahead of the CloseSession
  // response. That response uses only the sink and header, since entry is gone.
  closeSession(entry, deleteSubscriptions);
  Encoder e;
  e.nodeId(UaNodeId(enc::kCloseSessionResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  send(sink, requestId, e);
}

// Closes the sessions that timed out, then runs the publishing cycles that are due on the rest, so
// no cycle is spent on an expired session.
void UaCoreModule::runTimers(int64_t nowMs) {
  // Expired numbers are collected first because closing erases from the map, and each is looked up
  // again in case an earlier close removed it.
  std::vector<int32_t> expired;
  for (auto& [number, entry] : sessions_)
    if (nowMs - entry->lastActivityMs > static_cast<int64_t>(entry->timeoutMs)) expired.push_back(number);
  for (int32_t number : expired) {
    auto it = sessions_.find(number);
    if (it != sessions_.end()) closeSession(it->second.get(), true);
  }
  for (auto& [number, entry] : sessions_) {
    // The ids are copied for the same reason: subscriptions can be deleted inside the loop.
    std::vector<uint32_t> ids;
    for (auto& [id, s] : entry->subscriptions) ids.push_back(id);
    for (uint32_t id : ids) {
      auto it = entry->subscriptions.find(id);
      if (it == entry->subscriptions.end()) continue;
      Subscription& s = *it->second;
      // With a cycle due at 1000 and an interval of 100, a call at 1030 sets the next one to 1100
      // and keeps the rhythm. A call at 1350 sets it to 1350 instead of 1100, so the schedule goes
      // on from the present.
      if (nowMs < s.nextCycleMs) continue;
      // Cycles missed while the thread was busy are not made up.
      s.nextCycleMs = std::max(s.nextCycleMs + static_cast<int64_t>(s.publishingIntervalMs), nowMs);
      publishCycle(s, nowMs);
      // Tested after the cycle so that a count reached in it takes effect at once. s must not be
      // used after the deletion.
      if (s.lifetimeCounter >= s.lifetimeCount) deleteSubscription(*entry, id);
    }
  }
}

int64_t UaCoreModule::nextDeadlineMs() const {
  int64_t next = INT64_MAX;
  for (const auto& [number, entry] : sessions_) {
    // The extra millisecond matches the strict comparison in runTimers. With the last activity at
    // 1000 and a time-out of 30000, the session is still alive at 31000 and expires at 31001;
    // waking at 31000 would find nothing to do. Without sessions the result is INT64_MAX.
    next = std::min(next, entry->lastActivityMs + static_cast<int64_t>(entry->timeoutMs) + 1);
    for (const auto& [id, s] : entry->subscriptions) next = std::min(next, s->nextCycleMs);
  }
  return next;
}

void UaCoreModule::announceShutdown(int32_t secondsTillShutdown, const UaLocalizedText& reason) {
  // The three values change under one lock, so a reader holding it does not see the new state with
  // the old reason. From here on createSession refuses, but open sessions are not closed by this
  // call.
  std::lock_guard lock(addressSpace_.valueLock());
  serverState_ = 4;
  secondsTillShutdown_ = secondsTillShutdown;
  shutdownReason_ = reason;
}

void UaCoreModule::waitForSessionsClosed(int64_t timeoutMs) {
  std::unique_lock lock(sessionLock_);
  // The condition is tested before waiting and after each wake-up, so the call returns at once
  // when no session is open. It also returns when the time is up, without telling the caller which
  // of the two happened.
  sessionsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return sessionCount_ == 0; });
}

}  // namespace velmora::ua
