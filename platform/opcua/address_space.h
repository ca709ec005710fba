#pragma once
// Nodes of the address space and their references. A node is owned by the
// address space once it was added; node managers keep plain pointers. After
// the server started, the set of nodes and references stays as it is; only
// values change (under the address space's value lock).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ua_types.h"

namespace velmora::ua {

class NodeManagerBase;
class UaSession;

enum class NodeClass : uint32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};

// Access level bits of variables.
constexpr uint8_t kAccessCurrentRead = 1;
constexpr uint8_t kAccessCurrentWrite = 2;

// Well-known node ids of namespace 0.
namespace id {
constexpr uint32_t kBaseDataType = 24;
constexpr uint32_t kReferences = 31;
constexpr uint32_t kNonHierarchicalReferences = 32;
constexpr uint32_t kHierarchicalReferences = 33;
constexpr uint32_t kHasChild = 34;
constexpr uint32_t kOrganizes = 35;
constexpr uint32_t kHasTypeDefinition = 40;
constexpr uint32_t kAggregates = 44;
constexpr uint32_t kHasSubtype = 45;
constexpr uint32_t kHasProperty = 46;
constexpr uint32_t kHasComponent = 47;
constexpr uint32_t kBaseObjectType = 58;
constexpr uint32_t kFolderType = 61;
constexpr uint32_t kBaseVariableType = 62;
constexpr uint32_t kBaseDataVariableType = 63;
constexpr uint32_t kPropertyType = 68;
constexpr uint32_t kRootFolder = 84;
constexpr uint32_t kObjectsFolder = 85;
constexpr uint32_t kTypesFolder = 86;
constexpr uint32_t kViewsFolder = 87;
constexpr uint32_t kObjectTypesFolder = 88;
constexpr uint32_t kVariableTypesFolder = 89;
constexpr uint32_t kDataTypesFolder = 90;
constexpr uint32_t kReferenceTypesFolder = 91;
constexpr uint32_t kServer = 2253;
constexpr uint32_t kServerServerArray = 2254;
constexpr uint32_t kServerNamespaceArray = 2255;
constexpr uint32_t kServerServerStatus = 2256;
constexpr uint32_t kServerStatusStartTime = 2257;
constexpr uint32_t kServerStatusCurrentTime = 2258;
constexpr uint32_t kServerStatusState = 2259;
constexpr uint32_t kServerStatusBuildInfo = 2260;
constexpr uint32_t kServerServiceLevel = 2267;
constexpr uint32_t kServerAuditing = 2994;
constexpr uint32_t kServerCapabilities = 2268;
constexpr uint32_t kServerDiagnostics = 2274;
constexpr uint32_t kServerDiagnosticsSummary = 2275;
constexpr uint32_t kCurrentSessionCount = 2277;
constexpr uint32_t kCumulatedSessionCount = 2278;
constexpr uint32_t kCurrentSubscriptionCount = 2285;
constexpr uint32_t kCumulatedSubscriptionCount = 2286;
}  // namespace id

struct UaReference {
  UaNodeId referenceTypeId;
  bool isForward = true;
  UaNodeId target;
};

// What a node manager hangs on its nodes; owned by the node.
class UserDataBase {
 public:
  virtual ~UserDataBase() = default;
};

class UaNode {
 public:
  UaNode(const UaNodeId& nodeId, NodeClass nodeClass, const UaQualifiedName& browseName,
         const UaLocalizedText& displayName);
  virtual ~UaNode();
  UaNode(const UaNode&) = delete;
  UaNode& operator=(const UaNode&) = delete;

  const UaNodeId& nodeId() const { return nodeId_; }
  NodeClass nodeClass() const { return nodeClass_; }
  const UaQualifiedName& browseName() const { return browseName_; }
  const UaLocalizedText& displayName() const { return displayName_; }
  void setDisplayName(const UaLocalizedText& t) { displayName_ = t; }
  const UaLocalizedText& description() const { return description_; }
  void setDescription(const UaLocalizedText& t) { description_ = t; }
  uint32_t writeMask() const { return writeMask_; }
  void setWriteMask(uint32_t m) { writeMask_ = m; }

  // The type definition's id for objects and variables, null otherwise.
  virtual UaNodeId typeDefinitionId() const { return typeDefinition_; }
  void setTypeDefinitionId(const UaNodeId& id) { typeDefinition_ = id; }

  const std::vector<UaReference>& references() const { return references_; }
  void addReference(const UaReference& r) { references_.push_back(r); }

  // The node takes the user data and frees it with itself.
  void setUserData(UserDataBase* data) { userData_.reset(data); }
  UserDataBase* getUserData() const { return userData_.get(); }

