/*
 * Presents the address space to OPC UA clients as nodes of the server layer. At start-up
 * afterStartUp builds the address space, makes nodes for its folders and for the variables that
 * have an id, and drops the variables that got no node. A variable node carries user data pointing
 * back to its UaVariable; readValues and writeValues follow that pointer to the cache or the write
 * queue, converting between the layer's variants and UaValue on the way.
 */
#include "node_manager.h"

#include "ua_status.h"
#include "user_list.h"

// The session class that knows its user.
#include "ua_server.h"

namespace velmora::vada::ua {

// UserAccessLevel weighs the node's flags and access level against the session's user. Without the
// driver's user data, or for a session that is null, of another class or without a user, the base
// class decides.
uint8_t VelmDataVariableType::userAccessLevel(const sdk::UaSession* session) const {
  const auto* node = dynamic_cast<const VelmNode*>(getUserData());
  const auto* own = dynamic_cast<const VelmUaSession*>(session);
  const UserEntry* user = own != nullptr ? own->user() : nullptr;
  if (node == nullptr || user == nullptr) return sdk::BaseDataVariableType::userAccessLevel(session);
  return UserAccessLevel(node->readable != 0, node->writable != 0, user, accessLevel());
}

sdk::UaVariant ToVariant(const UaValue& value) {
  sdk::UaVariant out;
  // The branch follows the type the value holds, so a cached int8_t leaves as SByte, not as a
  // wider integer. An empty value matches no branch and returns the variant as constructed.
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) out.setBool(v);
        else if constexpr (std::is_same_v<V, int8_t>) out.setSByte(v);
        else if constexpr (std::is_same_v<V, uint8_t>) out.setByte(v);
        else if constexpr (std::is_same_v<V, int16_t>) out.setInt16(v);
        else if constexpr (std::is_same_v<V, uint16_t>) out.setUInt16(v);
        else if constexpr (std::is_same_v<V, int32_t>) out.setInt32(v);
        else if constexpr (std::is_same_v<V, uint32_t>) out.setUInt32(v);
        else if constexpr (std::is_same_v<V, int64_t>) out.setInt64(v);
        else if constexpr (std::is_same_v<V, uint64_t>) out.setUInt64(v);
        else if constexpr (std::is_same_v<V, float>) out.setFloat(v);
        else if constexpr (std::is_same_v<V, double>) out.setDouble(v);
        else if constexpr (std::is_same_v<V, std::string>) out.setString(v);
      },
      value);
  return out;
}

