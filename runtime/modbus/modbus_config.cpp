// Sizing and building table 30 from the Modbus section. The size and the
// build walk the same nodes with the same rules, and the build also checks
// every record and data area against the table's end, so nothing is ever
// written past table 30 whatever the section holds.
#include "modbus/modbus_config.h"

#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_framing.h"
#include "modbus/modbus_section.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

// One walk over the section's nodes computes the byte size the table needs, and a second one, in
// ConfigBuilder, fills it. The builder zeroes the table, takes one fixed-size record per node from
// a cursor behind the header, and links records through look-ups by id, so a connection has to
// come before its diagnostics and requests, and a request before its mappings. Data areas are
// placed only after the last record, which keeps the records in evenly spaced runs. A rebuild runs
// the same builder over the same table, within the size its header already states.
constexpr uint64_t kMaxTableSize = 0xFFFFFFF8u;  // the largest multiple of 8 a u32 holds

// Nodes of each kind come together, in this order; a node of an earlier
// kind after a later one would put a record where another kind's walk reads.
enum Rank { kRankConnection = 0, kRankDiagnostics = 1, kRankRequest = 2, kRankMapping = 3 };

// A range test, so the mapping types have to stay contiguous between these two constants.
bool IsMappingNode(uint16_t type) { return type >= kModbusNodeMapping && type <= kModbusNodeMappingScaledRaw; }

// Both the size computation and the build take their room from here, so a new record type needs
// one entry and the two stay in step. 0 means the node gets no record.
uint32_t RecordSize(uint16_t type) {
  switch (type) {
    case kModbusNodeConnection:
      return kModbusConnectionSize;
    case kModbusNodeRequest:
      return kModbusRequestSize;
    case kModbusNodeDiagnostics:
      return kModbusDiagnosticsSize;
    default:
      return IsMappingNode(type) ? kModbusMappingSize : 0;
  }
}

// The first 32 slave-map nodes of the section, in order, as the size
// computation counts them.
class SlaveMapIds {
 public:
  // A repeated id uses up another slot. Once full, further ids are dropped, and their requests are
  // sized without room for marks; the build links no requests to those maps either.
  bool Add(uint16_t id) {
    if (count_ >= kModbusMaxSlaveMaps) return false;
    ids_[count_++] = id;
    return true;
  }
  bool Contains(uint16_t id) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (ids_[i] == id) return true;
    }
    return false;
  }

 private:
  uint16_t ids_[kModbusMaxSlaveMaps] = {};
  uint32_t count_ = 0;
};

// The type is tested first because the flags field belongs to connection nodes.
bool IsSlaveMapNode(const ModbusNode& node) {
  return node.type == kModbusNodeConnection && (node.U16(node_field::kFlags) & kModbusSlaveMap) != 0;
}

// What the build left unused, traced once at its end.
struct Refusals {
  uint32_t out_of_order = 0;
  uint32_t extra_slave_maps = 0;
  uint32_t short_areas = 0;
  uint32_t unsendable = 0;
  uint32_t over_count = 0;
  // Set when Take fails. It ends the walk, while the records built before it stay in use.
  bool out_of_room = false;

  void Trace() const {
    if (out_of_order != 0) {
      TracePrint("MODBUS configuration: %u nodes out of order are not used\n", out_of_order);
    }
    if (extra_slave_maps != 0) {
      TracePrint("MODBUS configuration: %u slave maps beyond the first %u are not served\n", extra_slave_maps,
                 kModbusMaxSlaveMaps);
    }
    if (short_areas != 0) {
      TracePrint("MODBUS configuration: %u slave map areas smaller than their quantity are not served\n", short_areas);
    }
    if (unsendable != 0) {
      TracePrint("MODBUS configuration: %u client requests that do not fit their frame or data are not sent\n",
                 unsendable);
    }
    if (over_count != 0) TracePrint("MODBUS configuration: %u records beyond the countable are not used\n", over_count);
    if (out_of_room) TracePrint("MODBUS configuration does not fit its table: the rest is not used\n");
  }
};

class ConfigBuilder {
 public:
  // The size must be at least kModbusHeaderSize, which TableRoom guarantees. Zeroing the whole
  // table makes every unset link and every refused record read as 0, and also wipes whatever state
  // an earlier build had gathered.
  ConfigBuilder(Vmdb* vmdb, uint8_t* table, uint32_t size) : vmdb_(vmdb), table_(table), size_(size) {
    std::memset(table_, 0, size_);
    header_ = reinterpret_cast<ModbusConfigHeader*>(table_);
    header_->size = size_;
    cursor_ = kModbusHeaderSize;
  }

