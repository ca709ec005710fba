// Subscriptions, monitored items, Publish and Republish. Items are sampled
// once per publishing cycle of their subscription; their revised sampling
// interval says so.
#include <algorithm>
#include <cmath>

#include "core_internal.h"

namespace velmora::ua {

namespace {
// Both answerPublish and republish write messages through here, so a repeated message has the same
// layout as the first sending. A keep-alive has an empty notificationData and goes out with a
// count of 0.
void EncodeNotificationMessage(Encoder& e, const NotificationMessage& m) {
  e.uint32(m.sequenceNumber);
  e.dateTime(m.publishTime);
  e.int32(static_cast<int32_t>(m.notificationData.size()));
  for (const auto& x : m.notificationData) e.extensionObject(x);
}
}  // namespace

// Turns the requested values into the ones the subscription runs with, for both create and modify.
// The interval must be settled first, because the configured keep-alive and lifetime limits are in
// milliseconds and are divided by it to become cycle counts.
void UaCoreModule::revise(Subscription& s, double interval, uint32_t lifetime, uint32_t keepAlive,
                          uint32_t maxNotifications) {
  const SubscriptionSettings& c = config_->subscriptions;
  // The floor of 1 ms keeps the divisions below away from zero, and raising the maximum to at
  // least the minimum keeps the bounds of std::clamp in order.
  const double minInterval = std::max<double>(c.minPublishingIntervalMs, 1);
  const double maxInterval = std::max<double>(c.maxPublishingIntervalMs, minInterval);
  // NaN is tested first because it compares false with both bounds and would pass through
  // std::clamp unchanged.
  s.publishingIntervalMs = std::isnan(interval) ? minInterval : std::clamp(interval, minInterval, maxInterval);
  // The keep-alive period reaches at least the configured minimum, and at
  // most an hour.
  const double minKeepAlive = std::ceil(c.minKeepAliveIntervalMs / s.publishingIntervalMs);
  // At 1000 ms an hour allows 3600 cycles. At 7200000 ms the quotient rounds down to 0, so the
  // outer max keeps the count at 1.
  const double maxKeepAlive = std::max(1.0, std::floor(3600000.0 / s.publishingIntervalMs));
  // A requested count of 0 means 10 cycles. The lower bound is cut to the upper one because
  // std::clamp is undefined when they are reversed, which happens when the configured minimum
  // period is longer than the hour.
  s.maxKeepAliveCount = static_cast<uint32_t>(
      std::clamp(static_cast<double>(keepAlive ? keepAlive : 10), std::min(minKeepAlive, maxKeepAlive), maxKeepAlive));
  const double minLifetime = std::ceil(c.minLifetimeMs / s.publishingIntervalMs);
  const double maxLifetime = std::max(1.0, std::floor(std::max(c.maxLifetimeMs, c.minLifetimeMs) / s.publishingIntervalMs));
  double revisedLifetime = std::clamp(static_cast<double>(lifetime), std::min(minLifetime, maxLifetime), maxLifetime);
  // The lifetime spans at least three keep-alive periods: a request for 20 cycles with a
  // keep-alive count of 10 becomes 30. This step follows the clamp, so it wins over the configured
  // maximum lifetime.
  revisedLifetime = std::max(revisedLifetime, 3.0 * s.maxKeepAliveCount);
  // Capped before the cast, since converting a double beyond the uint32_t range is undefined.
  s.lifetimeCount = static_cast<uint32_t>(std::min(revisedLifetime, 4294967295.0));
  s.maxNotificationsPerPublish = maxNotifications;
  // Zero means unlimited on both sides. With a configured cap of 1000, requests for 0 or 5000
  // become 1000 and a request for 200 stays; with a cap of 0 the request stands as it is.
  if (c.maxNotificationsPerPublish && (maxNotifications == 0 || maxNotifications > c.maxNotificationsPerPublish))
    s.maxNotificationsPerPublish = c.maxNotificationsPerPublish;
}

// Decodes every parameter before looking up the session, then stores a subscription with revised
// values and reports those values back. The subscription sends nothing here; its first message
// comes from publishCycle or a later Publish.
void UaCoreModule::createSubscription(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const double interval = d.float64();
  const uint32_t lifetime = d.uint32();
  const uint32_t keepAlive = d.uint32();
  const uint32_t maxNotifications = d.uint32();
  const bool enabled = d.boolean();
  d.byte();  // priority: one order for all
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (session->subscriptions.size() >= limits_.maxSubscriptionsPerSession)
    return fault(sink, requestId, header.requestHandle, kBadTooManySubscriptions);
  auto s = std::make_unique<Subscription>();
  s->id = nextSubscriptionId_++;
  revise(*s, interval, lifetime, keepAlive, maxNotifications);
  s->publishingEnabled = enabled;
  // The first cycle answers at once, with data or a keep-alive.
  s->keepAliveCounter = s->maxKeepAliveCount;
  // The first cycle is due one revised interval from now, so revise must have run before this
  // line.
  s->nextCycleMs = monotonicMs() + static_cast<int64_t>(s->publishingIntervalMs);
  Encoder e;
  e.nodeId(UaNodeId(enc::kCreateSubscriptionResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  // The fields are encoded while s still owns the subscription; after the move into the session's
  // map it is null.
  e.uint32(s->id);
  e.float64(s->publishingIntervalMs);
  e.uint32(s->lifetimeCount);
  e.uint32(s->maxKeepAliveCount);
  session->subscriptions[s->id] = std::move(s);
  ++cumulatedSubscriptions_;
  updateStatistics();
  send(sink, requestId, e);
}

// Revises the subscription in place. Its items, queued values, sequence numbers, counters and
// nextCycleMs are left alone, so the cycle already scheduled keeps its time.
void UaCoreModule::modifySubscription(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const uint32_t id = d.uint32();
  const double interval = d.float64();
  const uint32_t lifetime = d.uint32();
  const uint32_t keepAlive = d.uint32();
  const uint32_t maxNotifications = d.uint32();
  d.byte();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  auto it = session->subscriptions.find(id);
  if (it == session->subscriptions.end()) return fault(sink, requestId, header.requestHandle, kBadSubscriptionIdInvalid);
  Subscription& s = *it->second;
  revise(s, interval, lifetime, keepAlive, maxNotifications);
  Encoder e;
  e.nodeId(UaNodeId(enc::kModifySubscriptionResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.float64(s.publishingIntervalMs);
  e.uint32(s.lifetimeCount);
  e.uint32(s.maxKeepAliveCount);
  send(sink, requestId, e);
}

// Erasing destroys the subscription with its items and unacknowledged messages, so references to
// it are dead afterwards. When the last one goes, the waiting Publish requests are faulted,
// because no cycle is left in this session to answer them.
void UaCoreModule::deleteSubscription(SessionEntry& session, uint32_t subscriptionId) {
  session.subscriptions.erase(subscriptionId);
  if (session.subscriptions.empty()) {
    for (auto& p : session.publishQueue) fault(p.sink, p.requestId, p.requestHandle, kBadNoSubscription);
    session.publishQueue.clear();
  }
  updateStatistics();
}

void UaCoreModule::deleteSubscriptions(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const std::vector<uint32_t> ids = d.uint32Array();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (ids.empty()) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  std::vector<StatusCode> results;
  // Results line up with the ids by position. An id listed twice gives kGood first and
  // kBadSubscriptionIdInvalid second, because the first pass has already removed it.
  for (uint32_t id : ids) {
    if (!session->subscriptions.count(id)) {
      results.push_back(kBadSubscriptionIdInvalid);
      continue;
    }
    deleteSubscription(*session, id);
    results.push_back(kGood);
  }
  Encoder e;
  e.nodeId(UaNodeId(enc::kDeleteSubscriptionsResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.statusArray(results);
  e.emptyArray();
  send(sink, requestId, e);
}

// Only flips the flag. A disabled subscription is still sampled in publishCycle, so its item
// queues keep filling within their limits and are delivered once publishing is enabled again;
// until then it sends keep-alives only.
void UaCoreModule::setPublishingMode(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const bool enabled = d.boolean();
  const std::vector<uint32_t> ids = d.uint32Array();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (ids.empty()) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  std::vector<StatusCode> results;
  for (uint32_t id : ids) {
    auto it = session->subscriptions.find(id);
    if (it == session->subscriptions.end()) {
      results.push_back(kBadSubscriptionIdInvalid);
      continue;
    }
    it->second->publishingEnabled = enabled;
    results.push_back(kGood);
  }
  Encoder e;
  e.nodeId(UaNodeId(enc::kSetPublishingModeResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.statusArray(results);
  e.emptyArray();
  send(sink, requestId, e);
}

// Creates each item independently: one that fails gets its own status while the others are still
// added. Faults for the whole request come before the loop, so a faulted request adds no items.
void UaCoreModule::createMonitoredItems(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const uint32_t subscriptionId = d.uint32();
  const uint32_t timestamps = d.uint32();
  struct Request {
    ReadItem item;
    uint32_t mode;
    uint32_t clientHandle;
    UaExtensionObject filter;
    uint32_t queueSize;
    bool discardOldest;
  };
  const uint32_t n = d.arrayLength(30);
  std::vector<Request> requests(n);
  for (auto& r : requests) {
    r.item.nodeId = d.nodeId();
    r.item.attributeId = d.uint32();
    r.item.indexRange = d.string();
    // Read only to move the decoder to the next field; the value is not used.
    d.qualifiedName();
    r.mode = d.uint32();
    r.clientHandle = d.uint32();
    d.float64();  // sampling interval: items follow their subscription's cycle
    r.filter = d.extensionObject();
    r.queueSize = d.uint32();
    r.discardOldest = d.boolean();
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  auto sit = session->subscriptions.find(subscriptionId);
  if (sit == session->subscriptions.end())
    return fault(sink, requestId, header.requestHandle, kBadSubscriptionIdInvalid);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);
  if (timestamps > 3) return fault(sink, requestId, header.requestHandle, kBadTimestampsToReturnInvalid);
  Subscription& s = *sit->second;
  // Counted once and then raised for each item created, so the limit also holds within one
  // request. With a limit of 100 and 99 items present, a request for three creates the first and
  // refuses the other two.
  size_t total = session->monitoredItemCount();

  Encoder e;
  e.nodeId(UaNodeId(enc::kCreateMonitoredItemsResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(n));
  for (const Request& r : requests) {
    StatusCode result = kGood;
    const UaNode* node = addressSpace_.find(r.item.nodeId);
    // The checks form a chain, so an item reports its first failure only, and the filter is
    // decoded only when the cheaper checks have passed.
    if (!node) result = kBadNodeIdUnknown;
    else if (r.mode > 2) result = kBadMonitoringModeInvalid;
    else if (total >= limits_.maxMonitoredItemsPerSession) result = kBadTooManyMonitoredItems;
    else if (r.filter.encoding != 0) {
      // A data change filter without deadband is what every item does anyway.
      bool plain = false;
      // The body is decoded only when both type and encoding match; otherwise plain stays false
      // and the item is refused. The second field is the deadband type, and only 0, no deadband,
      // is accepted.
      if (r.filter.typeId == UaNodeId(enc::kDataChangeFilter) && r.filter.encoding == 1) {
        Decoder f(r.filter.body, channelSettings_.decodeLimits);
        f.uint32();  // trigger
        plain = f.uint32() == 0;
      }
      if (!plain) result = kBadMonitoredItemFilterUnsupported;
    }
    if (IsGood(result)) {
      // A trial read finds out whether the node has this attribute. Any other bad status does not
      // block creation, since it can change later and is reported to the client like a value.
      const UaDataValue probe = readAttributes(session->session.get(), {r.item}, 0)[0];
      if (probe.status == kBadAttributeIdInvalid) result = kBadAttributeIdInvalid;
    }
    e.statusCode(result);
    // A refused item still writes all its remaining fields, as zeros and an empty object, because
    // the client reads n results of the same shape.
    if (IsBad(result)) {
      e.uint32(0);
      e.float64(0);
      e.uint32(0);
      e.extensionObject({});
      continue;
    }
    MonitoredItem item;
    item.id = nextMonitoredItemId_++;
    item.clientHandle = r.clientHandle;
    item.item = r.item;
    item.monitoringMode = r.mode;
    item.timestampsToReturn = timestamps;
    // With a dataQueueSize of 10, a requested size of 0 becomes 1, 5 stays and 50 becomes 10. The
    // size is never below 1, which the trimming in samplePending depends on.
    item.queueSize = std::clamp<uint32_t>(r.queueSize, 1, std::max<uint32_t>(config_->dataQueueSize, 1));
    item.discardOldest = r.discardOldest;
    e.uint32(item.id);
    e.float64(s.publishingIntervalMs);
    e.uint32(item.queueSize);
    e.extensionObject({});
    // Must follow the encoding above, which still reads the item. Its lastValue is unset, so the
    // first sample counts as a change.
    s.items[item.id] = std::move(item);
    ++total;
  }
  e.emptyArray();
  updateStatistics();
  send(sink, requestId, e);
}

void UaCoreModule::deleteMonitoredItems(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const uint32_t subscriptionId = d.uint32();
  const std::vector<uint32_t> ids = d.uint32Array();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  auto sit = session->subscriptions.find(subscriptionId);
  if (sit == session->subscriptions.end())
    return fault(sink, requestId, header.requestHandle, kBadSubscriptionIdInvalid);
  if (ids.empty()) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  std::vector<StatusCode> results;
  // erase returns the number of items removed, so an unknown or repeated id gives 0 and the bad
  // status. Values still queued in a removed item are dropped with it.
  for (uint32_t id : ids) results.push_back(sit->second->items.erase(id) ? kGood : kBadMonitoredItemIdInvalid);
  Encoder e;
  e.nodeId(UaNodeId(enc::kDeleteMonitoredItemsResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.statusArray(results);
  e.emptyArray();
  updateStatistics();
  send(sink, requestId, e);
}

// Reads the sampled items in one batch and queues what has changed. Mode 0 is skipped, mode 1 is
// sampled without queuing, and mode 2 is sampled and queued.
void UaCoreModule::samplePending(Subscription& s) {
  std::vector<MonitoredItem*> active;
  std::vector<ReadItem> reads;
  for (auto& [id, item] : s.items) {
    if (item.monitoringMode == 0) continue;
    // active, reads and values are matched by index, so the two vectors must grow together. The
    // pointers stay valid because s.items is not changed in this method.
    active.push_back(&item);
    reads.push_back(item.item);
  }
  if (reads.empty()) return;
  // One read per cycle; each item's own time stamp choice is applied after.
  const std::vector<UaDataValue> values = readAttributes(nullptr, reads, 2);
  for (size_t i = 0; i < active.size(); ++i) {
    MonitoredItem& item = *active[i];
    UaDataValue v = values[i];
    // Time stamps are left out of the comparison; a new time stamp on the same value and status is
    // no change.
    const bool changed = !item.lastValue || item.lastValue->value != v.value || item.lastValue->status != v.status ||
                         item.lastValue->hasValue != v.hasValue;
    if (!changed) continue;
    // Stored before the mode check, so the basis for comparison also moves on for items that are
    // only sampled, and before the time stamps are stripped from v.
    item.lastValue = v;
    if (item.monitoringMode != 2) continue;
    // The choice is 0 for source only, 1 for server only, 2 for both and 3 for neither; a time
    // stamp that is not wanted is replaced by a default one.
    if (item.timestampsToReturn == 1 || item.timestampsToReturn == 3) v.sourceTimestamp = UaDateTime();
    if (item.timestampsToReturn == 0 || item.timestampsToReturn == 3) v.serverTimestamp = UaDateTime();
    item.queue.push_back(std::move(v));
    while (item.queue.size() > item.queueSize) {
      // With size 3, a queue of 1, 2, 3 and a new value 4, discarding the oldest leaves 2, 3, 4;
      // otherwise the entry before the newest goes, leaving 1, 2, 4. The size is at least 1, so
      // two entries exist here and end() - 2 is valid.
      if (item.discardOldest) item.queue.pop_front();
      else item.queue.erase(item.queue.end() - 2);
    }
  }
}

// Runs one cycle: sample, decide whether data or a keep-alive is due, then use a waiting Publish
// request or mark the subscription late so that the next Publish is answered on arrival.
void UaCoreModule::publishCycle(Subscription& s, int64_t) {
  SessionEntry* session = nullptr;
  // The owner is found by id and confirmed by address. count comes first because operator[] would
  // insert an empty entry for a missing id.
  for (auto& [number, entry] : sessions_)
    if (entry->subscriptions.count(s.id) && entry->subscriptions[s.id].get() == &s) session = entry.get();
  if (!session) return;
  samplePending(s);
  bool pending = false;
  if (s.publishingEnabled)
    for (const auto& [id, item] : s.items) pending |= !item.queue.empty();
  // The counter rises only in cycles without data, as || stops at pending. With a maximum of 10,
  // nine empty cycles return here and the tenth sends a keep-alive.
  if (!pending && ++s.keepAliveCounter < s.maxKeepAliveCount) return;
  if (session->publishQueue.empty()) {
    // Nothing is lost without a request: values stay in the item queues and the flags record what
    // is owed. lifetimeCounter counts such cycles until answerPublish resets it.
    s.late = true;
    s.keepAliveDue = !pending;
    ++s.lifetimeCounter;
    return;
  }
  answerPublish(*session, s, !pending);
}

// Takes the oldest waiting request and answers it with queued data or a keep-alive. The caller
// must make sure publishQueue is not empty, since front() is undefined on an empty queue.
void UaCoreModule::answerPublish(SessionEntry& session, Subscription& s, bool keepAlive) {
  PendingPublish request = std::move(session.publishQueue.front());
  session.publishQueue.pop_front();
  NotificationMessage message;
  message.publishTime = UaDateTime::now();
  bool more = false;
  if (keepAlive) {
    // A keep-alive announces the next sequence number without using it up, and it is not stored
    // for Republish.
    message.sequenceNumber = s.nextSequenceNumber;
  } else {
    message.sequenceNumber = s.nextSequenceNumber++;
    // After 4294967295 the counter wraps to 0, which is skipped, so numbering continues at 1.
    if (s.nextSequenceNumber == 0) s.nextSequenceNumber = 1;
    uint32_t budget = s.maxNotificationsPerPublish ? s.maxNotificationsPerPublish : UINT32_MAX;
    Encoder body;
    // The number of notifications is known only after the loop, so a placeholder is written here
    // and patched at the same offset later.
    const size_t countAt = body.size();
    body.int32(0);
    uint32_t count = 0;
    // The budget is shared by all items. With a budget of 5, three values in the first item and
    // four in the second, three and two are sent; two stay queued and more becomes true.
    for (auto& [id, item] : s.items) {
      while (!item.queue.empty() && budget > 0) {
        body.uint32(item.clientHandle);
        body.dataValue(item.queue.front());
        item.queue.pop_front();
        --budget;
        ++count;
      }
      more |= !item.queue.empty();
    }
    body.patchUInt32(countAt, count);
    body.emptyArray();  // diagnostic infos
    UaExtensionObject data;
    data.typeId = UaNodeId(enc::kDataChangeNotification);
    data.encoding = 1;
    data.body = body.take();
    message.notificationData.push_back(std::move(data));
    s.retransmission.push_back(message);
    // At least one message is kept, so the one just built can be republished until it is
    // acknowledged or pushed out by newer ones.
    const uint32_t keep = std::max<uint32_t>(config_->subscriptions.retransmissionQueueSize, 1);
    while (s.retransmission.size() > keep) s.retransmission.pop_front();
  }
  s.keepAliveCounter = 0;
  s.lifetimeCounter = 0;
  s.late = false;
  s.keepAliveDue = false;

  Encoder e;
  e.nodeId(UaNodeId(enc::kPublishResponse));
  EncodeResponseHeader(e, request.requestHandle, kGood);
  e.uint32(s.id);
  // Collected after the new message was stored, so the list includes the data message being sent
  // now.
  std::vector<uint32_t> available;
  for (const auto& m : s.retransmission) available.push_back(m.sequenceNumber);
  e.uint32Array(available);
  e.boolean(more);
  EncodeNotificationMessage(e, message);
  e.statusArray(request.acknowledgementResults);
  e.emptyArray();
  send(request.sink, request.requestId, e);
  // Has to come after the reset above. The rest then goes out with the next Publish instead of
  // waiting for another cycle.
  if (more) s.late = true;
}

// Gives each late subscription at most one response per call and stops when the requests run out,
// leaving the other flags set for the next Publish.
void UaCoreModule::answerLatePublishes(SessionEntry& session) {
  for (auto& [id, s] : session.subscriptions) {
    if (session.publishQueue.empty()) return;
    if (!s->late) continue;
    // Checked again because items may have been deleted or publishing disabled since the cycle
    // that set the flag. If nothing is owed any more, the flag is cleared and the request stays
    // queued.
    bool pending = false;
    if (s->publishingEnabled)
      for (const auto& [itemId, item] : s->items) pending |= !item.queue.empty();
    if (pending || s->keepAliveDue) answerPublish(session, *s, !pending);
    else s->late = false;
  }
}

// Applies the acknowledgements at once, but the response may wait for a later cycle, so their
// results travel with the queued request.
void UaCoreModule::publish(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const uint32_t n = d.arrayLength(8);
  std::vector<std::pair<uint32_t, uint32_t>> acks(n);
  for (auto& a : acks) {
    a.first = d.uint32();
    a.second = d.uint32();
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (session->subscriptions.empty()) return fault(sink, requestId, header.requestHandle, kBadNoSubscription);
  // Both refusals come before the acknowledgements are applied, so a refused request leaves the
  // stored messages as they were.
  if (session->publishQueue.size() >= limits_.maxPublishRequestsPerSession)
    return fault(sink, requestId, header.requestHandle, kBadTooManyPublishRequests);
  PendingPublish p{sink, requestId, header.requestHandle, {}};
  for (const auto& ack : acks) {
    const uint32_t sequence = ack.second;
    auto it = session->subscriptions.find(ack.first);
    if (it == session->subscriptions.end()) {
      p.acknowledgementResults.push_back(kBadSubscriptionIdInvalid);
      continue;
    }
    auto& queue = it->second->retransmission;
    auto m = std::find_if(queue.begin(), queue.end(),
                          [&](const NotificationMessage& x) { return x.sequenceNumber == sequence; });
    // An acknowledged message is erased, so acknowledging it twice, or after it was pushed out of
    // the list, ends here.
    if (m == queue.end()) {
      p.acknowledgementResults.push_back(kBadSequenceNumberUnknown);
      continue;
    }
    queue.erase(m);
    p.acknowledgementResults.push_back(kGood);
  }
  // Queued before the call below, which takes its requests from this queue and may answer this one
  // right away.
  session->publishQueue.push_back(std::move(p));
  answerLatePublishes(*session);
}

// Sends a stored message again with its original sequence number and publish time. It stays stored
// until it is acknowledged or pushed out, so it can be asked for repeatedly.
void UaCoreModule::republish(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const uint32_t subscriptionId = d.uint32();
  const uint32_t sequence = d.uint32();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  auto it = session->subscriptions.find(subscriptionId);
  if (it == session->subscriptions.end()) return fault(sink, requestId, header.requestHandle, kBadSubscriptionIdInvalid);
  for (const auto& m : it->second->retransmission) {
    if (m.sequenceNumber != sequence) continue;
    Encoder e;
    e.nodeId(UaNodeId(enc::kRepublishResponse));
    EncodeResponseHeader(e, header.requestHandle, kGood);
    EncodeNotificationMessage(e, m);
    return send(sink, requestId, e);
  }
  fault(sink, requestId, header.requestHandle, kBadMessageNotAvailable);
}

}  // namespace velmora::ua
