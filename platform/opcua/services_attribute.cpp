// Read and Write, and the attribute reads that monitored items sample.
#include <map>

#include "core_internal.h"

namespace velmora::ua {

namespace {
// The attribute ids of the OPC UA standard. Ids 11, 21 and 22 have no constant here, so reading
// them ends in the default case of ReadOtherAttribute.
constexpr uint32_t kAttrNodeId = 1, kAttrNodeClass = 2, kAttrBrowseName = 3, kAttrDisplayName = 4,
                   kAttrDescription = 5, kAttrWriteMask = 6, kAttrUserWriteMask = 7, kAttrIsAbstract = 8,
                   kAttrSymmetric = 9, kAttrInverseName = 10, kAttrEventNotifier = 12, kAttrValue = 13,
                   kAttrDataType = 14, kAttrValueRank = 15, kAttrArrayDimensions = 16, kAttrAccessLevel = 17,
                   kAttrUserAccessLevel = 18, kAttrMinimumSamplingInterval = 19, kAttrHistorizing = 20;

// Sets no timestamps; readAttributes adds them in its last pass.
UaDataValue Good(const UaVariant& v) { return UaDataValue(v, kGood); }

// Every attribute but Value of a node.
UaDataValue ReadOtherAttribute(const UaNode& node, uint32_t attributeId, const UaSession* session) {
  UaVariant v;
  // Each cast gives null when the node is of another kind. The cases below test for that and
  // break, which leads to the invalid-attribute answer at the end.
  const auto* var = dynamic_cast<const UaVariable*>(&node);
  const auto* type = dynamic_cast<const UaTypeNode*>(&node);
  const auto* object = dynamic_cast<const UaObject*>(&node);
  switch (attributeId) {
    case kAttrNodeId: v.setNodeId(node.nodeId()); return Good(v);
    // Enumerations are encoded as Int32 in OPC UA.
    case kAttrNodeClass: v.setInt32(static_cast<int32_t>(node.nodeClass())); return Good(v);
    case kAttrBrowseName: v.setQualifiedName(node.browseName()); return Good(v);
    case kAttrDisplayName: v.setLocalizedText(node.displayName()); return Good(v);
    case kAttrDescription: v.setLocalizedText(node.description()); return Good(v);
    case kAttrWriteMask: case kAttrUserWriteMask: v.setUInt32(node.writeMask()); return Good(v);
    case kAttrIsAbstract:
      if (!type) break;
      v.setBool(type->isAbstract());
      return Good(v);
    case kAttrSymmetric:
      // Other type nodes pass the cast too, but only reference types have this attribute and the
      // inverse name.
      if (!type || node.nodeClass() != NodeClass::ReferenceType) break;
      v.setBool(type->symmetric);
      return Good(v);
    case kAttrInverseName:
      if (!type || node.nodeClass() != NodeClass::ReferenceType) break;
      v.setLocalizedText(type->inverseName);
      return Good(v);
    case kAttrEventNotifier:
      if (!object) break;
      v.setByte(object->eventNotifier());
      return Good(v);
    case kAttrDataType:
      if (!var) break;
      v.setNodeId(var->dataType());
      return Good(v);
    case kAttrValueRank:
      if (!var) break;
      v.setInt32(var->valueRank());
      return Good(v);
    case kAttrArrayDimensions:
      if (!var) break;
      // One zero per dimension, where zero means no fixed length: rank 2 gives {0, 0}. For a rank
      // of 0 or below the variant stays empty and the status is still good.
      if (var->valueRank() > 0) v.setUInt32Array(std::vector<uint32_t>(static_cast<size_t>(var->valueRank()), 0));
      return Good(v);
    case kAttrAccessLevel:
      if (!var) break;
      v.setByte(var->accessLevel());
      return Good(v);
    case kAttrUserAccessLevel:
      if (!var) break;
      // Unlike the access level above, this depends on the session's user.
      v.setByte(var->userAccessLevel(session));
      return Good(v);
    case kAttrMinimumSamplingInterval:
      if (!var) break;
      v.setDouble(var->minimumSamplingInterval());
      return Good(v);
    case kAttrHistorizing:
      if (!var) break;
      v.setBool(false);
      return Good(v);
    default: break;
  }
  // Reached both by an unknown id and by an attribute that this class of node doesn't have.
  return UaDataValue::Bad(kBadAttributeIdInvalid);
}

// The built-in type a variable of this data type holds, when the data type is
// one of the built-in types; Null for BaseDataType and for every other type.
BuiltInType RequiredType(const UaNodeId& dataType) {
  // The built-in types are numeric ids of namespace 0; the same number in another namespace names
  // something else.
  if (dataType.namespaceIndex() != 0 || dataType.kind() != UaNodeId::Kind::Numeric) return BuiltInType::Null;
  const uint32_t n = dataType.identifierNumeric();
  // The cast relies on BuiltInType using the standard's numbers: data type 11 (Double) becomes
  // built-in type 11. BaseDataType, 24, lies within the range but accepts values of different
  // types, so it is taken out.
  if (n >= 1 && n <= 25 && n != id::kBaseDataType) return static_cast<BuiltInType>(n);
  return BuiltInType::Null;
}
}  // namespace

// Works in three passes: answer what is known here, fetch the rest from the node managers, then
// fit the timestamps to the request. Each result stays at its item's index, and a failing item
// gets a bad status without stopping the others.
std::vector<UaDataValue> UaCoreModule::readAttributes(const UaSession* session, const std::vector<ReadItem>& items,
                                                      uint32_t timestampsToReturn) {
  // Has to come before the lookups, so that server status variables are read with current values.
  refreshServerStatus();
  // Taken once, so the values stamped here share one time.
  const UaDateTime now = UaDateTime::now();
  std::vector<UaDataValue> results(items.size());
  // Node-manager variables, fetched in one call per node manager.
  std::map<NodeManagerBase*, std::vector<std::pair<size_t, UaVariable*>>> io;
  for (size_t i = 0; i < items.size(); ++i) {
    const ReadItem& item = items[i];
    const UaNode* node = addressSpace_.find(item.nodeId);
    if (!node) {
      results[i] = UaDataValue::Bad(kBadNodeIdUnknown);
      continue;
    }
    if (item.attributeId != kAttrValue) {
      results[i] = ReadOtherAttribute(*node, item.attributeId, session);
      continue;
    }
    // The lists for the node managers hold non-const pointers, hence the const_cast.
    auto* var = dynamic_cast<UaVariable*>(const_cast<UaNode*>(node));
    if (!var) {
      results[i] = UaDataValue::Bad(kBadAttributeIdInvalid);
      continue;
    }
    // Both must allow reading: the node for everyone, and the node for this session's user.
    if (!(var->accessLevel() & kAccessCurrentRead) || !(var->userAccessLevel(session) & kAccessCurrentRead)) {
      results[i] = UaDataValue::Bad(kBadNotReadable);
      continue;
    }
    // Parts of arrays are not served; a range fails its own item only.
    if (!item.indexRange.empty()) {
      results[i] = UaDataValue::Bad(kBadIndexRangeInvalid);
      continue;
    }
    // A variable marked for node manager handling but without a manager falls through to its
    // stored value.
    if (var->valueHandling() == ValueHandling::kNodeManagerIo && var->nodeManager()) {
      // The index is kept with the variable so that the manager's answer finds its way back to the
      // right item.
      io[var->nodeManager()].emplace_back(i, var);
      continue;
    }
    // Held for this one item until the end of the iteration, and so not while node managers are
    // called below.
    std::lock_guard lock(addressSpace_.valueLock());
    results[i] = var->storedValue();
    // The stored source time is replaced: the value counts as sampled now.
    results[i].sourceTimestamp = now;
  }
  for (auto& [manager, list] : io) {
    std::vector<UaVariable*> variables;
    for (auto& [index, var] : list) variables.push_back(var);
    // Sized beforehand, because the manager fills in values[k] for variables[k].
    std::vector<UaDataValue> values(variables.size());
    const StatusCode status = manager->readValues(variables, values);
    // A bad overall status replaces the values of this manager's items. If the manager shrank the
    // vector, items past its end get an internal error instead of a read out of bounds.
    for (size_t k = 0; k < list.size(); ++k)
      results[list[k].first] = IsBad(status) ? UaDataValue::Bad(status)
                               : k < values.size() ? values[k]
                                                   : UaDataValue::Bad(kBadInternalError);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    UaDataValue& r = results[i];
    // Source timestamps belong to values only. timestampsToReturn is 0 for source, 1 for server, 2
    // for both and 3 for neither, so other attributes get a time for 1 and 2 alone.
    if (items[i].attributeId != kAttrValue) {
      r.sourceTimestamp = UaDateTime();
      if (timestampsToReturn == 1 || timestampsToReturn == 2) r.serverTimestamp = now;
      continue;
    }
    // With 2 both stay. A server time set by the node manager is kept, and a missing one is filled
    // with now.
    if (timestampsToReturn == 1 || timestampsToReturn == 3) r.sourceTimestamp = UaDateTime();
    if (timestampsToReturn == 0 || timestampsToReturn == 3) r.serverTimestamp = UaDateTime();
    else if (r.serverTimestamp.isNull()) r.serverTimestamp = now;
  }
  return results;
}

// Decodes the whole request first, then checks session, count and parameters. A failure there
// answers the entire request with a fault, while bad items are reported one by one in a normal
// response.
void UaCoreModule::read(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  const double maxAge = d.float64();
  const uint32_t timestamps = d.uint32();
  const uint32_t n = d.arrayLength(13);
  std::vector<ReadItem> items(n);
  for (auto& item : items) {
    item.nodeId = d.nodeId();
    item.attributeId = d.uint32();
    item.indexRange = d.string();
    const UaQualifiedName encoding = d.qualifiedName();
    // Attribute id 0 marks the item. It keeps readAttributes from treating it as a value, so no
    // node manager is asked, and the encoding loop below replaces whatever came back.
    if (!encoding.name.empty() && item.attributeId == kAttrValue) item.attributeId = 0;  // answered below
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  // sessionFor has put the reason into status when it returns null.
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);
  if (maxAge < 0) return fault(sink, requestId, header.requestHandle, kBadInvalidArgument);
  if (timestamps > 3) return fault(sink, requestId, header.requestHandle, kBadTimestampsToReturnInvalid);
  std::vector<UaDataValue> values = readAttributes(session->session.get(), items, timestamps);
  Encoder e;
  e.nodeId(UaNodeId(enc::kReadResponse));
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.int32(static_cast<int32_t>(n));
  // One result per item in request order, which is how the client assigns them.
  for (size_t i = 0; i < n; ++i) {
    // Values come in the binary encoding only.
    if (items[i].attributeId == 0) e.dataValue(UaDataValue::Bad(kBadDataEncodingUnsupported));
    else e.dataValue(values[i]);
  }
  // The diagnostic infos, of which there are none.
  e.emptyArray();
  send(sink, requestId, e);
}

// Checks each value on its own, stores the ones held in the address space at once and collects the
// others per node manager. A bad item doesn't undo or prevent the rest, so a request can succeed
// in part.
void UaCoreModule::write(ResponseSink* sink, uint32_t requestId, Decoder& d) {
  const RequestHeader header = DecodeRequestHeader(d);
  struct WriteValue {
    UaNodeId nodeId;
    uint32_t attributeId;
    std::string indexRange;
    UaDataValue value;
  };
  const uint32_t n = d.arrayLength(9);
  std::vector<WriteValue> writes(n);
  for (auto& w : writes) {
    w.nodeId = d.nodeId();
    w.attributeId = d.uint32();
    w.indexRange = d.string();
    w.value = d.dataValue();
  }
  StatusCode status;
  SessionEntry* session = sessionFor(sink, header, &status, true);
  if (!session) return fault(sink, requestId, header.requestHandle, status);
  if (n == 0) return fault(sink, requestId, header.requestHandle, kBadNothingToDo);
  if (n > limits_.maxNodesPerRequest) return fault(sink, requestId, header.requestHandle, kBadTooManyOperations);

  // Preset to good: a value stored below leaves its entry as it is, and refusals and node managers
  // overwrite theirs.
  std::vector<StatusCode> results(n, kGood);
  std::map<NodeManagerBase*, std::vector<size_t>> io;
  for (size_t i = 0; i < n; ++i) {
    const WriteValue& w = writes[i];
    UaNode* node = addressSpace_.find(w.nodeId);
    if (!node) {
      results[i] = kBadNodeIdUnknown;
      continue;
    }
    if (w.attributeId != kAttrValue) {
      // Of the standard's ids, 1 to 22, only Value can be written. Others, such as 0 or 23, are no
      // attributes at all.
      results[i] = w.attributeId >= kAttrNodeId && w.attributeId <= 22 ? kBadNotWritable : kBadAttributeIdInvalid;
      continue;
    }
    auto* var = dynamic_cast<UaVariable*>(node);
    if (!var) {
      results[i] = kBadAttributeIdInvalid;
      continue;
    }
    // The layer checks every write before a node manager sees it: the node
    // must be writable, and writable by this session's user.
    if (!(var->accessLevel() & kAccessCurrentWrite) ||
        !(var->userAccessLevel(session->session.get()) & kAccessCurrentWrite)) {
      results[i] = kBadNotWritable;
      continue;
    }
    if (!w.indexRange.empty()) {
      results[i] = kBadWriteNotSupported;
      continue;
    }
    const UaVariant& value = w.value.value;
    const BuiltInType required = RequiredType(var->dataType());
    // No conversion is made: an Int32 sent to a Double variable is refused. Where RequiredType
    // gave Null the type is left to the node manager or stored as sent. Value rank -1 means
    // scalar, so arrays are refused there.
    if (!w.value.hasValue || value.isEmpty() || (required != BuiltInType::Null && value.type() != required) ||
        (var->valueRank() == -1 && value.isArray())) {
      results[i] = kBadTypeMismatch;
      continue;
    }
    if (var->valueHandling() == ValueHandling::kNodeManagerIo && var->nodeManager()) {
      io[var->nodeManager()].push_back(i);
      continue;
    }
    std::lock_guard lock(addressSpace_.valueLock());
    // Only the value itself is taken over; a status or timestamp sent by the client is dropped
    // here, whereas a node manager receives the data value whole.
    UaDataValue stored(value, kGood);
    stored.sourceTimestamp = UaDateTime::now();
    var->setStoredValue(stored);
  }
  // Runs after the stored values are written, so writes to both kinds in one request don't take
  // effect in request order. Within one manager the order is kept, and a node named twice is
  // passed twice.
  for (auto& [manager, indexes] : io) {
    std::vector<UaVariable*> variables;
    std::vector<UaDataValue> values;
    for (size_t i : indexes) {
      // The static cast holds because only items that passed the dynamic cast above were put into
      // io.
      variables.push_back(static_cast<UaVariable*>(addressSpace_.find(writes[i].nodeId)));
      values.push_back(writes[i].value);
    }
    std::vector<StatusCode> statuses(variables.size(), kGood);
    const StatusCode status = manager->writeValues(variables, values, statuses);
    // A bad overall status overrides the single ones, and a list that came back too short yields
    // internal errors for the remainder.
    for (size_t k = 0; k < indexes.size(); ++k)
      results[indexes[k]] = IsBad(status) ? status : k < statuses.size() ? statuses[k] : kBadInternalError;
  }
  Encoder e;
  e.nodeId(UaNodeId(enc::kWriteResponse));
  // The service result is good even if single writes failed; the client has to look at the status
  // list.
  EncodeResponseHeader(e, header.requestHandle, kGood);
  e.statusArray(results);
  e.emptyArray();
  send(sink, requestId, e);
}

}  // namespace velmora::ua
