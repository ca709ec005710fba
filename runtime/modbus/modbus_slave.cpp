/*
 * Answers Modbus requests from the data areas of the slave maps. ServeModbusRequest finds the map,
 * steps over an MBAP header, checks the unit id and passes the rest to ProcessModbusSlaveRequest,
 * which branches on the function code. Data requests find their area first and then read it, or
 * write it and set its written marks. The reply builders count on unit id and function already
 * standing in reply bytes 0 and 1, and they return the reply's length; a length of 0 means that
 * nothing is to be sent.
 */
#include "modbus/modbus_slave.h"

#include <cstring>
#include <string_view>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_identity.h"
#include "modbus/modbus_section.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

// Both limits keep a read's byte count within its single byte: 2000 bits and 125 registers each
// make 250 bytes.
constexpr uint32_t kMaxReadBits = 2000;
constexpr uint32_t kMaxReadRegisters = 125;
constexpr uint32_t kMbapSize = 6;
constexpr uint8_t kMeiDeviceIdentification = 14;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Works on the function already copied into reply byte 1, so 3 becomes 0x83. The length of 3 drops
// whatever a builder had written behind the code.
uint32_t Exception(uint8_t* reply, uint8_t code) {
  reply[1] = static_cast<uint8_t>(reply[1] | 0x80);
  reply[2] = code;
  return 3;
}

// An area found for an access: its data and, for coils and holding
// registers, the written marks behind it, both the area's whole size.
struct Area {
  uint8_t* data = nullptr;
  uint8_t* marks = nullptr;
  uint32_t first = 0;  // the access's first bit or register within the area
};

// Takes the first area of this map and function that holds the whole access; one that straddles
// two neighbouring areas is refused. With an area of 10 registers from 100, address 108 and count
// 2 fit (both ends are 110), while count 3 does not.
bool FindArea(Vmdb* vmdb, ModbusSlaveMap* map, uint16_t function, uint32_t address, uint32_t count, Area* area) {
  for (uint32_t i = 0; i < map->request_count; ++i) {
    auto* request = ModbusRecordAt<ModbusRequest>(vmdb, map->first_request, i);
    if (request == nullptr) return false;
    ModbusNode node;
    if (request->data == 0 || !ModbusNodeAt(vmdb, request->node, &node) || node.type != kModbusNodeRequest ||
        node.U16(node_field::kRequestConnection) != map->id || node.U16(node_field::kFunction) != function) {
      continue;
    }
    // In 32 bits: a start of 65535 plus a quantity does not wrap.
    const uint32_t start = node.U16(node_field::kStart);
    const uint32_t quantity = node.U16(node_field::kQuantity);
    if (start > address || start + quantity < address + count) continue;
    const uint32_t data_size = node.U16(node_field::kDataSize);
    const bool marked = ModbusAreaHasMarks(function);
    auto* data = static_cast<uint8_t*>(FromEngine(vmdb, request->data, data_size * (marked ? 2 : 1)));
    // The configured quantity must fit the data size as well, or an access within the quantity
    // could run on into the marks.
    if (data == nullptr || ModbusAreaBytes(function, quantity) > data_size) continue;
    area->data = data;
    area->marks = marked ? data + data_size : nullptr;
    area->first = address - start;
    // Reads stamp the area's record just as writes do.
    CurrentDateTime(1, &request->date, &request->time_of_day, nullptr);
    return true;
  }
  return false;
}

// The newest entry comes first and the oldest drops off the end. The two ranges overlap, which is
// why this is memmove.
void Remember(ModbusSlaveMap* map, uint16_t address, uint16_t quantity, uint8_t function) {
  std::memmove(&map->history[1], &map->history[0], sizeof map->history[0] * (kModbusHistoryEntries - 1));
  map->history[0] = ModbusHistoryEntry{address, quantity, function, {0, 0, 0}};
}

// Bits count from the low bit of the first byte: k = 10 is bit 2 of byte 1.
bool BitAt(const uint8_t* bits, uint32_t k) { return (bits[k / 8] >> (k % 8) & 1) != 0; }
void SetBit(uint8_t* bits, uint32_t k, bool on) {
  const auto mask = static_cast<uint8_t>(1u << (k % 8));
  bits[k / 8] = static_cast<uint8_t>(on ? bits[k / 8] | mask : bits[k / 8] & ~mask);
}

// The first bit asked for may lie anywhere in a byte of the area but must land in bit 0 of the
// reply, so bits are moved singly. Ten bits take two bytes, and the clearing leaves the six unused
// ones at 0.
uint32_t ReadBits(const Area& area, uint32_t count, uint8_t* reply) {
  const uint32_t bytes = (count + 7) / 8;
  reply[2] = static_cast<uint8_t>(bytes);
  std::memset(reply + 3, 0, bytes);
  for (uint32_t i = 0; i < count; ++i) {
    if (BitAt(area.data, area.first + i)) SetBit(reply + 3, i, true);
  }
  return 3 + bytes;
}

