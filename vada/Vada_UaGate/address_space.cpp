/*
 * Turns the endpoint's part of the configuration tree into folders and variables, then carries
 * values between the application and OPC UA clients. Build gives each variable an index that
 * addresses its slot in both the write queue and the value cache. Read and Write touch only those
 * two; Exchange moves the queued writes into the engine and then renews the cache from it. Build
 * has to come first, and a Remove after it renumbers the variables and empties queue and cache.
 */
#include "address_space.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "ua_params.h"
#include "ua_status.h"

namespace velmora::vada::ua {
namespace {

uint8_t AccessLevelOf(int32_t access) {
  switch (access) {
    case VariableParams::kWriteOnly:
      return 2;
    case VariableParams::kReadWrite:
      return 3;
    default:
      return 1;
  }
}

}  // namespace

const uint8_t* NodePayload(Vmdb* vmdb, const void* area, size_t& size) {
  size = 0;
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  const uint8_t* payload = IoNodePayload(vmdb, area);
  if (record == nullptr || payload == nullptr) return nullptr;
  const uint32_t header = record->level == kIoLevelRoot || record->level == kIoLevelChannel ? kIoPayloadRootChannel
                                                                                          : kIoPayloadGroup;
  // The record's size includes the header, whose length depends on the level. A record no larger
  // than its header gives size 0 and null, where a plain unsigned subtraction would wrap to a huge
  // size.
  size = record->size > header ? record->size - header : 0;
  return size > 0 ? payload : nullptr;
}

// A type without an entry gives kNoDataType, and AddChannel then makes no variable. TIME is
// mapped, so its node exists, yet ReadChannel has no value for it and Write refuses one.
DataTypeId DataTypeOf(uint16_t type_code) {
  switch (type_code) {
    case kTypeBool: return kBoolean;
    case kTypeDint: return kInt32;
    case kTypeReal: return kFloat;
    case kTypeTime: return kDateTime;
    case kTypeString: return kString;
    case kTypeSint: return kSByte;
    case kTypeInt: return kInt16;
    case kTypeLint: return kInt64;
    case kTypeLreal: return kDouble;
    case kTypeUsint: return kByte;
    case kTypeUint: return kUInt16;
    case kTypeUdint: return kUInt32;
    case kTypeUlint: return kUInt64;
    default: return kNoDataType;
  }
}

// Folders and published variables draw their ids from one counter: a first folder with two
// published channels takes 10000 to 10002, and the next folder gets 10003. A folder without a
// payload is skipped together with its channels and takes no id.
void AddressSpace::Build(Vmdb* vmdb, void* endpoint_node) {
  for (void* folder = IoNodeFirstChild(vmdb, endpoint_node); folder != nullptr;
       folder = IoNodeNextSibling(vmdb, folder)) {
    size_t size = 0;
    const uint8_t* payload = NodePayload(vmdb, folder, size);
    if (payload == nullptr) continue;
    folders_.push_back(std::make_unique<UaFolder>(UaFolder{ReadFolderName(payload, size), next_id_++}));
    static_cast<UaFolderNodeData*>(folder)->folder = folders_.back().get();
    for (void* channel = IoNodeFirstChild(vmdb, folder); channel != nullptr;
         channel = IoNodeNextSibling(vmdb, channel)) {
      AddChannel(vmdb, channel, folders_.size() - 1);
    }
  }
  // Sized once the walk has settled the count; until then no index is in range, so Read answers
  // empty and Write finds no slot.
  pending_.assign(variables_.size(), std::nullopt);
  cache_.assign(variables_.size(), UaValue{});
}

void AddressSpace::AddChannel(Vmdb* vmdb, void* area, size_t folder) {
  auto* data = static_cast<UaChannelNodeData*>(area);
  const IoConfigRecord* record = IoNodeRecord(vmdb, area);
  data->record = record;
  size_t size = 0;
  const uint8_t* payload = NodePayload(vmdb, area, size);
  if (payload == nullptr || record->level != kIoLevelChannel) return;
  VariableParams params;
  ReadVariableParams(payload, size, params);
  data->readable = params.access == VariableParams::kReadOnly || params.access == VariableParams::kReadWrite;
  data->writable = params.access == VariableParams::kWriteOnly || params.access == VariableParams::kReadWrite;
  data->published = params.access != VariableParams::kSystem;
  data->system_kind = params.system_kind;
  const DataTypeId type = DataTypeOf(record->type_code);
  // Leaves before an id is drawn, so a dropped channel makes no gap in the numbering; its node
  // data above stays filled.
  if (type == kNoDataType || params.name.empty()) return;

  auto variable = std::make_unique<UaVariable>();
  variable->name = params.name;
  variable->channel = area;
  variable->type_code = record->type_code;
  variable->data_type = type;
  variable->system_kind = params.system_kind;
  variable->folder = folder;
  variable->index = variables_.size();
  // A system channel gets no id and no access level, but still becomes a variable so that Exchange
  // can write the server's state into it.
  if (data->published) {
    variable->node_id = next_id_++;
    variable->access_level = AccessLevelOf(params.access);
    variable->readable = (variable->access_level & kCurrentRead) != 0;
    variable->writable = (variable->access_level & kCurrentWrite) != 0;
  } else {
    variable->node_id = 0;
    variable->access_level = 0;
    variable->readable = data->readable != 0;
    variable->writable = data->writable != 0;
  }
  variables_.push_back(std::move(variable));
}

// Slots are addressed by index, so the rest is renumbered: dropping 1 out of 0, 1, 2 turns 2 into
// 1. Queue and cache start afresh, since their old entries would now belong to other variables.
// The pointer passed in dangles afterwards. Neither lock is taken, so no Read, Write or Exchange
// may run at the same time.
void AddressSpace::Remove(const UaVariable* variable) {
  std::erase_if(variables_, [variable](const std::unique_ptr<UaVariable>& v) { return v.get() == variable; });
  for (size_t i = 0; i < variables_.size(); ++i) variables_[i]->index = i;
  pending_.assign(variables_.size(), std::nullopt);
  pending_order_.clear();
  cache_.assign(variables_.size(), UaValue{});
}

UaValue AddressSpace::Read(const UaVariable& variable) const {
  std::lock_guard<std::mutex> guard(cache_mutex_);
  return variable.index < cache_.size() ? cache_[variable.index] : UaValue{};
}

uint32_t AddressSpace::Write(const UaVariable& variable, UaValue value) {
  // A TIME channel has no rule that turns a client's value into a duration:
  // refused rather than answered Good and dropped.
  if (variable.type_code == kTypeTime) return kBadNotWritable;
  if (auto* text = std::get_if<std::string>(&value); text != nullptr && text->size() > kMaxStringBytes) {
    text->resize(kMaxStringBytes);
  }
  std::lock_guard<std::mutex> guard(pending_mutex_);
  if (variable.index >= pending_.size()) return kBadInternalError;
  std::optional<UaValue>& slot = pending_[variable.index];
  // Only a variable's first write since the last exchange enters the order, later ones just
  // replace the value: A=1, B=2, A=3 is applied as A=3, then B=2.
  if (!slot.has_value()) pending_order_.push_back(variable.index);
  slot = std::move(value);
  return kGood;
}

void AddressSpace::ApplyWrite(Vmdb* vmdb, const UaVariable& variable, const UaValue& value) const {
  const auto* data = static_cast<const UaChannelNodeData*>(variable.channel);
  if (data->record == nullptr || data->record->level != kIoLevelChannel) return;
  void* area = variable.channel;
  switch (variable.type_code) {
    case kTypeBool:
      IoChannelSetBool(vmdb, area, NumberOf<bool>(value) ? 1 : 0);
      break;
    case kTypeDint:
    case kTypeSint:
    case kTypeInt:
      IoChannelSetDint(vmdb, area, NumberOf<int32_t>(value));
      break;
    case kTypeReal:
      IoChannelSetReal(vmdb, area, NumberOf<float>(value));
      break;
    case kTypeString:
      if (const auto* text = std::get_if<std::string>(&value)) {
        IoChannelSetString(vmdb, area, text->c_str(), static_cast<uint32_t>(text->size()));
      }
      break;
    case kTypeLint:
    case kTypeUlint:
      IoChannelSetLint(vmdb, area, NumberOf<int64_t>(value));
      break;
    case kTypeLreal:
      IoChannelSetLreal(vmdb, area, NumberOf<double>(value));
      break;
    case kTypeUsint:
    case kTypeUint:
    case kTypeUdint:
      IoChannelSetUdint(vmdb, area, NumberOf<uint32_t>(value));
      break;
    default:
      break;
  }
}

// The casts choose the alternative that the cached value holds, and ToVariant sends exactly that
// type: without int8_t an SINT would go out as Int32 although its node says SByte. For the
// unsigned types they also undo the signed getter, so a -1 read for a UDINT becomes 4294967295.
UaValue AddressSpace::ReadChannel(Vmdb* vmdb, const UaVariable& variable) const {
  const void* area = variable.channel;
  switch (variable.type_code) {
    case kTypeBool: return IoChannelGetBool(vmdb, area) != 0;
    case kTypeDint: return IoChannelGetDint(vmdb, area);
    case kTypeReal: return IoChannelGetReal(vmdb, area);
    case kTypeString: {
      const char* text = IoChannelGetString(vmdb, area);
      return std::string(text != nullptr ? text : "");
    }
    case kTypeSint: return static_cast<int8_t>(IoChannelGetDint(vmdb, area));
    case kTypeInt: return static_cast<int16_t>(IoChannelGetDint(vmdb, area));
    case kTypeLint: return IoChannelGetLint(vmdb, area);
    case kTypeLreal: return IoChannelGetLreal(vmdb, area);
    case kTypeUsint: return static_cast<uint8_t>(IoChannelGetDint(vmdb, area));
    case kTypeUint: return static_cast<uint16_t>(IoChannelGetDint(vmdb, area));
    case kTypeUdint: return static_cast<uint32_t>(IoChannelGetDint(vmdb, area));
    case kTypeUlint: return static_cast<uint64_t>(IoChannelGetLint(vmdb, area));
    default: return UaValue{};  // TIME: no rule turns a duration into a DateTime
  }
}

void AddressSpace::Exchange(Vmdb* vmdb, uint32_t running, const SystemValueSource& system) {
  // 1. The queued writes, taken out whole so that clients queue the next
  // ones while these reach the application.
  std::vector<std::optional<UaValue>> writes(variables_.size());
  std::vector<size_t> order;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    // The swap leaves one empty slot per variable behind, as writes was made that size; with a
    // shorter vector Write would answer kBadInternalError.
    writes.swap(pending_);
    order.swap(pending_order_);
  }
  // Applied before the values are read back, so the cache filled below already reflects these
  // writes.
  for (size_t index : order) {
    if (index < writes.size() && writes[index].has_value()) ApplyWrite(vmdb, *variables_[index], *writes[index]);
  }

