#pragma once
// The node manager of the driver's namespace "urn:Velmora": folders and
// variables made from the address space of the driver's tree when the server
// starts it, values served from the value cache and client writes queued for
// the cycle thread.
#include <cstdint>
#include <string>
#include <vector>

#include "address_space.h"
#include "opcua/opcua.h"

namespace velmora::vada::ua {

namespace sdk = velmora::ua;

// User data of the driver's nodes.
class VelmNode : public sdk::UserDataBase {
 public:
  uint8_t readable = 1;
  uint8_t writable = 1;
};
class VelmFolderNode : public VelmNode {};
class VelmVariableNode : public VelmNode {
 public:
  explicit VelmVariableNode(UaVariable* variable) : variable(variable) {}
  UaVariable* variable;  // owned by the node manager's address space
};

// A variable whose user access level follows the session's user.
class VelmDataVariableType : public sdk::BaseDataVariableType {
 public:
  using sdk::BaseDataVariableType::BaseDataVariableType;
  uint8_t userAccessLevel(const sdk::UaSession* session) const override;
};

// The layer's value of a cached value, and back: a client's value as the
// variable's type (nullopt when it is not one).
sdk::UaVariant ToVariant(const UaValue& value);
std::optional<UaValue> FromVariant(const sdk::UaVariant& value, DataTypeId type);

class VelmNodeManager : public sdk::NodeManagerBase, public sdk::BrowseUaNodeCallback {
 public:
  static constexpr uint32_t kHashTableSize = 10007;

  VelmNodeManager(const std::string& namespace_uri, Vmdb* vmdb, void* endpoint_node);

  sdk::StatusCode afterStartUp() override;
  sdk::StatusCode beforeShutDown() override { return sdk::kGood; }
  sdk::StatusCode readValues(const std::vector<sdk::UaVariable*>& variables,
                             std::vector<sdk::UaDataValue>& values) override;
  sdk::StatusCode writeValues(const std::vector<sdk::UaVariable*>& variables,
                              const std::vector<sdk::UaDataValue>& values,
                              std::vector<sdk::StatusCode>& results) override;
  bool isBrowsable(const sdk::UaNode*, const sdk::UaSession*) override { return true; }
  bool isReferenceBrowsable(const sdk::UaNode*, const sdk::UaReference&, const sdk::UaSession*) override {
    return true;
  }

  AddressSpace& space() { return space_; }

 private:
  bool CreateFolder(const UaFolder& folder);
  bool CreateVariable(const UaFolder& folder, UaVariable& variable);

  Vmdb* vmdb_;
  void* endpoint_node_;
  AddressSpace space_;
};

}  // namespace velmora::vada::ua
