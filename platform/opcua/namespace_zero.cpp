// Namespace 0 as clients browse it (the folders, the type nodes this server
// uses, the Server object with its status, capabilities and diagnostics
// summary) and the server's statistics in namespace 1.
#include <algorithm>

#include "core_internal.h"

namespace velmora::ua {

namespace {
// These numbers become numeric node ids in namespace 0. The OPC UA standard assigns them and
// clients address the nodes by them, so they must not be renumbered.
constexpr uint32_t kServerType = 2004;
constexpr uint32_t kServerCapabilitiesType = 2013;
constexpr uint32_t kServerDiagnosticsType = 2020;
constexpr uint32_t kServerStatusType = 2138;
constexpr uint32_t kServerDiagnosticsSummaryType = 2150;
constexpr uint32_t kBuildInfoType = 3051;
constexpr uint32_t kStructure = 22;
constexpr uint32_t kEnumeration = 29;
constexpr uint32_t kNumber = 26;
constexpr uint32_t kInteger = 27;
constexpr uint32_t kUInteger = 28;
constexpr uint32_t kBuildInfoDataType = 338;
constexpr uint32_t kServerState = 852;
constexpr uint32_t kServerDiagnosticsSummaryDataType = 859;
constexpr uint32_t kServerStatusDataType = 862;
constexpr uint32_t kSecondsTillShutdown = 2992;
constexpr uint32_t kShutdownReason = 2993;
constexpr uint32_t kBuildInfoProductName = 2261;
constexpr uint32_t kBuildInfoProductUri = 2262;
constexpr uint32_t kBuildInfoManufacturerName = 2263;
constexpr uint32_t kBuildInfoSoftwareVersion = 2264;
constexpr uint32_t kBuildInfoBuildNumber = 2265;
constexpr uint32_t kBuildInfoBuildDate = 2266;
constexpr uint32_t kServerProfileArray = 2269;
constexpr uint32_t kLocaleIdArray = 2271;
constexpr uint32_t kMinSupportedSampleRate = 2272;
constexpr uint32_t kMaxBrowseContinuationPoints = 2735;
constexpr uint32_t kMaxArrayLength = 11702;
constexpr uint32_t kMaxStringLength = 11703;
constexpr uint32_t kOperationLimits = 11704;
constexpr uint32_t kMaxNodesPerRead = 11705;
constexpr uint32_t kMaxNodesPerWrite = 11707;
constexpr uint32_t kMaxNodesPerBrowse = 11710;
constexpr uint32_t kEnabledFlag = 2294;

// Each string serves as the node's string id in namespace 1 and as its browse and display name.
// updateStatistics finds the counters by the same constants, so node and lookup stay in step.
const char* const kStatisticsObject = "ObjectStatistics";
const char* const kStatisticsSubscriptions = "ObjectStatistics_Subscription";
const char* const kStatisticsMonitoredItems = "ObjectStatistics_MonitoredItemData";

// Creates nodes in the address space and links each below its parent. A node is added before it is
// linked, and the parent must have been built earlier. The space owns the nodes; the raw pointers
// returned are for adjusting a node just after its creation.
struct Builder {
  AddressSpace& space;

  UaObject* object(uint32_t id, const char* name, uint32_t parent, uint32_t reference, uint32_t type) {
    auto node = std::make_unique<UaObject>(UaNodeId(id), UaQualifiedName{0, name}, UaLocalizedText{"", name}, type);
    // Taken before the move, which leaves `node` empty.
    UaObject* raw = node.get();
    space.add(std::move(node));
    // Parent 0 means no parent: the Root folder is created this way and stays unlinked.
    if (parent) space.link(UaNodeId(parent), UaNodeId(reference), UaNodeId(id));
    return raw;
  }

  // Adds a read-only variable that holds `value` as its stored value. The browse name takes the
  // namespace of the id, and the parent is always a numeric id in namespace 0.
  UaVariable* variable(const UaNodeId& id, const std::string& name, uint32_t parent, uint32_t reference,
                       uint32_t dataType, int32_t valueRank, const UaVariant& value) {
    // The reference decides the type definition: a node linked with HasProperty becomes a
    // PropertyType, any other a BaseDataVariableType. Callers that need a more specific type
    // replace it on the returned pointer, as ServerStatus does.
    const uint32_t type = reference == id::kHasProperty ? id::kPropertyType : id::kBaseDataVariableType;
    auto node = std::make_unique<UaVariable>(id, UaQualifiedName{id.namespaceIndex(), name},
                                             UaLocalizedText{"", name}, UaNodeId(dataType), valueRank,
                                             kAccessCurrentRead, type);
    UaDataValue v;
    v.value = value;
    node->setStoredValue(v);
    UaVariable* raw = node.get();
    space.add(std::move(node));
    space.link(UaNodeId(parent), UaNodeId(reference), id);
    return raw;
  }

