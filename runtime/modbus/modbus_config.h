#pragma once
// The ModbusConfig: VMDB table 30, built from the code image's Modbus
// section. One contiguous set of records (header, connections and slave maps,
// unit diagnostics, requests and areas, mappings) followed by the data areas.
// The client cycle, the data exchange, the slave service and the Modbus
// blocks all work on it.
//
// The records keep the sizes the workbench reserves room for (36, 404, 40,
// 28 bytes): every link inside the table is an engine address, every link to
// a node a code address. Records are walked as arrays from their first record
// with their count; the build keeps each kind together, so a walk only ever
// meets records of its own kind (some of them zero: left unused).
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"
#include "foundation/serial_port.h"
#include "foundation/sockets.h"
#include "modbus/modbus_framing.h"

namespace velmora {

struct Vmdb;

constexpr uint32_t kModbusHeaderSize = 36;
constexpr uint32_t kModbusConnectionSize = 404;
constexpr uint32_t kModbusRequestSize = 40;
constexpr uint32_t kModbusMappingSize = 28;
constexpr uint32_t kModbusDiagnosticsSize = 28;
// The size computation remembers this many slave maps; later ones stay unused.
constexpr uint32_t kModbusMaxSlaveMaps = 32;

struct ModbusConfigHeader {
  uint32_t size;                 // the table's byte size
  EngineAddr first_connection;
  EngineAddr default_map;        // the first slave map, 0 none
  EngineAddr first_diagnostics;
  EngineAddr first_request;
  EngineAddr data_start;
  EngineAddr first_mapping;
  uint16_t connection_count;
  uint16_t diagnostics_count;
  uint16_t request_count;
  uint16_t mapping_count;
};
static_assert(sizeof(ModbusConfigHeader) == kModbusHeaderSize);
static_assert(offsetof(ModbusConfigHeader, connection_count) == 28);

// One of the last four requests a slave map served, newest first.
struct ModbusHistoryEntry {
  uint16_t address;
  uint16_t quantity;
  uint8_t function;
  uint8_t unused[3];
};
static_assert(sizeof(ModbusHistoryEntry) == 8);
constexpr int kModbusHistoryEntries = 4;

// Where a client connection sends, kept in the room a slave map gives its
// history: resolved on the start path, so that neither a reconnect nor a send
// on the cycle thread ever waits for a name look-up.
struct ModbusClientPeer {
  SocketAddress address;
  uint32_t connect_tick;  // when the connect in progress began
  uint8_t resolved;       // 1 when the address holds the peer
  uint8_t connect_timed;  // 1 once connect_tick holds the connect's start
  uint8_t unused[10];
};
static_assert(sizeof(ModbusClientPeer) == sizeof(ModbusHistoryEntry) * kModbusHistoryEntries);

// The exchange in progress on a client connection.
struct ModbusTransfer {
  uint16_t state;
  uint16_t error;
  uint16_t done;          // bytes sent while sending, received while receiving
  uint16_t frame_length;  // to send, or expected
  uint16_t transaction;
  uint8_t ascii_reply;
  uint8_t unused;
  uint32_t sent_tick;
  uint32_t timeout_ms;
  uint8_t frame[kModbusFrameBufferSize];
};
static_assert(sizeof(ModbusTransfer) == 284);

// A client connection, or a slave map (flag kModbusSlaveMap) whose requests
// are its areas.
struct ModbusConnection {
  CodeAddr node;
  EngineAddr first_request;
  EngineAddr first_diagnostics;
  uint32_t pause_tick;
  uint32_t reconnect_tick;
  uint16_t id;
  uint16_t current_request;
  uint16_t request_count;
  uint16_t serial;  // 1 on a serial line
  uint16_t diagnostics_count;
  uint16_t flags;
  uint32_t serial_coding;
  union {
    ModbusHistoryEntry history[kModbusHistoryEntries];  // a slave map
    ModbusClientPeer peer;                              // a client connection
  };
  ModbusTransfer transfer;
  Socket socket;
  SerialPort port;
};
static_assert(sizeof(ModbusConnection) == kModbusConnectionSize);
static_assert(offsetof(ModbusConnection, serial_coding) == 32);
static_assert(offsetof(ModbusConnection, history) == 36);
static_assert(offsetof(ModbusConnection, transfer) == 68);
static_assert(offsetof(ModbusConnection, socket) == 352);
static_assert(offsetof(ModbusConnection, port) == 356);
using ModbusSlaveMap = ModbusConnection;

// A client request, or an area of a slave map.
struct ModbusRequest {
  CodeAddr node;
  EngineAddr diagnostics;  // its unit's record on its connection, 0 none
  uint32_t sent_tick;
  EngineAddr data;         // 0: the request has no data area and is never exchanged
  uint32_t date;           // of the last reply (an area: of the last access)
  uint32_t time_of_day;
  uint16_t state;
  uint16_t error;
  uint16_t retries;
  uint16_t good;
  uint16_t failed;
  uint16_t cleared_by_101;
  uint8_t pending;
  uint8_t slave_area;
  uint8_t trigger_state;
  uint8_t no_data;
};
static_assert(sizeof(ModbusRequest) == kModbusRequestSize);
static_assert(offsetof(ModbusRequest, state) == 24);
static_assert(offsetof(ModbusRequest, pending) == 36);

struct ModbusMapping {
  CodeAddr node;
  EngineAddr variable;  // 0: never exchanged
  EngineAddr request;
  EngineAddr lock_flags;
  uint16_t byte_offset;  // in the request's data
  uint16_t mask;
  uint16_t type;
  uint8_t bit;         // 1 for a bit mapping
  uint8_t lock_group;  // the variable's bit in its LockFlags byte
  EngineAddr properties;
};
static_assert(sizeof(ModbusMapping) == kModbusMappingSize);
static_assert(offsetof(ModbusMapping, byte_offset) == 16);
static_assert(offsetof(ModbusMapping, properties) == 24);

struct ModbusUnitDiagnostics {
  uint16_t unit;
  uint16_t last_error;
  uint32_t error_date;
  uint32_t error_time;
  uint32_t reset_date;
  uint32_t reset_time;
  uint32_t exchanges;
  uint32_t failures;
};
static_assert(sizeof(ModbusUnitDiagnostics) == kModbusDiagnosticsSize);

// The table's header; null when the VMDB has no table 30 that holds one.
ModbusConfigHeader* GetModbusConfig(Vmdb* vmdb);

// Record `i` of an array that starts at `first`; null when it does not lie
// inside the block.
template <class T>
T* ModbusRecordAt(Vmdb* vmdb, EngineAddr first, uint32_t i) {
  const uint64_t at = uint64_t{first} + uint64_t{i} * sizeof(T);
  if (first == 0 || at > UINT32_MAX) return nullptr;
  return EngineAs<T>(vmdb, static_cast<EngineAddr>(at));
}

// Bytes an area of this function code needs for a quantity of bits or
// registers (0 for codes other than 1 to 4).
uint32_t ModbusAreaBytes(uint16_t function, uint32_t quantity);
// Areas of coils (1) and holding registers (3) carry written marks behind
// their data.
inline bool ModbusAreaHasMarks(uint16_t function) { return function == 1 || function == 3; }

// Bytes of a variable of this type code; 0 for a STRING and unknown codes.
uint32_t ModbusValueWidth(uint16_t type_code);

// The byte size the VMDB sizing gives table 30: at least 36 (also without a
// section), at least the section's declared size; saturates rather than wraps.
uint32_t ModbusConfigSize(const uint8_t* section, uint32_t section_size);
// Builds the records into table 30 (zeroed first, its size in the header);
// returns 0.
int BuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size);
// Fills the variable fields of every mapping; returns 0.
int ResolveModbusVariables(Vmdb* vmdb);
// True when the present table is smaller than the new section needs, or
// there is none: an online change is then refused.
bool ModbusConfigTooLarge(Vmdb* vmdb, const uint8_t* section, uint32_t section_size);
// Builds again in place with the size the header holds; 1 without a table.
int RebuildModbusConfig(Vmdb* vmdb, const uint8_t* section, uint32_t section_size);

}  // namespace velmora
