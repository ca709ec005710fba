#pragma once
// Network variable binding: the application consumes public variables of
// other runtimes (its producers) as a client of their event servers, writes
// the values, converted, into its own variables and shows each connection's
// state in status variables. Two producers can form a redundant pair; a
// value is then taken from whichever delivers the newer stamp.
//
// Threads: the build, the open and the close run while no cycle runs;
// BindingCycle runs on the cycle thread under VmdbLock. Nothing here waits
// on the network; only opening the connections looks host names up.
#include <cstdint>

#include "binding/binding_records.h"

namespace velmora {

struct CodeImage;

// Records of the two sections; 0 unless both exist.
uint32_t CountBindingProducers(const CodeImage& code);
uint32_t CountBoundVariables(const CodeImage& code);
// True when the code lists more producers or bound variables than the
// tables hold (an online change is then refused); true without a VMDB.
bool BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb);
// 1 when the capacity is exceeded, else BuildBindingRecords.
int BuildBinding(const CodeImage& code, Vmdb* vmdb);
// Fills both tables from the code (0 always). A producer whose list leaves
// table 34 gets no variables, and a pair that does not match up is built as
// two single producers; both are traced.
int BuildBindingRecords(const CodeImage& code, Vmdb* vmdb);
// Fills every BindingVariable's addresses and lock bit (0 always); a
// variable that does not lie inside its table keeps no address.
int ResolveBoundVariables(Vmdb* vmdb);
// Looks up every producer's host once and starts its first connection
// attempt (0 always).
int OpenBindingConnections(Vmdb* vmdb);
// Closes every connection; the status variables keep what they show.
void CloseBindingConnections(Vmdb* vmdb);
// One step of every connection: connect, receive at most one frame and
// apply it, answer it with the request, time out, reconnect.
void BindingCycle(Vmdb* vmdb, uint32_t now);

// Steps of the cycle, for the tests and the fuzz target.

// Collecting a frame from a byte stream apart from the transport: the caller
// stores up to FrameBytesWanted bytes at buffer + received and hands their
// count to CollectFrameBytes.
enum class FrameProgress { kMore, kComplete, kBadTag, kTooLong };
uint16_t FrameBytesWanted(const BindingConnection& c);
FrameProgress CollectFrameBytes(BindingConnection* c, uint16_t count);

// The complete frame in connection i's buffer: values into the bound
// variables, then the status variables.
void ApplyProducerFrame(Vmdb* vmdb, uint32_t i);
// The connection's state as its status variables show it: BindingStatus,
// and for a pair the first producer's in the low four bits and the
// second's in the high four.
uint8_t BindingStatusByte(const BindingTables& t, uint32_t i);
// Writes the status and error-bit variables of connection i and of its
// partner.
void UpdateConnectionVariables(Vmdb* vmdb, uint32_t i);

}  // namespace velmora