uint32_t ReadRegisters(const Area& area, uint32_t count, uint8_t* reply) {
  reply[2] = static_cast<uint8_t>(2 * count);
  for (uint32_t i = 0; i < count; ++i) PutBe16(reply + 3 + 2 * i, LoadU16(area.data + 2 * (area.first + i)));
  return 3 + 2 * count;
}

// The mark is set even if the bit already had this value, so a repeated write still shows as
// written.
void WriteBit(const Area& area, uint32_t i, bool on) {
  SetBit(area.data, area.first + i, on);
  SetBit(area.marks, area.first + i, true);
}

void WriteRegister(const Area& area, uint32_t i, uint16_t value) {
  StoreU16(area.data + 2 * (area.first + i), value);
  StoreU16(area.marks + 2 * (area.first + i), 0xFFFF);
}

// Functions 1 to 6, 15 and 16: an address and a quantity (or value) in
// request bytes 2-5, for 15 and 16 a byte count and the data behind them.
uint32_t ServeData(Vmdb* vmdb, ModbusSlaveMap* map, const uint8_t* request, uint32_t size, uint8_t* reply) {
  const uint8_t function = request[1];
  if (size < 6) return Exception(reply, kModbusIllegalValue);
  const uint16_t address = Be16(request + 2);
  const uint16_t value = Be16(request + 4);
  const bool single = function == 5 || function == 6;
  // For 5 and 6 the second word is the value to write, not a quantity.
  const uint32_t count = single ? 1 : value;
  // Recorded ahead of the checks below, so a request refused there still appears in the history.
  Remember(map, address, static_cast<uint16_t>(count), function);

  if (function == 15 || function == 16) {
    const uint32_t bytes = function == 15 ? (count + 7) / 8 : 2 * count;
    // The byte count must match the quantity exactly: 10 coils need 2, 3 registers need 6. As it
    // is one byte, it also limits a write to 2040 coils or 127 registers. Testing size < 7 first
    // keeps the subtraction from wrapping.
    if (size < 7 || request[6] != bytes || size - 7 < bytes) return Exception(reply, kModbusIllegalValue);
  }
  // Writes go to the area that function 1 or 3 reads, so a master reads back what it wrote.
  const uint16_t area_function = function == 5 || function == 15 ? 1 : function == 6 || function == 16 ? 3 : function;
  const bool read = function <= 4;
  if (read && count > (function <= 2 ? kMaxReadBits : kMaxReadRegisters)) return Exception(reply, kModbusIllegalAddress);
  Area area;
  if (!FindArea(vmdb, map, area_function, address, count, &area)) return Exception(reply, kModbusIllegalAddress);

  switch (function) {
    case 1:
    case 2:
      return ReadBits(area, count, reply);
    case 3:
    case 4:
      return ReadRegisters(area, count, reply);
    case 5:
      WriteBit(area, 0, value != 0);
      break;
    case 6:
      WriteRegister(area, 0, value);
      break;
    case 15:
      for (uint32_t i = 0; i < count; ++i) WriteBit(area, i, BitAt(request + 7, i));
      break;
    default:  // 16
      for (uint32_t i = 0; i < count; ++i) WriteRegister(area, i, Be16(request + 7 + 2 * i));
      break;
  }
  // A write is confirmed with its own address and quantity, or its value for 5 and 6.
  std::memcpy(reply + 2, request + 2, 4);
  return 6;
}

// Serves subfunction 0 alone, by echoing unit id, function, subfunction and one data word.
uint32_t ServeDiagnostics(const uint8_t* request, uint32_t size, uint8_t* reply) {
  if (size < 6) return Exception(reply, kModbusIllegalValue);
  if (Be16(request + 2) != 0) return Exception(reply, kModbusIllegalFunction);
  std::memcpy(reply, request, 6);
  return 6;
}

uint32_t ServeIdentification(const uint8_t* request, uint32_t size, uint8_t* reply) {
  if (size < 5) return Exception(reply, kModbusIllegalValue);
  const uint8_t code = request[3];
  const uint8_t object = request[4];
  if (request[2] != kMeiDeviceIdentification) return Exception(reply, kModbusIllegalFunction);
  // One snapshot serves the whole reply, so a set on another thread cannot change a text between
  // its length and its bytes.
  const ModbusDeviceIdentity identity = ModbusIdentitySnapshot();
  reply[2] = kMeiDeviceIdentification;
  reply[3] = code;
  reply[5] = 0;  // more follows
  reply[6] = 0;  // next object id
  // Gives the texts from the requested object onward: object 1 yields two, ids 1 and 2. The
  // longest reply is 8 + 3 * (2 + 51) = 167 bytes.
  if (code == 1 && object <= 2) {
    reply[4] = 1;  // conformity level
    reply[7] = static_cast<uint8_t>(3 - object);
    uint32_t at = 8;
    for (uint8_t id = object; id <= 2; ++id) {
      const std::string_view text(identity.texts[id]);
      reply[at] = id;
      reply[at + 1] = static_cast<uint8_t>(text.size());
      std::memcpy(reply + at + 2, text.data(), text.size());
      at += 2 + static_cast<uint32_t>(text.size());
    }
    return at;
  }
  // Code 4 fetches a single value: object 0x82 returns values[2], high byte first.
  if (code == 4 && object >= 0x80 && object <= 0x87) {
    reply[4] = 0x83;
    reply[7] = 1;
    reply[8] = object;
    reply[9] = 2;
    PutBe16(reply + 10, identity.values[object - 0x80]);
    return 12;
  }
  return Exception(reply, kModbusIllegalFunction);
}

