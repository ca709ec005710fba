/*
 * Builds the nodes of the address space and keeps them in one hash map keyed by node id.
 * Constructors pass a node's identity up to UaNode, and objects and variables then set one of the
 * well-known numeric type definitions. A node has to be added before link can find it, and link
 * stores one reference record at each end. isSubtypeOf climbs the backward HasSubtype records, so
 * it depends on links made with the supertype as source.
 */
#include "address_space.h"

namespace velmora::ua {

UaNode::UaNode(const UaNodeId& nodeId, NodeClass nodeClass, const UaQualifiedName& browseName,
               const UaLocalizedText& displayName)
    : nodeId_(nodeId), nodeClass_(nodeClass), browseName_(browseName), displayName_(displayName) {}

UaNode::~UaNode() = default;

UaObject::UaObject(const UaNodeId& nodeId, const UaQualifiedName& browseName, const UaLocalizedText& displayName,
                   uint32_t typeDefinition)
    : UaNode(nodeId, NodeClass::Object, browseName, displayName) {
  setTypeDefinitionId(UaNodeId(typeDefinition));
}

FolderType::FolderType(const UaNodeId& nodeId, const std::string& name, uint16_t browseNameNamespaceIndex)
    : UaObject(nodeId, UaQualifiedName{browseNameNamespaceIndex, name}, UaLocalizedText{"", name},
               id::kFolderType) {}

UaVariable::UaVariable(const UaNodeId& nodeId, const UaQualifiedName& browseName, const UaLocalizedText& displayName,
                       const UaNodeId& dataType, int32_t valueRank, uint8_t accessLevel, uint32_t typeDefinition)
    : UaNode(nodeId, NodeClass::Variable, browseName, displayName),
      dataType_(dataType),
      valueRank_(valueRank),
      accessLevel_(accessLevel) {
  setTypeDefinitionId(UaNodeId(typeDefinition));
}

uint8_t UaVariable::userAccessLevel(const UaSession*) const { return accessLevel_; }

BaseDataVariableType::BaseDataVariableType(const UaNodeId& nodeId, const std::string& name,
                                           uint16_t browseNameNamespaceIndex, const UaVariant& initialValue,
                                           uint8_t accessLevel)
    : UaVariable(nodeId, UaQualifiedName{browseNameNamespaceIndex, name}, UaLocalizedText{"", name},
                 UaNodeId(id::kBaseDataType), -1, accessLevel) {
  // An empty initial value leaves hasValue false, so the variable starts out marked as having no
  // value.
  UaDataValue v;
  v.value = initialValue;
  v.hasValue = !initialValue.isEmpty();
  setStoredValue(v);
}

UaTypeNode::UaTypeNode(const UaNodeId& nodeId, NodeClass nodeClass, const std::string& name, bool isAbstract)
    : UaNode(nodeId, nodeClass, UaQualifiedName{0, name}, UaLocalizedText{"", name}), isAbstract_(isAbstract) {}

bool AddressSpace::add(std::unique_ptr<UaNode> node) {
  // A refused node is destroyed with the by-value argument, so a plain pointer taken before the
  // call is dangling after false.
  if (!node || nodes_.count(node->nodeId())) return false;
  const UaNodeId key = node->nodeId();
  nodes_.emplace(key, std::move(node));
  return true;
}

UaNode* AddressSpace::find(const UaNodeId& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

bool AddressSpace::link(const UaNodeId& source, const UaNodeId& referenceType, const UaNodeId& target) {
  // Both ends are looked up before either is changed, so a missing node leaves no one-sided
  // reference. Linking the same pair twice stores the reference twice.
  UaNode* s = find(source);
  UaNode* t = find(target);
  if (!s || !t) return false;
  s->addReference(UaReference{referenceType, true, target});
  t->addReference(UaReference{referenceType, false, source});
  return true;
}

bool AddressSpace::isSubtypeOf(const UaNodeId& type, const UaNodeId& base) const {
  UaNodeId current = type;
  // A chain longer than the address space has a loop in it.
  for (size_t steps = 0; steps <= nodes_.size(); ++steps) {
    // Compared before the lookup, so an id equals itself even when no such node was added.
    if (current == base) return true;
    const UaNode* node = find(current);
    if (!node) return false;
    const UaNodeId* parent = nullptr;
    // The supertype is the target of a backward HasSubtype reference; if there are several, the
    // last one is followed.
    for (const auto& r : node->references())
      if (!r.isForward && r.referenceTypeId == UaNodeId(id::kHasSubtype)) parent = &r.target;
    if (!parent) return false;
    current = *parent;
  }
  return false;
}

}  // namespace velmora::ua
