// Browse, BrowseNext and TranslateBrowsePathsToNodeIds.
#include "core_internal.h"

namespace velmora::ua {

namespace {
// Continuation points are opaque to clients: a counter in four bytes.
std::string ContinuationPointId(uint32_t n) {
  // The same bytes serve as the key in the session's map and as the value sent, so browseNext can
  // look up what it receives directly. The result is never empty, which lets encodeReferences use
  // an empty string for no continuation point.
  Encoder e;
  e.uint32(n);
  return e.take();
}
}  // namespace

// A null type matches every reference. Otherwise an exact match is tried before the subtype
// lookup, which runs only if subtypes were asked for.
bool UaCoreModule::referenceMatches(const UaReference& r, const UaNodeId& type, bool includeSubtypes) const {
  if (type.isNull()) return true;
  if (r.referenceTypeId == type) return true;
  return includeSubtypes && addressSpace_.isSubtypeOf(r.referenceTypeId, type);
}

// Writes one page of already encoded references and parks the remainder in the session. Browse and
// BrowseNext share it, so both page alike.
void UaCoreModule::encodeReferences(Encoder& e, SessionEntry& session, std::vector<std::string> references,
                                    uint32_t maxReferences) {
  // Zero leaves the choice to the server. With a server limit of 100, requests for 0 or 500 give
  // 100 and a request for 20 gives 20.
  const uint32_t limit = maxReferences ? std::min(maxReferences, limits_.maxReferencesPerNode)
                                       : limits_.maxReferencesPerNode;
  std::string continuation;
  StatusCode status = kGood;
  std::vector<std::string> rest;
  if (references.size() > limit) {
    // Without a free slot the remainder could not be fetched later, so the client gets the bad
    // status and no references instead of a list cut short.
    if (session.continuationPoints.size() >= limits_.maxBrowseContinuationPoints) {
      status = kBadNoContinuationPoints;
      references.clear();
    } else {
      // The tail must be copied before resize drops it. With 250 references and a limit of 100,
      // the pages hold 100, 100 and 50, and the last has no continuation point.
      rest.assign(references.begin() + limit, references.end());
      references.resize(limit);
      continuation = ContinuationPointId(nextContinuationPoint_++);
      // Keeps the client's own maxReferences, from which the next page works out its limit again.
      session.continuationPoints[continuation] = {maxReferences, std::move(rest)};
    }
  }
  e.statusCode(status);
  // A length of -1 encodes a null byte string, which tells the client that no more pages follow.
  if (continuation.empty()) e.int32(-1);
  else e.byteString(continuation);
  e.int32(static_cast<int32_t>(references.size()));
  for (const auto& r : references) e.raw(r);
}

// Filters the references of one node and encodes each match straight away. Later pages therefore
// show the state at the time of Browse, even if the address space has changed since.
void UaCoreModule::encodeBrowseResult(Encoder& e, SessionEntry& session, const BrowseDescription& bd,
                                      uint32_t maxReferences) {
  const UaNode* node = addressSpace_.find(bd.nodeId);
  // Writes a complete result, with status, null continuation point and zero references, so the
  // results after it stay aligned.
  auto failed = [&](StatusCode s) {
    e.statusCode(s);
    e.int32(-1);
    e.int32(0);
  };
  if (!node) return failed(kBadNodeIdUnknown);
  if (bd.direction > 2) return failed(kBadBrowseDirectionInvalid);
  if (!bd.referenceTypeId.isNull()) {
    const UaNode* type = addressSpace_.find(bd.referenceTypeId);
    if (!type || type->nodeClass() != NodeClass::ReferenceType) return failed(kBadReferenceTypeIdInvalid);
  }
  // A copy, so the type definition can be appended below without changing the node itself.
  std::vector<UaReference> refs = node->references();
  // The type definition is an attribute here; clients see it as a reference.
  if (!node->typeDefinitionId().isNull())
    refs.push_back(UaReference{UaNodeId(id::kHasTypeDefinition), true, node->typeDefinitionId()});

  std::vector<std::string> encoded;
  for (const UaReference& r : refs) {
    // Direction 0 follows forward references, 1 inverse ones and 2 both.
    if (bd.direction == 0 && !r.isForward) continue;
    if (bd.direction == 1 && r.isForward) continue;
    if (!referenceMatches(r, bd.referenceTypeId, bd.includeSubtypes)) continue;
    const UaNode* target = addressSpace_.find(r.target);
    // A reference whose target is not in the address space is left out, as the fields below are
    // read from the target.
    if (!target) continue;
    const uint32_t nodeClass = static_cast<uint32_t>(target->nodeClass());
    // A mask of 0 accepts every node class; otherwise the class value must share a bit with it.
    if (bd.nodeClassMask && !(bd.nodeClassMask & nodeClass)) continue;
    // If the target's node manager has a browse callback, it must accept both the reference and
    // the target; one refusal hides the entry.
    if (NodeManagerBase* m = target->nodeManager())
      if (BrowseUaNodeCallback* cb = m->browseCallback())
        if (!cb->isReferenceBrowsable(node, r, session.session.get()) || !cb->isBrowsable(target, session.session.get()))
          continue;
    Encoder re;
    const uint32_t mask = bd.resultMask;
    // Every field has a fixed place in the encoding, so one the client did not select in
    // resultMask is written as null, empty, false or zero rather than left out.
    re.nodeId(mask & 1 ? r.referenceTypeId : UaNodeId());
    re.boolean(mask & 2 ? r.isForward : false);
    re.expandedNodeId(target->nodeId());
    re.qualifiedName(mask & 8 ? target->browseName() : UaQualifiedName{});
    re.localizedText(mask & 16 ? target->displayName() : UaLocalizedText{});
    re.uint32(mask & 4 ? nodeClass : 0);
    const bool typed = target->nodeClass() == NodeClass::Object || target->nodeClass() == NodeClass::Variable;
    re.expandedNodeId(mask & 32 && typed ? target->typeDefinitionId() : UaNodeId());
    encoded.push_back(re.take());
  }
  encodeReferences(e, session, std::move(encoded), maxReferences);
}

void UaCoreModule::browse(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const UaNodeId viewId = d.nodeId();
  d.dateTime();
  d.uint32();
  const uint32_t maxReferences = d.uint32();
  const uint32_t n = d.arrayLength(12);
  std::vector<BrowseDescription> descriptions(n);
  for (auto& bd : descriptions) {
    bd.nodeId = d.nodeId();
    bd.direction = d.uint32();
    bd.referenceTypeId = d.nodeId();
    bd.includeSubtypes = d.boolean();
    bd.nodeClassMask = d.uint32();
    bd.resultMask = d.uint32();
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  // Only the null view, meaning the whole address space, is accepted.
  if (!viewId.isNull()) return fault(sink, requestId, header.requestHandle, kBadViewIdUnknown);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);
  Encoder e;
  e.nodeId(UaNodeId(enc::kBrowseResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(n));
  // The descriptions are handled in order and draw on the same pool of continuation points, so an
  // early one can take the last slot and a later one then gets kBadNoContinuationPoints.
  for (const auto& bd : descriptions) encodeBrowseResult(e, *session, bd, maxReferences);
  e.emptyArray();
  send(sink, requestId, e);
}

// Each continuation point works once. It is removed when used, and if references still remain,
// encodeReferences stores them under a new id.
void UaCoreModule::browseNext(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const bool release = d.boolean();
  const uint32_t n = d.arrayLength(4);
  std::vector<std::string> points(n);
  for (auto& p : points) p = d.byteString();
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);
  Encoder e;
  e.nodeId(UaNodeId(enc::kBrowseNextResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(n));
  for (const auto& p : points) {
    auto it = session->continuationPoints.find(p);
    if (it == session->continuationPoints.end()) {
      e.statusCode(kBadContinuationPointInvalid);
      e.int32(-1);
      e.int32(0);
      continue;
    }
    // Both parts are taken out before erase makes the iterator invalid. Erasing before the next
    // page is encoded also frees the slot, so a session at its limit can still continue.
    const uint32_t maxReferences = it->second.first;
    std::vector<std::string> rest = std::move(it->second.second);
    session->continuationPoints.erase(it);
    // Releasing only drops the stored references and answers with an empty good result.
    if (release) {
      e.statusCode(kGood);
      e.int32(-1);
      e.int32(0);
    } else {
      encodeReferences(e, *session, std::move(rest), maxReferences);
    }
  }
  e.emptyArray();
  send(sink, requestId, e);
}

// Follows each path one element at a time, keeping all nodes reached so far, so one path can end
// at several targets. Each path gets its own status.
void UaCoreModule::translateBrowsePaths(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  struct Element {
    UaNodeId referenceTypeId;
    bool isInverse;
    bool includeSubtypes;
    UaQualifiedName targetName;
  };
  struct Path {
    UaNodeId start;
    std::vector<Element> elements;
  };
  const uint32_t n = d.arrayLength(7);
  std::vector<Path> paths(n);
  for (auto& p : paths) {
    p.start = d.nodeId();
    const uint32_t m = d.arrayLength(10);
    p.elements.resize(m);
    for (auto& el : p.elements) {
      el.referenceTypeId = d.nodeId();
      el.isInverse = d.boolean();
      el.includeSubtypes = d.boolean();
      el.targetName = d.qualifiedName();
    }
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);
  Encoder e;
  e.nodeId(UaNodeId(enc::kTranslateBrowsePathsResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(n));
  for (const auto& p : paths) {
    StatusCode result = kGood;
    std::vector<UaNodeId> current;
    if (!addressSpace_.find(p.start)) result = kBadNodeIdUnknown;
    else if (p.elements.empty()) result = kBadNothingToDo;
    else current.push_back(p.start);
    for (size_t i = 0; IsGood(result) && i < p.elements.size(); ++i) {
      const Element& el = p.elements[i];
      // An element without a target name cannot select a node, so the path ends as unmatched.
      if (el.targetName.name.empty()) {
        result = kBadNoMatch;
        break;
      }
      std::vector<UaNodeId> next;
      for (const UaNodeId& id : current) {
        // The lookup needs no null check: the start node was checked above, and later ids enter
        // next only after their own lookup succeeded.
        for (const UaReference& r : addressSpace_.find(id)->references()) {
          // Equal flags mean the wrong direction: with isInverse false, a reference with isForward
          // false is skipped.
          if (r.isForward == el.isInverse || !referenceMatches(r, el.referenceTypeId, el.includeSubtypes)) continue;
          const UaNode* target = addressSpace_.find(r.target);
          if (target && target->browseName() == el.targetName) next.push_back(r.target);
        }
      }
      current = std::move(next);
      // The bad status also ends the loop, so the remaining elements are not tried once no node is
      // left.
      if (current.empty()) result = kBadNoMatch;
    }
    e.statusCode(result);
    if (IsBad(result)) {
      e.emptyArray();
      continue;
    }
    e.int32(static_cast<int32_t>(current.size()));
    for (const UaNodeId& id : current) {
      e.expandedNodeId(id);
      e.uint32(0xFFFFFFFF);  // the whole path was followed
    }
  }
  e.emptyArray();
  send(sink, requestId, e);
}

}  // namespace velmora::ua
