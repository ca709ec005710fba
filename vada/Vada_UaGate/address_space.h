#pragma once
// The address space of the server as the driver's tree describes it, and the
// value exchange between the application and OPC UA clients.
//
// Clients never touch engine memory. Their reads are served from a value
// cache, their writes are queued; the cycle thread applies the queued writes
// to the application's variables and refreshes the cache from them.
//
// Locks: `pending_mutex_` guards the queued writes, `cache_mutex_` the cached
// values. No code holds both, and neither is held while the server layer or
// the engine is called, so there is no order to keep.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/io_config.h"
#include "ua_value.h"

namespace velmora::vada::ua {

// The private area of a channel (level 4), filled while the tree is walked.
struct UaChannelNodeData {
  const IoConfigRecord* record;
  uint8_t readable;
  uint8_t writable;
  uint8_t published;  // the channel has an OPC UA node
  int32_t system_kind;
};
// The private area of a folder (level 3): the folder made for it.
struct UaFolderNodeData {
  const void* folder;
};

constexpr uint32_t kFirstNodeId = 10000;

// A node's payload and the bytes its record holds of it; null for a node
// without record or with an empty payload.
const uint8_t* NodePayload(Vmdb* vmdb, const void* area, size_t& size);

// System-info kinds of a channel.
enum SystemKind : int32_t { kApplicationValue = 0, kServerRunning = 1, kSessions = 2, kSubscriptions = 3,
                            kMonitoredItems = 4 };

struct UaFolder {
  std::string name;
  uint32_t node_id;
};

struct UaVariable {
  std::string name;
  void* channel;  // the private area, a UaChannelNodeData
  uint16_t type_code;
  DataTypeId data_type;
  uint8_t access_level;  // the node's own access level
  bool readable;
  bool writable;
  int32_t system_kind;
  uint32_t node_id;      // 0 for a system channel, which has no node
  size_t folder;         // index into the folders
  size_t index;          // position in the variable list
};

// The state of the server that system channels show; nullopt when unknown.
using SystemValueSource = std::function<std::optional<uint32_t>(int32_t kind)>;

class AddressSpace {
 public:
  // Walks the children of the endpoint node: one folder per level-3 node with
  // a payload, one variable per level-4 channel with a name and a published
  // type; ids from 10000 in tree order.
  void Build(Vmdb* vmdb, void* endpoint_node);

  const std::vector<std::unique_ptr<UaFolder>>& folders() const { return folders_; }
  const std::vector<std::unique_ptr<UaVariable>>& variables() const { return variables_; }
  // Drops a variable whose node the server refused.
  void Remove(const UaVariable* variable);

  // A client's read: the cached value, or empty before the first exchange.
  UaValue Read(const UaVariable& variable) const;
  // A client's write, applied at the next exchange; a later write to the same
  // variable replaces an earlier one. Answers the status for the client.
  uint32_t Write(const UaVariable& variable, UaValue value);

  // On the cycle thread: queued writes into the application, then the cache
  // from the application; system channels from `running` and `system`.
  void Exchange(Vmdb* vmdb, uint32_t running, const SystemValueSource& system);

  // For the benchmark: the longest the exchange waited for the cache lock, in ns.
  uint64_t longest_cache_wait_ns() const { return longest_cache_wait_ns_; }

  // A STRING written by a client is cut to this many bytes (the engine's
  // count is 8 bits).
  static constexpr size_t kMaxStringBytes = 255;

 private:
  void AddChannel(Vmdb* vmdb, void* area, size_t folder);
  void ApplyWrite(Vmdb* vmdb, const UaVariable& variable, const UaValue& value) const;
  UaValue ReadChannel(Vmdb* vmdb, const UaVariable& variable) const;

  std::vector<std::unique_ptr<UaFolder>> folders_;
  std::vector<std::unique_ptr<UaVariable>> variables_;
  uint32_t next_id_ = kFirstNodeId;

  mutable std::mutex pending_mutex_;
  // One slot per variable: merged writes can never outgrow the variable list.
  std::vector<std::optional<UaValue>> pending_;
  std::vector<size_t> pending_order_;

  mutable std::mutex cache_mutex_;
  std::vector<UaValue> cache_;
  uint64_t longest_cache_wait_ns_ = 0;
};

}  // namespace velmora::vada::ua
