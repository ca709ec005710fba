#pragma once
// Network variable binding: the records of VMDB tables 33 and 34 and the
// walks over them. One BindingConnection per producer (another runtime's
// event server this application consumes), one BindingVariable per bound
// local variable, both in code order.
//
// Both tables live in the VMDB: the cycle thread works on them under
// VmdbLock; the start and stop paths open and close the connections while no
// cycle runs. No lock of their own.
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"
#include "foundation/sockets.h"

namespace velmora {

struct Vmdb;

constexpr uint32_t kBindingBufferSize = 1024;
constexpr uint32_t kBindingRequestSize = 14;
// A frame declaring more than this after its 4-byte header would not fit the
// receive buffer.
constexpr uint16_t kBindingMaxFrameLength = kBindingBufferSize - 4;
// No complete frame for longer than this is an error; a closed or failed
// connection is tried again once this much has passed.
constexpr uint32_t kBindingTimeoutMs = 3000;

enum BindingState : uint16_t {
  kBindingIdle = 0,
  kBindingConnecting = 1,
  kBindingReceiving = 2,
  kBindingSending = 3,
  kBindingError = 4,
};

// BindingConnection::flags.
enum : uint16_t {
  kBindingValuesReceived = 0x01,
  kBindingHostResolved = 0x02,  // host_address holds the producer's address
};

// ProducerRecord flags, kept in BindingConnection::pairing once the pair is
// known to be sound.
enum : uint16_t {
  kProducerPairFirst = 0x10,   // paired with the next producer
  kProducerPairSecond = 0x20,  // paired with the previous producer
  kProducerNoStamps = 0x40,    // a pair takes values in arrival order
};

// Connection-state values that the status variables show.
enum BindingStatus : uint8_t {
  kBindingStatusOk = 0,
  kBindingStatusConnecting = 1,
  kBindingStatusIdle = 2,
  kBindingStatusError = 3,
  kBindingStatusNoValues = 4,
};

// Kinds of bound variables (bits 0-6 of the record's kind byte).
enum : uint8_t {
  kBoundValue = 1,
  kBoundStatus = 2,
  kBoundErrorBits = 3,
  kBoundTime = 4,
  kBoundDate = 5,
  kBoundStatusBit = 6,  // 6 + 16 n, n = 1..7: bit n - 1 of the variable
};

// Table 33, 1080 bytes.
struct BindingConnection {
  CodeAddr record;         // 0: its ProducerRecord in the code
  Socket socket;           // 4: object number, -1 when closed
  EngineAddr own;          // 8: its first BindingVariable
  EngineAddr partner;      // 12: the partner's first, walked in step; 0 = none
  uint8_t buffer[kBindingBufferSize];      // 16: the frame being received
  uint8_t request[kBindingRequestSize];    // 1040: the EventRequest, built once
  uint16_t reserved1054;
  uint32_t timer;          // 1056: millisecond tick, 0 = not started
  uint16_t state;          // 1060: BindingState
  uint16_t total;          // 1062: length of the frame being received, 0 until its header is in
  uint16_t received;       // 1064
  uint16_t sent;           // 1066: bytes of the request sent
  uint16_t count;          // 1068: its bound variables
  uint16_t flags;          // 1070
  uint32_t host_address;   // 1072: IPv4, network byte order, resolved when the connections open
  uint16_t pairing;        // 1076: the producer's pair flags as built
  uint16_t port;           // 1078: the producer's event port
};
static_assert(sizeof(BindingConnection) == 1080);
static_assert(offsetof(BindingConnection, buffer) == 16);
static_assert(offsetof(BindingConnection, request) == 1040);
static_assert(offsetof(BindingConnection, timer) == 1056);
static_assert(offsetof(BindingConnection, state) == 1060);
static_assert(offsetof(BindingConnection, count) == 1068);
static_assert(offsetof(BindingConnection, host_address) == 1072);

// Table 34, 32 bytes.
struct BindingVariable {
  EngineAddr address;     // 0: the local variable (STRING: its StringValue); 0 = none
  EngineAddr lock_flags;  // 4: its LockFlags byte
  EngineAddr properties;  // 8: its PropertyRecord, 0 = none
  uint32_t time_of_day;   // 12: stamp of the last value taken through this producer (pairs)
  uint32_t date;          // 16
  uint32_t raw_offset;    // 20: 0 for a typed variable
  uint16_t index;         // 24: 0 with a raw offset
  uint16_t key;           // 26: the producer's public key (0 for the connection-state kinds)
  uint8_t lock_bit;       // 28
  uint8_t kind;           // 29
  uint8_t type;           // 30: local TypeCode
  uint8_t reserved31;
};
static_assert(sizeof(BindingVariable) == 32);
static_assert(offsetof(BindingVariable, time_of_day) == 12);
static_assert(offsetof(BindingVariable, raw_offset) == 20);
static_assert(offsetof(BindingVariable, lock_bit) == 28);

// The two tables as records, each count bounded by the table's bytes.
struct BindingTables {
  BindingConnection* connections = nullptr;
  uint32_t connection_count = 0;
  BindingVariable* variables = nullptr;
  uint32_t variable_count = 0;
};
BindingTables GetBindingTables(Vmdb* vmdb);

// A connection's own variables and its partner's, each `count` records
// lying wholly inside table 34; null when the field names anything else.
BindingVariable* OwnVariables(Vmdb* vmdb, const BindingTables& t, const BindingConnection& c);
BindingVariable* PartnerVariables(Vmdb* vmdb, const BindingTables& t, const BindingConnection& c);
// The other connection of a pair, or null.
BindingConnection* PartnerConnection(const BindingTables& t, uint32_t i);

}  // namespace velmora