// Yields 0 when the map's node cannot be read; ServeModbusRequest then accepts requests to unit 0
// only.
uint16_t OwnUnit(Vmdb* vmdb, const ModbusSlaveMap* map) {
  ModbusNode node;
  return ModbusNodeAt(vmdb, map->node, &node) ? node.U16(node_field::kPortOrUnit) & 0xFF : 0;
}

}  // namespace

// Slave maps share the connection table and are told apart by their flag. The first map with the
// name wins.
ModbusSlaveMap* FindModbusSlaveMap(Vmdb* vmdb, const char* name) {
  const ModbusConfigHeader* config = GetModbusConfig(vmdb);
  if (config == nullptr) return nullptr;
  if (name == nullptr || name[0] == '\0') return EngineAs<ModbusSlaveMap>(vmdb, config->default_map);
  for (uint32_t i = 0; i < config->connection_count; ++i) {
    auto* connection = ModbusRecordAt<ModbusConnection>(vmdb, config->first_connection, i);
    if (connection == nullptr) break;
    ModbusNode node;
    if ((connection->flags & kModbusSlaveMap) != 0 && ModbusNodeAt(vmdb, connection->node, &node) &&
        node.Text(node_field::kText) == name) {
      return connection;
    }
  }
  return nullptr;
}

// Expects the unit id in request byte 0 with no MBAP header before it. The unit id is copied into
// the reply but not checked here.
uint32_t ProcessModbusSlaveRequest(Vmdb* vmdb, ModbusSlaveMap* map, const uint8_t* request, uint32_t size,
                                   uint8_t* reply) {
  if (map == nullptr || request == nullptr || reply == nullptr || size < 2) return 0;
  reply[0] = request[0];
  reply[1] = request[1];
  switch (request[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
      return ServeData(vmdb, map, request, size, reply);
    case 8:
      return ServeDiagnostics(request, size, reply);
    case 17:
      reply[2] = 1;
      reply[3] = 0xFF;
      return 4;
    case 43:
      return ServeIdentification(request, size, reply);
    default:
      return Exception(reply, kModbusIllegalFunction);
  }
}

uint32_t ServeModbusRequest(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form,
                            uint16_t unit, const char* map_name) {
  ModbusSlaveMap* map = FindModbusSlaveMap(vmdb, map_name);
  const uint32_t head = tcp_form ? kMbapSize : 0;
  if (map == nullptr || request == nullptr || reply == nullptr || size < head + 2) return 0;
  // On a stream the MBAP length delimits the request.
  if (tcp_form && kMbapSize + Be16(request + 4) < size) size = kMbapSize + Be16(request + 4);
  // The cut can leave less than a unit id and a function, so the check is repeated. A length field
  // beyond the received bytes does not raise size.
  if (size < head + 2) return 0;
  const uint16_t service_unit = unit != 0 ? unit : OwnUnit(vmdb, map);
  const uint8_t request_unit = request[head];
  // A request for another unit gets silence, not an exception, since that unit may answer on the
  // same line.
  if (request_unit != 0 && request_unit != service_unit) return 0;
  const uint32_t length = ProcessModbusSlaveRequest(vmdb, map, request + head, size - head, reply + head);
  // Without an MBAP header, unit 0 is a broadcast: the request has been carried out by now, but no
  // reply goes out. With one, unit 0 is answered like the map's own unit.
  if (!tcp_form) return request_unit == 0 ? 0 : length;
  reply[0] = request[0];
  reply[1] = request[1];
  reply[2] = reply[3] = 0;
  // The field counts unit id and PDU, the same bytes as length: a read of two registers gives 7
  // here and 13 in all.
  PutBe16(reply + 4, static_cast<uint16_t>(length));
  return length + kMbapSize;
}

uint32_t ServeModbusUnit(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form,
                         uint16_t unit) {
  return ServeModbusRequest(vmdb, request, size, reply, tcp_form, unit, nullptr);
}

uint32_t ServeModbusDefaultMap(Vmdb* vmdb, const uint8_t* request, uint32_t size, uint8_t* reply, bool tcp_form) {
  // Unit 0 here selects the map's own unit id; it does not mean broadcast.
  return ServeModbusUnit(vmdb, request, size, reply, tcp_form, 0);
}

}  // namespace velmora