  UaVariable* variable(uint32_t id, const char* name, uint32_t parent, uint32_t reference, uint32_t dataType,
                       int32_t valueRank, const UaVariant& value) {
    return variable(UaNodeId(id), name, parent, reference, dataType, valueRank, value);
  }

  // Adds a type node below its supertype. With supertype 0 no HasSubtype link is made; the caller
  // then links the node into its folder, as is done for the base of each type tree. The inverse
  // name and the symmetric flag have a use for reference types only.
  void type(uint32_t id, NodeClass nodeClass, const char* name, uint32_t supertype, bool isAbstract = false,
            const char* inverseName = nullptr, bool symmetric = false) {
    auto node = std::make_unique<UaTypeNode>(UaNodeId(id), nodeClass, name, isAbstract);
    if (inverseName) node->inverseName = UaLocalizedText{"", inverseName};
    node->symmetric = symmetric;
    space.add(std::move(node));
    if (supertype) space.link(UaNodeId(supertype), UaNodeId(id::kHasSubtype), UaNodeId(id));
  }
};

UaVariant UInt32Value(uint32_t v) {
  UaVariant x;
  x.setUInt32(v);
  return x;
}
}  // namespace

// Builds the folders first, then the four type trees, each from its base downwards so that a
// supertype exists before its subtypes are linked. The folders already name FolderType and
// Organizes, whose nodes follow further down; at that point they are mere ids.
void UaCoreModule::buildNamespaceZero() {
  Builder b{addressSpace_};
  b.object(id::kRootFolder, "Root", 0, 0, id::kFolderType);
  b.object(id::kObjectsFolder, "Objects", id::kRootFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kTypesFolder, "Types", id::kRootFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kViewsFolder, "Views", id::kRootFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kObjectTypesFolder, "ObjectTypes", id::kTypesFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kVariableTypesFolder, "VariableTypes", id::kTypesFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kDataTypesFolder, "DataTypes", id::kTypesFolder, id::kOrganizes, id::kFolderType);
  b.object(id::kReferenceTypesFolder, "ReferenceTypes", id::kTypesFolder, id::kOrganizes, id::kFolderType);

  const NodeClass ref = NodeClass::ReferenceType;
  // A symmetric reference reads the same in both directions, so this one and
  // NonHierarchicalReferences are given no inverse name.
  b.type(id::kReferences, ref, "References", 0, true, nullptr, true);
  addressSpace_.link(UaNodeId(id::kReferenceTypesFolder), UaNodeId(id::kOrganizes), UaNodeId(id::kReferences));
  b.type(id::kNonHierarchicalReferences, ref, "NonHierarchicalReferences", id::kReferences, true, nullptr, true);
  b.type(id::kHierarchicalReferences, ref, "HierarchicalReferences", id::kReferences, true, "InverseHierarchicalReferences");
  b.type(id::kHasChild, ref, "HasChild", id::kHierarchicalReferences, true, "ChildOf");
  b.type(id::kOrganizes, ref, "Organizes", id::kHierarchicalReferences, false, "OrganizedBy");
  b.type(id::kAggregates, ref, "Aggregates", id::kHasChild, true, "AggregatedBy");
  b.type(id::kHasSubtype, ref, "HasSubtype", id::kHasChild, false, "SubtypeOf");
  b.type(id::kHasProperty, ref, "HasProperty", id::kAggregates, false, "PropertyOf");
  b.type(id::kHasComponent, ref, "HasComponent", id::kAggregates, false, "ComponentOf");
  b.type(id::kHasTypeDefinition, ref, "HasTypeDefinition", id::kNonHierarchicalReferences, false, "TypeDefinitionOf");

  const NodeClass dt = NodeClass::DataType;
  b.type(id::kBaseDataType, dt, "BaseDataType", 0, true);
  addressSpace_.link(UaNodeId(id::kDataTypesFolder), UaNodeId(id::kOrganizes), UaNodeId(id::kBaseDataType));
  // The abstract number types come before the concrete ones, which hang below them: Int32, for
  // example, is reached through BaseDataType, Number and Integer.
  b.type(kNumber, dt, "Number", id::kBaseDataType, true);
  b.type(kInteger, dt, "Integer", kNumber, true);
  b.type(kUInteger, dt, "UInteger", kNumber, true);
  // The literals 1 to 13 are the standard's ids of the built-in types. buildServerObject passes
  // the same numbers as data types, such as 7 for UInt32, 12 for String and 13 for DateTime.
  b.type(1, dt, "Boolean", id::kBaseDataType);
  b.type(2, dt, "SByte", kInteger);
  b.type(3, dt, "Byte", kUInteger);
  b.type(4, dt, "Int16", kInteger);
  b.type(5, dt, "UInt16", kUInteger);
  b.type(6, dt, "Int32", kInteger);
  b.type(7, dt, "UInt32", kUInteger);
  b.type(8, dt, "Int64", kInteger);
  b.type(9, dt, "UInt64", kUInteger);
  b.type(10, dt, "Float", kNumber);
  b.type(11, dt, "Double", kNumber);
  b.type(12, dt, "String", id::kBaseDataType);
  b.type(13, dt, "DateTime", id::kBaseDataType);
  b.type(kStructure, dt, "Structure", id::kBaseDataType, true);
  b.type(kEnumeration, dt, "Enumeration", id::kBaseDataType, true);
  b.type(kServerState, dt, "ServerState", kEnumeration);
  b.type(kBuildInfoDataType, dt, "BuildInfo", kStructure);
  b.type(kServerStatusDataType, dt, "ServerStatusDataType", kStructure);
  b.type(kServerDiagnosticsSummaryDataType, dt, "ServerDiagnosticsSummaryDataType", kStructure);

  const NodeClass ot = NodeClass::ObjectType;
  b.type(id::kBaseObjectType, ot, "BaseObjectType", 0);
  addressSpace_.link(UaNodeId(id::kObjectTypesFolder), UaNodeId(id::kOrganizes), UaNodeId(id::kBaseObjectType));
  b.type(id::kFolderType, ot, "FolderType", id::kBaseObjectType);
  b.type(kServerType, ot, "ServerType", id::kBaseObjectType);
  b.type(kServerCapabilitiesType, ot, "ServerCapabilitiesType", id::kBaseObjectType);
  b.type(kServerDiagnosticsType, ot, "ServerDiagnosticsType", id::kBaseObjectType);

  const NodeClass vt = NodeClass::VariableType;
  b.type(id::kBaseVariableType, vt, "BaseVariableType", 0, true);
  addressSpace_.link(UaNodeId(id::kVariableTypesFolder), UaNodeId(id::kOrganizes), UaNodeId(id::kBaseVariableType));
  b.type(id::kBaseDataVariableType, vt, "BaseDataVariableType", id::kBaseVariableType);
  b.type(id::kPropertyType, vt, "PropertyType", id::kBaseVariableType);
  b.type(kServerStatusType, vt, "ServerStatusType", id::kBaseDataVariableType);
  b.type(kBuildInfoType, vt, "BuildInfoType", id::kBaseDataVariableType);
  b.type(kServerDiagnosticsSummaryType, vt, "ServerDiagnosticsSummaryType", id::kBaseDataVariableType);
}

// Adds the Server object below the Objects folder, so buildNamespaceZero has to run first. Values
// taken from the configuration and the limits are copied once, here; the changing ones get a first
// value that refreshServerStatus and updateStatistics later replace.
void UaCoreModule::buildServerObject() {
  Builder b{addressSpace_};
  const ServerConfigData& c = *config_;
  b.object(id::kServer, "Server", id::kObjectsFolder, id::kOrganizes, kServerType);
  UaVariant v;
  v.setStringArray({c.serverUri});
  // The two numbers before the value are the data type and the value rank: 12 is String, and rank
  // 1 marks a one-dimensional array, where -1 marks a single value.
  b.variable(id::kServerServerArray, "ServerArray", id::kServer, id::kHasProperty, 12, 1, v);
  v.setStringArray(namespaceArray_);
  b.variable(id::kServerNamespaceArray, "NamespaceArray", id::kServer, id::kHasProperty, 12, 1, v);
  // 255 is the highest level that the Byte can hold.
  v.setByte(255);
  b.variable(id::kServerServiceLevel, "ServiceLevel", id::kServer, id::kHasProperty, 3, -1, v);
  // The server writes no audit events.
  v.setBool(false);
  b.variable(id::kServerAuditing, "Auditing", id::kServer, id::kHasProperty, 1, -1, v);

  // The structure stays empty until refreshServerStatus encodes it. Its fields are also built
  // below as single variables, so that a client can read one of them alone.
  b.variable(id::kServerServerStatus, "ServerStatus", id::kServer, id::kHasComponent, kServerStatusDataType, -1, {})
      ->setTypeDefinitionId(UaNodeId(kServerStatusType));
  const uint32_t status = id::kServerServerStatus;
  v.setDateTime(startTime_);
  b.variable(id::kServerStatusStartTime, "StartTime", status, id::kHasComponent, 13, -1, v);
  // Shows the start time, still held in `v`, until the first refreshServerStatus.
  b.variable(id::kServerStatusCurrentTime, "CurrentTime", status, id::kHasComponent, 13, -1, v);
  v.setInt32(0);
  b.variable(id::kServerStatusState, "State", status, id::kHasComponent, kServerState, -1, v);
  b.variable(id::kServerStatusBuildInfo, "BuildInfo", status, id::kHasComponent, kBuildInfoDataType, -1, {})
      ->setTypeDefinitionId(UaNodeId(kBuildInfoType));
  // These children keep the values given here; refreshServerStatus encodes the BuildInfo structure
  // anew but does not touch them.
  const uint32_t build = id::kServerStatusBuildInfo;
  v.setString(c.buildInfo.productUri);
  b.variable(kBuildInfoProductUri, "ProductUri", build, id::kHasComponent, 12, -1, v);
  v.setString(c.buildInfo.manufacturerName);
  b.variable(kBuildInfoManufacturerName, "ManufacturerName", build, id::kHasComponent, 12, -1, v);
  v.setString(c.buildInfo.productName);
  b.variable(kBuildInfoProductName, "ProductName", build, id::kHasComponent, 12, -1, v);
  v.setString(c.buildInfo.softwareVersion);
  b.variable(kBuildInfoSoftwareVersion, "SoftwareVersion", build, id::kHasComponent, 12, -1, v);
  v.setString(c.buildInfo.buildNumber);
  b.variable(kBuildInfoBuildNumber, "BuildNumber", build, id::kHasComponent, 12, -1, v);
  v.setDateTime(c.buildInfo.buildDate);
  b.variable(kBuildInfoBuildDate, "BuildDate", build, id::kHasComponent, 13, -1, v);
  b.variable(kSecondsTillShutdown, "SecondsTillShutdown", status, id::kHasComponent, 7, -1, UInt32Value(0));
  v.setLocalizedText({});
  b.variable(kShutdownReason, "ShutdownReason", status, id::kHasComponent, 21, -1, v);

  b.object(id::kServerCapabilities, "ServerCapabilities", id::kServer, id::kHasComponent, kServerCapabilitiesType);
  const uint32_t caps = id::kServerCapabilities;
  v.setStringArray(c.serverProfileArray);
  b.variable(kServerProfileArray, "ServerProfileArray", caps, id::kHasProperty, 12, 1, v);
  v.setStringArray(c.localeIdArray);
  b.variable(kLocaleIdArray, "LocaleIdArray", caps, id::kHasProperty, 12, 1, v);
  v.setDouble(c.minSupportedSampleRate);
  b.variable(kMinSupportedSampleRate, "MinSupportedSampleRate", caps, id::kHasProperty, 11, -1, v);
  // The node is a UInt16 while the limit has 32 bits, so larger limits are capped: 100000 is shown
  // as 65535, where the cast alone would give 34464.
  v.setUInt16(static_cast<uint16_t>(std::min<uint32_t>(limits_.maxBrowseContinuationPoints, 0xFFFF)));
  b.variable(kMaxBrowseContinuationPoints, "MaxBrowseContinuationPoints", caps, id::kHasProperty, 5, -1, v);
  // This and the string length come from the channel's decode limits, so clients are told the
  // figures that the channel settings carry.
  b.variable(kMaxArrayLength, "MaxArrayLength", caps, id::kHasProperty, 7, -1,
             UInt32Value(channelSettings_.decodeLimits.maxArrayLength));
  b.variable(kMaxStringLength, "MaxStringLength", caps, id::kHasProperty, 7, -1,
             UInt32Value(channelSettings_.decodeLimits.maxStringLength));
  b.object(kOperationLimits, "OperationLimits", caps, id::kHasComponent, id::kFolderType);
  // One configured limit applies to a request whatever its service, so the three nodes show the
  // same number.
  const UaVariant perCall = UInt32Value(limits_.maxNodesPerRequest);
  b.variable(kMaxNodesPerRead, "MaxNodesPerRead", kOperationLimits, id::kHasProperty, 7, -1, perCall);
  b.variable(kMaxNodesPerWrite, "MaxNodesPerWrite", kOperationLimits, id::kHasProperty, 7, -1, perCall);
  b.variable(kMaxNodesPerBrowse, "MaxNodesPerBrowse", kOperationLimits, id::kHasProperty, 7, -1, perCall);

  b.object(id::kServerDiagnostics, "ServerDiagnostics", id::kServer, id::kHasComponent, kServerDiagnosticsType);
  v.setBool(true);
  b.variable(kEnabledFlag, "EnabledFlag", id::kServerDiagnostics, id::kHasProperty, 1, -1, v);
  b.variable(id::kServerDiagnosticsSummary, "ServerDiagnosticsSummary", id::kServerDiagnostics, id::kHasComponent,
             kServerDiagnosticsSummaryDataType, -1, {})
      ->setTypeDefinitionId(UaNodeId(kServerDiagnosticsSummaryType));
  const uint32_t summary = id::kServerDiagnosticsSummary;
  // The session and subscription counters start at 0, and updateStatistics finds them again by
  // these ids.
  b.variable(id::kCurrentSessionCount, "CurrentSessionCount", summary, id::kHasComponent, 7, -1, UInt32Value(0));
  b.variable(id::kCumulatedSessionCount, "CumulatedSessionCount", summary, id::kHasComponent, 7, -1, UInt32Value(0));
  b.variable(id::kCurrentSubscriptionCount, "CurrentSubscriptionCount", summary, id::kHasComponent, 7, -1,
             UInt32Value(0));
  b.variable(id::kCumulatedSubscriptionCount, "CumulatedSubscriptionCount", summary, id::kHasComponent, 7, -1,
             UInt32Value(0));

  // The server's own statistics, in namespace 1.
  auto statistics = std::make_unique<UaObject>(UaNodeId(kStatisticsObject, 1), UaQualifiedName{1, kStatisticsObject},
                                               UaLocalizedText{"", kStatisticsObject});
  addressSpace_.add(std::move(statistics));
  addressSpace_.link(UaNodeId(id::kServer), UaNodeId(id::kHasComponent), UaNodeId(kStatisticsObject, 1));
  // The parent has a string id in namespace 1, which the Builder's numeric parent argument can't
  // express, so these nodes are added and linked by hand.
  const UaNodeId statisticsId(kStatisticsObject, 1);
  for (const char* name : {kStatisticsSubscriptions, kStatisticsMonitoredItems}) {
    auto node = std::make_unique<UaVariable>(UaNodeId(name, 1), UaQualifiedName{1, name}, UaLocalizedText{"", name},
                                             UaNodeId(7), -1, kAccessCurrentRead);
    node->setStoredValue(UaDataValue(UInt32Value(0), kGood));
    addressSpace_.add(std::move(node));
    addressSpace_.link(statisticsId, UaNodeId(id::kHasComponent), UaNodeId(name, 1));
  }
}

// Recounts from the sessions instead of adjusting counters, so that a missed event can't leave a
// lasting error; only the cumulated figures are kept elsewhere. The walk over sessions_ takes no
// lock, so the map must not change during the call.
void UaCoreModule::updateStatistics() {
  uint32_t subscriptions = 0, items = 0;
  for (const auto& [number, entry] : sessions_) {
    subscriptions += static_cast<uint32_t>(entry->subscriptions.size());
    items += static_cast<uint32_t>(entry->monitoredItemCount());
  }
  // Two sessions with 2 and 1 subscriptions give a session count of 2 and a subscription count of
  // 3, the latter stored in the standard summary and in the namespace 1 node alike.
  const std::pair<UaNodeId, uint32_t> values[] = {
      {UaNodeId(id::kCurrentSessionCount), static_cast<uint32_t>(sessions_.size())},
      {UaNodeId(id::kCumulatedSessionCount), cumulatedSessions_},
      {UaNodeId(id::kCurrentSubscriptionCount), subscriptions},
      {UaNodeId(id::kCumulatedSubscriptionCount), cumulatedSubscriptions_},
      {UaNodeId(kStatisticsSubscriptions, 1), subscriptions},
      {UaNodeId(kStatisticsMonitoredItems, 1), items},
  };
  {
    // The count changes under sessionLock_, so a waiter that tests it under the same lock can't
    // miss the change. The block ends before the notification and before the value lock is taken,
    // so the two locks are not nested here.
    std::lock_guard lock(sessionLock_);
    sessionCount_ = sessions_.size();
  }
  sessionsChanged_.notify_all();
  // Held over the whole loop, so that a reader using this lock can't come in between two counters
  // of one update. An id that is not found, or is no variable, is skipped by the cast.
  std::lock_guard lock(addressSpace_.valueLock());
  for (const auto& [nodeId, count] : values)
    if (auto* var = dynamic_cast<UaVariable*>(addressSpace_.find(nodeId)))
      var->setStoredValue(UaDataValue(UInt32Value(count), kGood));
}

// Writes the status twice, as single variables and as encoded structures, all under one hold of
// the value lock. The time and the state are read once at the top, so that both forms agree.
void UaCoreModule::refreshServerStatus() {
  const UaDateTime now = UaDateTime::now();
  std::lock_guard lock(addressSpace_.valueLock());
  const uint32_t serverState = serverState_;
  // Relies on the value lock taken above and takes none itself; a node that does not exist is
  // passed over.
  auto set = [&](uint32_t nodeId, const UaVariant& value) {
    if (auto* var = dynamic_cast<UaVariable*>(addressSpace_.find(UaNodeId(nodeId))))
      var->setStoredValue(UaDataValue(value, kGood));
  };
  UaVariant v;
  v.setDateTime(now);
  set(id::kServerStatusCurrentTime, v);
  // An enumeration value is carried in a variant as Int32.
  v.setInt32(static_cast<int32_t>(serverState));
  set(id::kServerStatusState, v);
  set(kSecondsTillShutdown, UInt32Value(static_cast<uint32_t>(std::max(secondsTillShutdown_, 0))));
  v.setLocalizedText(shutdownReason_);
  set(kShutdownReason, v);

  const BuildInfo& bi = config_->buildInfo;
  // The binary encoding has no field names, so the order of these calls is the format. Swapping
  // two of the strings would still decode, but clients would show them under the wrong names.
  const UaExtensionObject buildInfo = MakeExtensionObject(enc::kBuildInfo, [&](Encoder& e) {
    e.string(bi.productUri);
    e.string(bi.manufacturerName);
    e.string(bi.productName);
    e.string(bi.softwareVersion);
    e.string(bi.buildNumber);
    e.dateTime(bi.buildDate);
  });
  v.setExtensionObject(buildInfo);
  set(id::kServerStatusBuildInfo, v);
  // The same rule of order holds here: start time, current time, state, build info, seconds till
  // shutdown, reason.
  v.setExtensionObject(MakeExtensionObject(enc::kServerStatusDataType, [&](Encoder& e) {
    e.dateTime(startTime_);
    e.dateTime(now);
    // Takes the same four bytes as the Int32 in the State variable.
    e.uint32(serverState);
    // A nested structure is written as its bare fields, so only the body is reused, without the
    // type id and length that wrap an extension object.
    e.raw(buildInfo.body);
    // A negative remaining time is written as 0, as in the single variable; the cast alone would
    // turn -1 into 4294967295.
    e.uint32(static_cast<uint32_t>(std::max(secondsTillShutdown_, 0)));
    e.localizedText(shutdownReason_);
  }));
  set(id::kServerServerStatus, v);
}

// Copies a variable's stored value into `out`, which must not be null. On a failure `out` is left
// as it was.
StatusCode UaCoreModule::readNodeValue(const UaNodeId& nodeId, UaDataValue* out) const {
  const auto* var = dynamic_cast<const UaVariable*>(addressSpace_.find(nodeId));
  // A node that exists but is no variable gets this answer too, since the cast gives null in both
  // cases.
  if (!var) return kBadNodeIdUnknown;
  // Only variables whose value is kept in the node can be answered from here; those with another
  // value handling are refused.
  if (var->valueHandling() != ValueHandling::kStored) return kBadNotReadable;
  // The lock covers the copy, so that updateStatistics or refreshServerStatus can't replace the
  // value halfway through; the lookup above runs without it.
  std::lock_guard lock(addressSpace_.valueLock());
  *out = var->storedValue();
  return kGood;
}

}  // namespace velmora::ua
