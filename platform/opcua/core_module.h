#pragma once
// The server's core: the address space, the sessions and subscriptions, and
// the services. It runs on the network thread only (requests and timers);
// the one thing other threads may do is read a node's stored value through
// readNodeValue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "address_space.h"
#include "node_manager.h"
#include "foundation/refusal_trace.h"
#include "secure_connection.h"
#include "server_config.h"
#include "service_types.h"
#include "session.h"

namespace velmora::ua {

class UaServerApplication;
struct Subscription;

// Limits in force, the configured ones or their safe defaults.
struct EffectiveLimits {
  uint32_t maxSessions;
  uint32_t maxSubscriptionsPerSession;
  uint32_t maxMonitoredItemsPerSession;
  uint32_t maxPublishRequestsPerSession;
  uint32_t maxBrowseContinuationPoints;
  uint32_t maxReferencesPerNode;
  uint32_t maxNodesPerRequest;
  static EffectiveLimits From(const ServerConfigData& config);
};

class UaCoreModule : public RequestHandler {
 public:
  UaCoreModule(UaServerApplication* server, ServerConfigData* config);
  ~UaCoreModule() override;

  // Builds namespace 0 and 1, gives the node managers their namespace index
  // and lets each build its nodes.
  StatusCode startUp(const std::vector<NodeManagerBase*>& nodeManagers);
  // Lets the node managers clear up, ends every session.
  void shutDown();

  // The URL clients are told, with the port the server really listens on.
  void setListeningPort(uint16_t port);
  uint16_t listeningPort() const { return port_; }
  const ChannelSettings& channelSettings() const { return channelSettings_; }

  StatusCode handleRequest(ResponseSink* sink, uint32_t requestId, std::string_view body) override;
  // Sessions never activated end with their channel: their first activation
  // may come on that channel only.
  void channelClosed(ResponseSink* sink) override;
  // Traced with the peer, as every refusal of a client is (core_refusals.cpp).
  void channelRefused(ResponseSink* sink, StatusCode status, const std::string& why) override;
  // The channels that carry an activated session.
  std::unordered_set<const ResponseSink*> channelsInSession() const;

  // Timers: publishing cycles and session time-outs. Milliseconds of the
  // configuration's monotonic clock.
  void runTimers(int64_t nowMs);
  int64_t nextDeadlineMs() const;

  // Any thread: sets the server's state to shutting down (new sessions are
  // refused, the status node tells clients how long), then waits until the
  // clients closed their sessions or the time is up.
  void announceShutdown(int32_t secondsTillShutdown, const UaLocalizedText& reason);
  void waitForSessionsClosed(int64_t timeoutMs);

  // Any thread: the stored value of a node of namespace 0 or 1.
  StatusCode readNodeValue(const UaNodeId& id, UaDataValue* out) const;

  AddressSpace& addressSpace() { return addressSpace_; }
  const EffectiveLimits& limits() const { return limits_; }

 private:
  struct SessionEntry;
  struct PendingPublish {
    ResponseSink* sink;
    uint32_t requestId;
    uint32_t requestHandle;
    std::vector<StatusCode> acknowledgementResults;
  };

  void buildNamespaceZero();
  void buildServerObject();
  void updateStatistics();
  void refreshServerStatus();

  // Whether the channel's policy and mode are among the endpoint's: only
  // then may it carry sessions.
  bool offersSecurityOf(const ResponseSink* sink) const;
  // "OPC UA port P: <what> from <peer> refused (0x<status>): <why>", one line
  // for each refusal of a peer in a quiet time (refusals_).
  void traceRefusal(const ResponseSink* sink, const std::string& what, StatusCode status, const std::string& why);
  void traceLogonRefused(const ResponseSink* sink, const UaUserIdentityToken& token, StatusCode status);
  void send(ResponseSink* sink, uint32_t requestId, const Encoder& body);
  void fault(ResponseSink* sink, uint32_t requestId, uint32_t requestHandle, StatusCode status);
  SessionEntry* sessionFor(ResponseSink* sink, const RequestHeader& header, StatusCode* status, bool mustBeActive);
  void closeSession(SessionEntry* entry, bool deleteSubscriptions);