  // 2. The new values, read from the application and the server before the
  // cache lock is taken: readers wait only for the moves.
  std::vector<UaValue> fresh(variables_.size());
  std::vector<size_t> kept;  // entries whose cached value stays
  for (size_t i = 0; i < variables_.size(); ++i) {
    const UaVariable& variable = *variables_[i];
    const auto* data = static_cast<const UaChannelNodeData*>(variable.channel);
    // Kind 1 takes the running argument, kinds 2 to 4 ask the callback if one is set. Any other
    // kind, or a callback without an answer, leaves no value, and the entry keeps what the cache
    // has.
    if (data->record == nullptr || data->record->level != kIoLevelChannel || variable.system_kind != 0) {
      std::optional<uint32_t> value;
      if (variable.system_kind == kServerRunning) {
        value = running;
      } else if (variable.system_kind >= kSessions && variable.system_kind <= kMonitoredItems && system) {
        value = system(variable.system_kind);
      }
      if (data->record == nullptr || data->record->level != kIoLevelChannel || !value.has_value()) {
        kept.push_back(i);
        continue;
      }
      IoChannelSetUdint(vmdb, variable.channel, *value);
      fresh[i] = *value;
    } else {
      fresh[i] = ReadChannel(vmdb, variable);
    }
  }
  const auto asked = std::chrono::steady_clock::now();
  // Declared after fresh, so the lock is released before fresh is destroyed and frees the old
  // values: readers do not wait for that.
  std::lock_guard<std::mutex> guard(cache_mutex_);
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked);
  longest_cache_wait_ns_ = std::max<uint64_t>(longest_cache_wait_ns_, static_cast<uint64_t>(waited.count()));
  // Has to precede the swap: the fresh entry of a kept variable is still empty and would wipe its
  // last value.
  for (size_t i : kept) fresh[i] = std::move(cache_[i]);
  cache_.swap(fresh);
}

}  // namespace velmora::vada::ua