// Goes by the variable's type, not the client's; a failed conversion falls through to nullopt.
// Integers of up to 32 bits are handed on as int32_t or uint32_t, which ApplyWrite passes to the
// 32-bit setters. Text is not converted: only a String is taken. DateTime has no case, so
// writeValues has to let its nullopt pass.
std::optional<UaValue> FromVariant(const sdk::UaVariant& value, DataTypeId type) {
  if (value.isArray()) return std::nullopt;
  bool b = false;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  switch (type) {
    case kBoolean:
      if (value.toBool(&b) == sdk::kGood) return UaValue{b};
      break;
    case kSByte:
    case kInt16:
    case kInt32:
      if (value.toInt32(&i32) == sdk::kGood) return UaValue{i32};
      break;
    case kByte:
    case kUInt16:
    case kUInt32:
      if (value.toUInt32(&u32) == sdk::kGood) return UaValue{u32};
      break;
    case kInt64:
      if (value.toInt64(&i64) == sdk::kGood) return UaValue{i64};
      break;
    case kUInt64:
      if (value.toUInt64(&u64) == sdk::kGood) return UaValue{u64};
      break;
    case kFloat:
      if (value.toFloat(&f) == sdk::kGood) return UaValue{f};
      break;
    case kDouble:
      if (value.toDouble(&d) == sdk::kGood) return UaValue{d};
      break;
    case kString:
      if (value.type() == sdk::BuiltInType::String) return UaValue{value.toString()};
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Only stores the pointers; the tree is walked in afterStartUp, so both must still be valid then.
VelmNodeManager::VelmNodeManager(const std::string& namespace_uri, Vmdb* vmdb, void* endpoint_node)
    : sdk::NodeManagerBase(namespace_uri, true, kHashTableSize), vmdb_(vmdb), endpoint_node_(endpoint_node) {}

bool VelmNodeManager::CreateFolder(const UaFolder& folder) {
  auto node = std::make_unique<sdk::FolderType>(sdk::UaNodeId(folder.node_id, getNameSpaceIndex()), folder.name,
                                                getNameSpaceIndex());
  node->setUserData(new VelmFolderNode);
  // The unique pointer owns the node until the server layer accepts it; on refusal the node is
  // deleted here, and afterStartUp then refuses the folder's variables too.
  if (addNodeAndReference(sdk::UaNodeId(sdk::id::kObjectsFolder), node.get(), sdk::UaNodeId(sdk::id::kOrganizes)) !=
      sdk::kGood) {
    return false;
  }
  node.release();  // the address space took it
  return true;
}

bool VelmNodeManager::CreateVariable(const UaFolder& folder, UaVariable& variable) {
  auto node = std::make_unique<VelmDataVariableType>(sdk::UaNodeId(variable.node_id, getNameSpaceIndex()),
                                                     variable.name, getNameSpaceIndex(), sdk::UaVariant(),
                                                     variable.access_level);
  node->setDataType(sdk::UaNodeId(variable.data_type));
  // Minus one is OPC UA's value rank for a scalar, which is why FromVariant turns arrays away.
  node->setValueRank(-1);
  node->setWriteMask(0);
  node->setValueHandling(sdk::ValueHandling::kNodeManagerIo);
  // Points at the variable itself and not at its index, so the node still finds the right slot
  // after Remove has renumbered the list.
  auto* data = new VelmVariableNode(&variable);
  data->readable = variable.readable ? 1 : 0;
  data->writable = variable.writable ? 1 : 0;
  node->setUserData(data);
  if (addNodeAndReference(sdk::UaNodeId(folder.node_id, getNameSpaceIndex()), node.get(),
                          sdk::UaNodeId(sdk::id::kHasComponent)) != sdk::kGood) {
    return false;  // the node and its user data go with the unique pointer
  }
  node.release();
  return true;
}

sdk::StatusCode VelmNodeManager::afterStartUp() {
  setBrowseCallback(this);
  space_.Build(vmdb_, endpoint_node_);
  // Collected first and removed after the loop, because Remove erases from the very list the loop
  // walks.
  std::vector<const UaVariable*> refused;
  std::vector<bool> folder_made(space_.folders().size(), false);
  for (size_t i = 0; i < space_.folders().size(); ++i) folder_made[i] = CreateFolder(*space_.folders()[i]);
  for (const auto& variable : space_.variables()) {
    if (variable->node_id == 0) continue;  // a system channel has no node
    if (!folder_made[variable->folder] || !CreateVariable(*space_.folders()[variable->folder], *variable)) {
      refused.push_back(variable.get());
    }
  }
  for (const UaVariable* variable : refused) space_.Remove(variable);
  return sdk::kGood;
}

sdk::StatusCode VelmNodeManager::readValues(const std::vector<sdk::UaVariable*>& variables,
                                            std::vector<sdk::UaDataValue>& values) {
  // One time for the whole batch: the moment of the read, not of the exchange that filled the
  // cache.
  const sdk::UaDateTime now = sdk::UaDateTime::now();
  values.assign(variables.size(), sdk::UaDataValue());
  for (size_t i = 0; i < variables.size(); ++i) {
    const auto* data = variables[i] != nullptr ? dynamic_cast<const VelmVariableNode*>(variables[i]->getUserData())
                                               : nullptr;
    const UaValue cached = data != nullptr ? space_.Read(*data->variable) : UaValue{};
    // Empty before the first exchange, for a TIME channel, and for a node without this driver's
    // user data: that entry answers Bad while the rest of the batch goes on.
    if (std::holds_alternative<std::monostate>(cached)) {
      values[i] = sdk::UaDataValue::Bad(sdk::kBadInternalError);
    } else {
      values[i] = sdk::UaDataValue(ToVariant(cached), sdk::kGood);
    }
    values[i].sourceTimestamp = now;
    values[i].serverTimestamp = now;
  }
  return sdk::kGood;
}

sdk::StatusCode VelmNodeManager::writeValues(const std::vector<sdk::UaVariable*>& variables,
                                             const std::vector<sdk::UaDataValue>& values,
                                             std::vector<sdk::StatusCode>& results) {
  // Preset so that an entry skipped below, for a missing value or foreign user data, still answers
  // with an error.
  results.assign(variables.size(), sdk::kBadInternalError);
  for (size_t i = 0; i < variables.size() && i < values.size(); ++i) {
    const auto* data = variables[i] != nullptr ? dynamic_cast<const VelmVariableNode*>(variables[i]->getUserData())
                                               : nullptr;
    if (data == nullptr) continue;
    std::optional<UaValue> value = FromVariant(values[i].value, data->variable->data_type);
    // A DateTime (TIME) variable has no value to take: the address space refuses it.
    if (!value.has_value() && data->variable->data_type != kDateTime) {
      results[i] = sdk::kBadTypeMismatch;
      continue;
    }
    // Good means queued for the next exchange. The empty value arises only for DateTime, and Write
    // refuses that type before looking at the value.
    results[i] = space_.Write(*data->variable, value.value_or(UaValue{}));
  }
  return sdk::kGood;
}

}  // namespace velmora::vada::ua