  void Walk(const uint8_t* section, uint32_t section_size) {
    ModbusNode node;
    for (ModbusNodeWalker walk(section, section_size); !refused_.out_of_room && walk.Next(&node);) {
      const uint32_t room = RecordSize(node.type);
      if (room == 0) continue;  // other types take no room
      // Room is taken before the node is judged, so a refused node still uses its record.
      // ModbusConfigSize adds the same room for it.
      uint8_t* record = Take(room);
      if (record == nullptr) break;
      if (node.type == kModbusNodeConnection) {
        Connection(node, reinterpret_cast<ModbusConnection*>(record));
      } else if (node.type == kModbusNodeDiagnostics) {
        Diagnostics(node, reinterpret_cast<ModbusUnitDiagnostics*>(record));
      } else if (node.type == kModbusNodeRequest) {
        Request(node, reinterpret_cast<ModbusRequest*>(record));
      } else {
        Mapping(node, reinterpret_cast<ModbusMapping*>(record));
      }
    }
    // The cursor now stands just behind the last record, so this is set even when no data area
    // follows.
    header_->data_start = Engine(table_ + cursor_);
    PlaceDataAreas();
    refused_.Trace();
  }

 private:
  struct BuiltRequest {
    ModbusRequest* record;
    // Up to 2 * 65535 = 131070 bytes, more than a u16 holds.
    uint32_t data_bytes;  // data and marks
    bool usable;
  };

  EngineAddr Engine(const void* p) const { return ToEngine(vmdb_, p); }

  uint8_t* Take(uint32_t bytes) {
    // The cursor never passes the size, so this subtraction cannot wrap, whereas adding bytes to
    // the cursor might.
    if (size_ - cursor_ < bytes) {
      refused_.out_of_room = true;
      return nullptr;
    }
    uint8_t* p = table_ + cursor_;
    cursor_ += bytes;
    return p;
  }

  // The rank only rises. After a connection (0) and a request (2), a diagnostics node (1) is
  // refused and the rank stays 2, so more requests are still accepted.
  bool InOrder(Rank rank) {
    if (rank < rank_) {
      ++refused_.out_of_order;
      return false;
    }
    rank_ = rank;
    return true;
  }

  // Adds one to a u16 count; false (and the record unused) at the limit.
  bool Count(uint16_t* count) {
    // The count stops at 65535 instead of wrapping to 0, which would hide all the records before
    // it.
    if (*count == UINT16_MAX) {
      ++refused_.over_count;
      return false;
    }
    ++*count;
    return true;
  }

  // Records keep the place of their node, not copies of its fields; the client reads periods,
  // time-outs and unit ids from the node on each step. The section therefore has to stay where it
  // is while the table is in use.
  CodeAddr NodeAddress(const ModbusNode& node) const { return CodeOffset(vmdb_, node.bytes); }

  void Connection(const ModbusNode& node, ModbusConnection* record) {
    const bool slave_map = IsSlaveMapNode(node);
    // Counted before the order check, as the size computation counts them.
    if (slave_map && ++slave_map_nodes_ > kModbusMaxSlaveMaps) {
      ++refused_.extra_slave_maps;
      return;
    }
    // The order is checked first, so a refused node does not raise the count.
    if (!InOrder(kRankConnection) || !Count(&header_->connection_count)) return;
    record->node = NodeAddress(node);
    record->id = node.U16(node_field::kConnectionId);
    record->flags = node.U16(node_field::kFlags);
    record->serial = (record->flags & kModbusSerialLine) != 0 ? 1 : 0;
    // The zeroed table would leave 0 here, which can be a real socket number.
    record->socket = kNoSocket;
    const EngineAddr self = Engine(record);
    if (header_->first_connection == 0) header_->first_connection = self;
    if (slave_map && header_->default_map == 0) header_->default_map = self;
    // With two connections of id 5 both are built and counted, but diagnostics and requests naming
    // 5 go to the first.
    connections_.try_emplace(record->id, record);
  }

  void Diagnostics(const ModbusNode& node, ModbusUnitDiagnostics* record) {
    if (!InOrder(kRankDiagnostics) || !Count(&header_->diagnostics_count)) return;
    record->unit = node.U16(node_field::kDiagnosticsUnit);
    const EngineAddr self = Engine(record);
    if (header_->first_diagnostics == 0) header_->first_diagnostics = self;
    const auto found = connections_.find(node.U16(node_field::kDiagnosticsConnection));
    if (found == connections_.end()) return;  // counted, linked to no connection
    ModbusConnection* connection = found->second;
    if (connection->diagnostics_count == UINT16_MAX) return;
    ++connection->diagnostics_count;
    // The client reaches these as this address plus an index below diagnostics_count, so a
    // connection's diagnostics nodes are expected side by side in the section.
    if (connection->first_diagnostics == 0) connection->first_diagnostics = self;
    // The connection is part of the key because unit 1 on two connections means two devices with
    // separate counts.
    unit_diagnostics_.try_emplace(std::make_pair(connection, record->unit), self);
  }

