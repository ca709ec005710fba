#pragma once
// State the core keeps per session and per subscription; shared by the
// service files of the core, not by its users.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_module.h"

namespace velmora::ua {

struct MonitoredItem {
  uint32_t id = 0;
  uint32_t clientHandle = 0;
  UaCoreModule::ReadItem item;
  uint32_t monitoringMode = 2;  // 0 disabled, 1 sampling, 2 reporting
  uint32_t timestampsToReturn = 0;
  uint32_t queueSize = 1;
  bool discardOldest = true;
  std::optional<UaDataValue> lastValue;
  std::deque<UaDataValue> queue;
};

struct NotificationMessage {
  uint32_t sequenceNumber = 0;
  UaDateTime publishTime;
  std::vector<UaExtensionObject> notificationData;
};

struct Subscription {
  uint32_t id = 0;
  double publishingIntervalMs = 0;
  uint32_t lifetimeCount = 0;
  uint32_t maxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  int64_t nextCycleMs = 0;
  uint32_t keepAliveCounter = 0;
  uint32_t lifetimeCounter = 0;
  uint32_t nextSequenceNumber = 1;
  bool firstMessageSent = false;
  // Notifications or a keep-alive are due and no Publish request was there.
  bool late = false;
  bool keepAliveDue = false;
  std::map<uint32_t, MonitoredItem> items;
  std::deque<NotificationMessage> retransmission;
};

struct UaCoreModule::SessionEntry {
  std::unique_ptr<UaSession> session;
  ResponseSink* sink = nullptr;  // the channel it is bound to, none after that closed
  double timeoutMs = 0;
  int64_t lastActivityMs = 0;
  std::string serverNonce;
  std::string clientCertificate;  // DER, as CreateSession named it
  // The security of the channel that created the session; another channel
  // takes the session over only with the same.
  std::string securityPolicyUri;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
  std::deque<PendingPublish> publishQueue;
  // Browse continuation points: id -> the page size the client asked for and
  // the references still to return, each an encoded ReferenceDescription.
  std::map<std::string, std::pair<uint32_t, std::vector<std::string>>> continuationPoints;
  size_t monitoredItemCount() const {
    size_t n = 0;
    for (const auto& [id, s] : subscriptions) n += s->items.size();
    return n;
  }
};

// Friend access to the private members of UaSession.
class SessionTable {
 public:
  static void setActivated(UaSession& s, bool activated, UserTokenType type, const std::string& user) {
    s.activated_ = activated;
    s.userTokenType_ = type;
    s.userName_ = user;
  }
  static void setIdentity(UaSession& s, const UaNodeId& sessionId, const std::string& name) {
    s.sessionId_ = sessionId;
    s.sessionName_ = name;
  }
};

}  // namespace velmora::ua
