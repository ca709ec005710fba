#pragma once
// Variable-change events: the public variables that the code image lists and
// the subscriptions that event clients make through the workbench, both kept
// in VMDB table 32 (64-byte entries, 256 of them). After every cycle the scan
// finds the changed values, applies the hystereses and posts value events to
// the event server.
//
// The table lives in the VMDB: the scan runs on the cycle thread under
// VmdbLock, subscription changes come from workbench requests under VmdbLock,
// and the start and stop paths run while no cycle runs. The scan takes the
// event server's lock once for all its posts (VmdbLock, then that lock).
#include <cstddef>
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;
struct CodeImage;
struct EventServer;

// Entry flags.
enum : uint16_t {
  kSubscriptionScanned = 0x01,
  kSubscriptionPending = 0x02,
  kSubscriptionPublic = 0x04,
  kSubscriptionHystereses = 0x08,
};

// Client slot states (the low two bits of a slot byte).
enum : uint8_t { kSlotNone = 0, kSlotUpToDate = 1, kSlotValuePending = 2 };

struct EventSubscription {
  uint8_t value_size;  // from the type without 0x80
  uint8_t type;        // as subscribed, 0x80 included; 0 while being removed
  uint16_t flags;
  uint16_t index;
  uint16_t count;      // subscribers
  uint16_t key;        // public entries
  uint16_t reserved;
  uint32_t raw_offset;  // 0 for a typed variable
  EngineAddr value;     // the value; for a STRING its current-length byte
  EngineAddr properties;  // the variable's PropertyRecord, 0 = none
  uint32_t status[2];   // the record's status words as last seen
  uint8_t last[8];      // last value sent; STRING: CRC-16, then the length
  uint8_t upper[8];     // hystereses in the variable's type, processor order
  uint8_t lower[8];
  uint8_t slots[8];     // one per event client 1 to 8
};
static_assert(sizeof(EventSubscription) == 64);
static_assert(offsetof(EventSubscription, raw_offset) == 12);
static_assert(offsetof(EventSubscription, value) == 16);
static_assert(offsetof(EventSubscription, properties) == 20);
static_assert(offsetof(EventSubscription, last) == 32);
static_assert(offsetof(EventSubscription, slots) == 56);

// Value bytes of a type (0x80 ignored): 1, 2, 4, 8, and 1 for STRING; 0 for
// a type without a value.
uint8_t SubscriptionValueSize(uint8_t type);

// Client 0 makes a public entry, clients 1 to 8 subscribe for event client
// record 0 to 7. Returns the entry's position + 1, or 0 when refused: client
// above 8, already subscribed, table full, a type without a value, or a
// variable that the index, the pointer index or the raw offset does not
// place inside its table. Hystereses (value size bytes each, in the
// variable's type and the processor's order) may be null.
int SubscribeVariable(Vmdb* vmdb, int client, uint8_t type, uint16_t index, uint16_t key, const void* upper,
                      const void* lower, uint32_t raw_offset);
// 0 when done, 1 when the client is above 8 or no entry matches.
int UnsubscribeVariable(Vmdb* vmdb, int client, uint8_t type, uint16_t index, uint32_t raw_offset);

// Start of an application: empties the table, tells the clients (class 1,
// code 8) and enters the public variables of the code. 1 when some public
// variable was refused (the others are entered).
int ProducePublicVariables(const CodeImage& code, Vmdb* vmdb, EventServer* server);
int CreatePublicSubscriptions(const CodeImage& code, Vmdb* vmdb);
// Stop: drops the values not yet sent, tells the clients (class 1, code 9)
// and empties the table.
void StopVariableEvents(Vmdb* vmdb, EventServer* server);

// After each cycle: public entries unless the application suspended them,
// and the subscriptions. Nothing without a server.
void VariableEventsCycle(Vmdb* vmdb, EventServer* server);
// The number of entries that produced events.
int ScanVariableEvents(Vmdb* vmdb, EventServer* server, bool scan_public, bool scan_subscriptions);
void PublicVariableEventsCycle(Vmdb* vmdb, EventServer* server);
void SubscriptionEventsCycle(Vmdb* vmdb, EventServer* server);
// The next scan sends every public value again.
void RearmPublicSubscriptions(Vmdb* vmdb);

// Walks the public-variable section of a code image. Each record is given
// only when its fixed part, its hystereses and its raw offset lie inside the
// image; the walk ends at a type code of 0, and a record that would run past
// the image ends it with `truncated` set.
struct PublicVariableRecord {
  uint8_t type;
  uint8_t flags;  // 0x80: a raw offset follows the hystereses
  uint16_t index;
  uint16_t key;
  uint16_t hysteresis_size;
  const uint8_t* upper;  // null when the size is 0
  const uint8_t* lower;
  uint32_t raw_offset;
};

class PublicVariableWalker {
 public:
  explicit PublicVariableWalker(const CodeImage& code);
  bool Next(PublicVariableRecord* out);
  bool truncated() const { return truncated_; }

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool truncated_ = false;
};

}  // namespace velmora
