#pragma once
// What a driver reaches from a node's private area: the node's configuration
// record and payload, its neighbours in the tree, and for a channel (level 4)
// the bound variable, read and written with conversion between the
// variable's type and the driver's, honouring the variable's lock. The links
// are VMDB and code addresses, so every function takes the VMDB first.
//
// Plain functions without state or locks; drivers call their own build of
// them from their exchange (on the cycle thread under the VMDB lock) and must
// order any calls from threads of their own with it.
#include <cstdint>

#include "foundation/io_config.h"
#include "foundation/variable_properties.h"

namespace velmora {

struct Vmdb;

// Node functions: null for a null area, an area outside the block, or a node
// whose record does not resolve in the running code image.
DriverNodeHeader* IoNodeHeader(Vmdb* vmdb, const void* area);
const IoConfigRecord* IoNodeRecord(Vmdb* vmdb, const void* area);
// Record + 16 for levels 1 and 4, + 8 for levels 2 and 3, null otherwise.
const uint8_t* IoNodePayload(Vmdb* vmdb, const void* area);
void* IoNodeParent(Vmdb* vmdb, const void* area);
void* IoNodeFirstChild(Vmdb* vmdb, const void* area);
void* IoNodeNextSibling(Vmdb* vmdb, const void* area);

// The bound variable of a channel and its lock (0 for a raw-area variable,
// which is never locked); null when the node is not a channel or its variable
// does not resolve.
void* IoChannelVariable(Vmdb* vmdb, const void* area, uint8_t* lock);
void* IoChannelAddress(Vmdb* vmdb, const IoConfigRecord* record, uint8_t* lock);
PropertyRecord* IoChannelProperties(Vmdb* vmdb, const void* area);

// The value converted to the driver's type; 0 when not a channel.
uint8_t IoChannelGetBool(Vmdb* vmdb, const void* area);
int32_t IoChannelGetDint(Vmdb* vmdb, const void* area);
uint32_t IoChannelGetUdint(Vmdb* vmdb, const void* area);
float IoChannelGetReal(Vmdb* vmdb, const void* area);
double IoChannelGetLreal(Vmdb* vmdb, const void* area);
int64_t IoChannelGetLint(Vmdb* vmdb, const void* area);
// The characters of a STRING channel's value; null for any other channel.
const char* IoChannelGetString(Vmdb* vmdb, const void* area);
// Zeroes the 8-byte buffer; for a channel that is not STRING writes the value
// converted to `type_code` and gives 1, else 0.
int IoChannelGetAs(Vmdb* vmdb, const void* area, uint16_t type_code, void* buffer);

// Store the value converted to the channel's type unless the variable is
// locked; nothing for a node that is not a channel.
void IoChannelSetBool(Vmdb* vmdb, const void* area, uint8_t value);
void IoChannelSetDint(Vmdb* vmdb, const void* area, int32_t value);
void IoChannelSetUdint(Vmdb* vmdb, const void* area, uint32_t value);
void IoChannelSetReal(Vmdb* vmdb, const void* area, float value);
void IoChannelSetLreal(Vmdb* vmdb, const void* area, double value);
void IoChannelSetLint(Vmdb* vmdb, const void* area, int64_t value);
// STRING channel, not locked: the low 8 bits of `length` count, cut to the
// variable's maximum; the characters and a NUL are stored.
void IoChannelSetString(Vmdb* vmdb, const void* area, const char* text, uint32_t length);
// Channel not STRING and not locked: the 8-byte value of `type_code` is
// converted to the channel's type and stored; 1, else 0.
int IoChannelSetAs(Vmdb* vmdb, const void* area, uint16_t type_code, const void* buffer);

}  // namespace velmora
