#pragma once
// A node manager owns one namespace of the address space: it builds its nodes
// when the server starts (afterStartUp) and serves the values of its
// variables whose value handling is kNodeManagerIo through readValues and
// writeValues. The server calls every hook on its own network thread, never
// two at once; hooks must not block on the application's cycle.
#include <cstdint>
#include <string>
#include <vector>

#include "address_space.h"
#include "ua_types.h"

namespace velmora::ua {

class UaServerApplication;

// Lets a node manager hide nodes from Browse; every node is visible when none
// is set.
class BrowseUaNodeCallback {
 public:
  virtual ~BrowseUaNodeCallback() = default;
  virtual bool isBrowsable(const UaNode* node, const UaSession* session) = 0;
  virtual bool isReferenceBrowsable(const UaNode* source, const UaReference& reference,
                                    const UaSession* session) = 0;
};

class NodeManagerBase {
 public:
  explicit NodeManagerBase(const std::string& namespaceUri, bool eventsSupported = false,
                           uint32_t hashTableSize = 0);
  virtual ~NodeManagerBase();
  NodeManagerBase(const NodeManagerBase&) = delete;
  NodeManagerBase& operator=(const NodeManagerBase&) = delete;

  const std::string& getNameSpaceUri() const { return namespaceUri_; }
  // Valid once the server has taken the node manager (addNodeManager).
  uint16_t getNameSpaceIndex() const { return namespaceIndex_; }

  // Called when the server starts, after namespace 0 exists: build the nodes.
  virtual StatusCode afterStartUp() = 0;
  // Called when the server stops, before the nodes are freed.
  virtual StatusCode beforeShutDown() = 0;

  // Values of kNodeManagerIo variables. values/results have the request's length.
  virtual StatusCode readValues(const std::vector<UaVariable*>& variables, std::vector<UaDataValue>& values);
  virtual StatusCode writeValues(const std::vector<UaVariable*>& variables, const std::vector<UaDataValue>& values,
                                 std::vector<StatusCode>& results);

  // Adds the node (taken on Good, left to the caller otherwise) with a
  // reference of the given type from the parent. Only during afterStartUp.
  StatusCode addNodeAndReference(const UaNodeId& parent, UaNode* node, const UaNodeId& referenceType);
  StatusCode addUaReference(const UaNodeId& source, const UaNodeId& target, const UaNodeId& referenceType);
  UaNode* findNode(const UaNodeId& id) const;

  void setBrowseCallback(BrowseUaNodeCallback* callback) { browseCallback_ = callback; }
  BrowseUaNodeCallback* browseCallback() const { return browseCallback_; }

  UaServerApplication* server() const { return server_; }

 private:
  friend class UaCoreModule;
  std::string namespaceUri_;
  uint16_t namespaceIndex_ = 0;
  UaServerApplication* server_ = nullptr;
  AddressSpace* addressSpace_ = nullptr;
  BrowseUaNodeCallback* browseCallback_ = nullptr;
};

}  // namespace velmora::ua
