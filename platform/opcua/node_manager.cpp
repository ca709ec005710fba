/*
 * Supplies refusing defaults for value reads and writes, and passes node insertion, linking and
 * lookup on to an address space whose pointer starts out null and is therefore tested in those
 * calls.
 */
#include "node_manager.h"

namespace velmora::ua {

NodeManagerBase::NodeManagerBase(const std::string& namespaceUri, bool, uint32_t) : namespaceUri_(namespaceUri) {}

NodeManagerBase::~NodeManagerBase() = default;

StatusCode NodeManagerBase::readValues(const std::vector<UaVariable*>& variables, std::vector<UaDataValue>& values) {
  // The call itself succeeds; the refusal sits in the entries, one per variable, so results keep
  // the length of the request.
  values.assign(variables.size(), UaDataValue::Bad(kBadNotReadable));
  return kGood;
}

StatusCode NodeManagerBase::writeValues(const std::vector<UaVariable*>& variables, const std::vector<UaDataValue>&,
                                        std::vector<StatusCode>& results) {
  results.assign(variables.size(), kBadNotWritable);
  return kGood;
}

StatusCode NodeManagerBase::addNodeAndReference(const UaNodeId& parent, UaNode* node, const UaNodeId& referenceType) {
  if (!addressSpace_ || !node) return kBadInternalError;
  if (!addressSpace_->find(parent)) return kBadParentNodeIdInvalid;
  if (addressSpace_->find(node->nodeId())) return kBadNodeIdExists;
  node->setNodeManager(this);
  // Copied because the next line gives the node away. The refusals all come earlier, which is why
  // a bad status leaves the node with the caller.
  const UaNodeId id = node->nodeId();
  addressSpace_->add(std::unique_ptr<UaNode>(node));
  addressSpace_->link(parent, referenceType, id);
  return kGood;
}

StatusCode NodeManagerBase::addUaReference(const UaNodeId& source, const UaNodeId& target,
                                           const UaNodeId& referenceType) {
  if (!addressSpace_) return kBadInternalError;
  return addressSpace_->link(source, referenceType, target) ? kGood : kBadNodeIdUnknown;
}

UaNode* NodeManagerBase::findNode(const UaNodeId& id) const { return addressSpace_ ? addressSpace_->find(id) : nullptr; }

}  // namespace velmora::ua