  std::vector<EndpointDescription> endpointDescriptions(const std::string& requestedUrl) const;
  ApplicationDescription applicationDescription() const;

  void getEndpoints(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void findServers(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void createSession(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void activateSession(ResponseSink* sink, uint32_t requestId, Decoder& d);
  StatusCode checkTokenPolicy(UaUserIdentityToken& token, const std::string& serverNonce,
                              const std::string& signatureAlgorithm, const std::string& signature);
  std::optional<UserTokenPolicy> offeredTokenPolicy(const UaUserIdentityToken& token) const;
  void closeSessionService(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void browse(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void browseNext(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void translateBrowsePaths(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void read(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void write(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void createSubscription(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void modifySubscription(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void deleteSubscriptions(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void setPublishingMode(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void createMonitoredItems(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void deleteMonitoredItems(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void publish(ResponseSink* sink, uint32_t requestId, Decoder& d);
  void republish(ResponseSink* sink, uint32_t requestId, Decoder& d);

 public:
  // Reads attributes of nodes for Read and for monitored items; values of
  // node-manager variables are fetched in one call per node manager.
  struct ReadItem {
    UaNodeId nodeId;
    uint32_t attributeId = 13;
    std::string indexRange;
  };
  std::vector<UaDataValue> readAttributes(const UaSession* session, const std::vector<ReadItem>& items,
                                          uint32_t timestampsToReturn);

 private:
  struct BrowseDescription {
    UaNodeId nodeId;
    uint32_t direction = 0;
    UaNodeId referenceTypeId;
    bool includeSubtypes = true;
    uint32_t nodeClassMask = 0;
    uint32_t resultMask = 63;
  };
  void encodeBrowseResult(Encoder& e, SessionEntry& session, const BrowseDescription& description,
                          uint32_t maxReferences);
  void encodeReferences(Encoder& e, SessionEntry& session, std::vector<std::string> references,
                        uint32_t maxReferences);
  bool referenceMatches(const UaReference& r, const UaNodeId& type, bool includeSubtypes) const;

  // Subscriptions
  void publishCycle(Subscription& s, int64_t nowMs);
  void samplePending(Subscription& s);
  void answerPublish(SessionEntry& session, Subscription& s, bool keepAlive);
  void revise(Subscription& s, double interval, uint32_t lifetime, uint32_t keepAlive, uint32_t maxNotifications);
  void answerLatePublishes(SessionEntry& session);
  void deleteSubscription(SessionEntry& session, uint32_t subscriptionId);
  int64_t monotonicMs() const;

  UaServerApplication* server_;
  ServerConfigData* config_;
  EffectiveLimits limits_;
  ChannelSettings channelSettings_;
  AddressSpace addressSpace_;
  std::vector<NodeManagerBase*> nodeManagers_;
  std::vector<std::string> namespaceArray_;
  std::string endpointUrl_;
  std::atomic<uint16_t> port_{0};
  UaDateTime startTime_;
  std::atomic<uint32_t> serverState_{0};  // 0 running, 4 shutdown
  // Guarded by the address space's value lock.
  int32_t secondsTillShutdown_ = 0;
  UaLocalizedText shutdownReason_;
  // Session count for waitForSessionsClosed; sessionLock_ is taken alone.
  std::mutex sessionLock_;
  std::condition_variable sessionsChanged_;
  size_t sessionCount_ = 0;

  RefusalTrace refusals_;
  std::map<int32_t, std::unique_ptr<SessionEntry>> sessions_;
  int32_t nextSessionNumber_ = 1;
  uint32_t cumulatedSessions_ = 0;
  uint32_t cumulatedSubscriptions_ = 0;
  uint32_t nextSubscriptionId_ = 1;
  uint32_t nextMonitoredItemId_ = 1;
  uint32_t nextContinuationPoint_ = 1;
};

}  // namespace velmora::ua