  void Request(const ModbusNode& node, ModbusRequest* record) {
    if (!InOrder(kRankRequest)) return;
    const auto found = connections_.find(node.U16(node_field::kRequestConnection));
    if (found == connections_.end()) return;  // stays zero
    ModbusConnection* connection = found->second;
    if (connection->request_count == UINT16_MAX || !Count(&header_->request_count)) return;
    ++connection->request_count;
    const EngineAddr self = Engine(record);
    if (header_->first_request == 0) header_->first_request = self;
    if (connection->first_request == 0) connection->first_request = self;

    record->node = NodeAddress(node);
    const auto unit = unit_diagnostics_.find(std::make_pair(connection, node.U16(node_field::kUnitId)));
    record->diagnostics = unit != unit_diagnostics_.end() ? unit->second : 0;
    const bool slave = (connection->flags & kModbusSlaveMap) != 0;
    record->slave_area = slave ? 1 : 0;
    // The client clears this when an exchange finishes or the connection fails.
    record->no_data = slave ? 0 : 1;
    const uint16_t trigger = node.U16(node_field::kTrigger);
    // Periodic (1) and on-change (3) requests start out pending, so they go out once without
    // waiting for a trigger.
    record->pending = trigger == 1 || trigger == 3 ? 1 : 0;
    // Registered even if the checks below reject its data, so mappings to it still link. Request
    // ids are looked up across all connections, not per connection.
    requests_.try_emplace(node.U16(node_field::kRequestId), self);

    const uint16_t function = node.U16(node_field::kFunction);
    const uint32_t data_size = node.U16(node_field::kDataSize);
    BuiltRequest built{record, data_size, true};
    // Marks take one byte per data byte: an area of 200 bytes takes 400.
    if (slave && ModbusAreaHasMarks(function)) built.data_bytes += data_size;
    // An area must hold its whole quantity, or a master could reach past it.
    if (slave && ModbusAreaBytes(function, node.U16(node_field::kQuantity)) > data_size) {
      // The record stays counted and linked, but its data address remains 0. For 100 holding
      // registers 200 bytes are needed, so a data size of 199 ends here.
      built.usable = false;
      ++refused_.short_areas;
    }
    // A client request whose frame would not fit, would read past its data
    // or could not store its reply is never sent.
    if (!slave && !ModbusRequestFits(function, node.U16(node_field::kQuantity), data_size)) {
      // With its data address left at 0, ChooseNext in the client passes over the request.
      built.usable = false;
      ++refused_.unsendable;
    }
    built_requests_.push_back(built);
  }

  void Mapping(const ModbusNode& node, ModbusMapping* record) {
    if (!InOrder(kRankMapping)) return;
    const auto found = requests_.find(node.U16(node_field::kMappingRequest));
    // The request is looked up before counting, so a mapping to an unknown request leaves a zero
    // record and no count.
    if (found == requests_.end() || !Count(&header_->mapping_count)) return;
    record->node = NodeAddress(node);
    record->request = found->second;
    if (header_->first_mapping == 0) header_->first_mapping = Engine(record);
  }

  void PlaceDataAreas() {
    for (const BuiltRequest& built : built_requests_) {
      if (!built.usable) continue;
      // Areas are packed without alignment, so one of 3 bytes shifts the next by 3. A data size of
      // 0 still yields a non-zero address, shared with the area that follows.
      uint8_t* data = Take(built.data_bytes);
      if (data == nullptr) break;
      built.record->data = Engine(data);
    }
  }

  Vmdb* vmdb_;
  uint8_t* table_;
  uint32_t size_;
  // Bytes handed out so far, from kModbusHeaderSize up to size_.
  uint32_t cursor_;
  ModbusConfigHeader* header_;
  Rank rank_ = kRankConnection;
  // Goes on counting past the limit, so every later slave map is refused as well.
  uint32_t slave_map_nodes_ = 0;
  Refusals refused_;
  // Look-ups by id take the first match in record order.
  std::unordered_map<uint16_t, ModbusConnection*> connections_;
  std::unordered_map<uint16_t, EngineAddr> requests_;
  std::map<std::pair<const ModbusConnection*, uint16_t>, EngineAddr> unit_diagnostics_;
  // In section order, held until the walk ends because areas may only start behind the last
  // record.
  std::vector<BuiltRequest> built_requests_;
};