  NodeManagerBase* nodeManager() const { return nodeManager_; }
  void setNodeManager(NodeManagerBase* m) { nodeManager_ = m; }

 private:
  UaNodeId nodeId_;
  NodeClass nodeClass_;
  UaQualifiedName browseName_;
  UaLocalizedText displayName_;
  UaLocalizedText description_;
  uint32_t writeMask_ = 0;
  UaNodeId typeDefinition_;
  std::vector<UaReference> references_;
  std::unique_ptr<UserDataBase> userData_;
  NodeManagerBase* nodeManager_ = nullptr;
};

class UaObject : public UaNode {
 public:
  UaObject(const UaNodeId& nodeId, const UaQualifiedName& browseName, const UaLocalizedText& displayName,
           uint32_t typeDefinition = id::kBaseObjectType);
  uint8_t eventNotifier() const { return eventNotifier_; }
  void setEventNotifier(uint8_t n) { eventNotifier_ = n; }

 private:
  uint8_t eventNotifier_ = 0;
};

// A folder node: an object of FolderType.
class FolderType : public UaObject {
 public:
  FolderType(const UaNodeId& nodeId, const std::string& name, uint16_t browseNameNamespaceIndex);
};

// How a variable's value is served: kept in the node, or fetched and stored
// through its node manager's read and write hooks.
enum class ValueHandling : uint8_t { kStored = 0, kNodeManagerIo = 1 };

class UaVariable : public UaNode {
 public:
  UaVariable(const UaNodeId& nodeId, const UaQualifiedName& browseName, const UaLocalizedText& displayName,
             const UaNodeId& dataType, int32_t valueRank, uint8_t accessLevel,
             uint32_t typeDefinition = id::kBaseDataVariableType);

  const UaNodeId& dataType() const { return dataType_; }
  void setDataType(const UaNodeId& t) { dataType_ = t; }
  int32_t valueRank() const { return valueRank_; }
  void setValueRank(int32_t r) { valueRank_ = r; }
  uint8_t accessLevel() const { return accessLevel_; }
  void setAccessLevel(uint8_t a) { accessLevel_ = a; }
  // The access this session has; the node's access level unless a subclass
  // knows better. Called by the server's threads.
  virtual uint8_t userAccessLevel(const UaSession* session) const;
  double minimumSamplingInterval() const { return minimumSamplingInterval_; }
  ValueHandling valueHandling() const { return valueHandling_; }
  void setValueHandling(ValueHandling h) { valueHandling_ = h; }

  // The stored value (ValueHandling::kStored); guarded by the address
  // space's value lock, which the server holds while it serves a request.
  const UaDataValue& storedValue() const { return value_; }
  void setStoredValue(const UaDataValue& v) { value_ = v; }

 private:
  UaNodeId dataType_;
  int32_t valueRank_;
  uint8_t accessLevel_;
  double minimumSamplingInterval_ = 0;
  ValueHandling valueHandling_ = ValueHandling::kStored;
  UaDataValue value_;
};

// A variable of BaseDataVariableType as node managers create them: scalar,
// display name without locale, browse name in the given namespace.
class BaseDataVariableType : public UaVariable {
 public:
  BaseDataVariableType(const UaNodeId& nodeId, const std::string& name, uint16_t browseNameNamespaceIndex,
                       const UaVariant& initialValue, uint8_t accessLevel);
};

// Object types, variable types, reference types and data types.
class UaTypeNode : public UaNode {
 public:
  UaTypeNode(const UaNodeId& nodeId, NodeClass nodeClass, const std::string& name, bool isAbstract);
  bool isAbstract() const { return isAbstract_; }
  // Reference types only.
  bool symmetric = false;
  UaLocalizedText inverseName;

 private:
  bool isAbstract_;
};

class AddressSpace {
 public:
  // Takes the node; false (node not taken) when its id is already used.
  bool add(std::unique_ptr<UaNode> node);
  UaNode* find(const UaNodeId& id) const;
  // Adds the reference in both directions; false when a node is missing.
  bool link(const UaNodeId& source, const UaNodeId& referenceType, const UaNodeId& target);
  // True when type equals base or is one of its subtypes (HasSubtype chain).
  bool isSubtypeOf(const UaNodeId& type, const UaNodeId& base) const;
  size_t size() const { return nodes_.size(); }

  // Guards the values of stored-value variables against readers outside the
  // server thread (readNodeValue). Taken alone; no other lock is taken under it.
  std::mutex& valueLock() const { return valueLock_; }

 private:
  std::unordered_map<UaNodeId, std::unique_ptr<UaNode>, UaNodeIdHash> nodes_;
  mutable std::mutex valueLock_;
};

}  // namespace velmora::ua