// The room table 30 really has: the byte size its sizing asked for, and when
// asked, the header's size when that is believable; never more than the
// directory gives the table.
uint32_t TableRoom(Vmdb* vmdb, bool use_header) {
  const uint8_t* table = VmdbTableData(vmdb, kTableModbus);
  const uint64_t span = VmdbTableBytes(vmdb, kTableModbus);
  const uint32_t asked = vmdb->tables[kTableModbus].byte_size;
  // An asked size of 0 means none was given. With a span of 1024, asking for 1000 gives 1000 and
  // asking for 2000 gives 1024.
  const uint32_t room = static_cast<uint32_t>(asked != 0 && asked < span ? asked : span);
  if (table == nullptr || room < kModbusHeaderSize) return 0;
  // A first build stops here, since the table holds no header of its own yet.
  if (!use_header) return room;
  const uint32_t stored = LoadU32(table);
  // A stored size below the header or above the room is ignored in favour of the room.
  return stored >= kModbusHeaderSize && stored <= room ? stored : room;
}

}  // namespace

ModbusConfigHeader* GetModbusConfig(Vmdb* vmdb) {
  if (vmdb == nullptr) return nullptr;
  return VmdbTableAs<ModbusConfigHeader>(vmdb, kTableModbus);
}

// Coils and inputs are packed eight to a byte, rounded up: 16 need 2 bytes, 17 need 3. Registers
// take two bytes each. Any other function yields 0, so the short-area check in the builder lets it
// pass.
uint32_t ModbusAreaBytes(uint16_t function, uint32_t quantity) {
  switch (function) {
    case 1:
    case 2:
      return (quantity + 7) / 8;
    case 3:
    case 4:
      return 2 * quantity;
    default:
      return 0;
  }
}

// An upper bound for the build: nodes the builder refuses, and the data of requests it will not
// serve, are counted too.
uint32_t ModbusConfigSize(const uint8_t* section, uint32_t section_size) {
  if (section == nullptr) return kModbusHeaderSize;
  uint64_t size = kModbusHeaderSize;
  SlaveMapIds slave_maps;
  ModbusNode node;
  for (ModbusNodeWalker walk(section, section_size); walk.Next(&node);) {
    size += RecordSize(node.type);
    if (IsSlaveMapNode(node)) {
      slave_maps.Add(node.U16(node_field::kConnectionId));
    } else if (node.type == kModbusNodeRequest) {
      const uint32_t data = node.U16(node_field::kDataSize);
      size += data;
      if (slave_maps.Contains(node.U16(node_field::kRequestConnection)) &&
          ModbusAreaHasMarks(node.U16(node_field::kFunction))) {
        size += data;
      }
    }
    // Stops at the cap, which also keeps the rounding below from passing it, as the cap is itself
    // a multiple of 8.
    if (size > kMaxTableSize) return static_cast<uint32_t>(kMaxTableSize);
  }
  // Rounds up to a multiple of 8: 49 becomes 56, 56 stays.
  size = (size + 7) & ~uint64_t{7};
  const uint64_t declared = ModbusDeclaredSize(section, section_size);
  // A declared size can only enlarge the table, never shrink it below what the nodes need.
  if (declared > size) size = declared;
  return static_cast<uint32_t>(size > kMaxTableSize ? kMaxTableSize : size);
}

// Returns 0 also when there is no table to fill, which is then left untouched.
int BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  const uint32_t room = vmdb != nullptr ? TableRoom(vmdb, false) : 0;
  if (room == 0) return 0;
  ConfigBuilder(vmdb, VmdbTableData(vmdb, kTableModbus), room).Walk(section, section_size);
  return 0;
}

// Measures the room as RebuildModbusConfig does, so false means the new section fits a rebuild. A
// missing table counts as too large.
bool ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  const uint32_t room = vmdb != nullptr ? TableRoom(vmdb, true) : 0;
  return room == 0 || room < ModbusConfigSize(section, section_size);
}

// Does not compare sizes itself: ask ModbusConfigTooLarge first, or a larger section is cut off
// where the room ends. Sockets in the old records are overwritten, not closed, and the links to
// variables have to be resolved again afterwards. Returns 1, with nothing changed, when there is
// no usable table.
int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size) {
  const uint32_t room = vmdb != nullptr ? TableRoom(vmdb, true) : 0;
  if (room == 0) return 1;
  ConfigBuilder(vmdb, VmdbTableData(vmdb, kTableModbus), room).Walk(section, section_size);
  return 0;
}

}  // namespace velmora
