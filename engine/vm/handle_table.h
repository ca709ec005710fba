#pragma once
// The application's run-time resources: every file, socket and run-time array
// that a standard function opens or creates is recorded in the resource table
// (VMDB table 19), so that a number the application passes back is tested
// before use, an online change is refused while anything is open, and a stop
// releases whatever the application left open.
//
// An entry's value is an object number of this build's object table, never a
// descriptor or a pointer: the table travels in "j8.hot", and a number from an
// earlier process must not resolve to anything in this one.
//
// Used on the cycle thread (standard functions) and by the supervisor while no
// cycle runs (stop, online-change check), always under VmdbLock.
#include <cstdint>

namespace velmora {

struct Vmdb;

enum HandleKind : uint16_t {
  kHandleFree = 0,
  kHandleMemory = 1,
  kHandleFile = 2,
  kHandleRunArray = 3,
  kHandleSocket = 4,
};

struct HandleEntry {
  uint32_t value;   // object number of the file, socket or memory
  uint32_t size;    // byte size of a run-time array's memory, else 0
  uint16_t in_use;  // 0 free; 1 for files, sockets and memory; a run-time array's number + 1
  uint16_t kind;
};
static_assert(sizeof(HandleEntry) == 12);

// Run-time array numbers the application may use: 0 to 127.
constexpr int32_t kRunArrayNumbers = 128;
// All run-time arrays of one application together never hold more memory than
// this; a creation beyond it answers "no memory".
constexpr uint64_t kRunArrayMemoryLimit = 16u << 20;

// The first free entry in table order, or null when all are in use.
HandleEntry* FindFreeHandleEntry(Vmdb* vmdb);
// The first in-use entry holding the value, of any kind, or null.
HandleEntry* FindHandleByValue(Vmdb* vmdb, uint32_t value);
// The run-time array with that number, or null.
HandleEntry* FindArrayHandle(Vmdb* vmdb, uint16_t number);
// The in-use socket entry holding the socket, or null.
HandleEntry* FindSocketHandle(Vmdb* vmdb, int32_t socket);
int AnyHandleInUse(const Vmdb* vmdb);

// Fills a free entry for a file or socket just opened.
void TakeHandleEntry(HandleEntry* entry, uint32_t value, HandleKind kind);
// Empties an entry after its resource was closed.
void ClearHandleEntry(HandleEntry* entry);

// Closes every file and socket and frees every memory block the table holds,
// then empties every entry.
void ReleaseAllHandles(Vmdb* vmdb);

// 1 created; 2 number outside 0 to 127, taken, or no free entry; 3 count below
// 1; 4 no memory (beyond the limit, or refused by the allocator). The memory
// starts zeroed.
int32_t RuntimeArrayCreate(Vmdb* vmdb, int32_t number, int32_t count, uint16_t element_size);
// 1 with the element copied to `destination`; 0 when there is no such array or
// the element lies outside it.
int32_t RuntimeArrayRead(Vmdb* vmdb, int32_t number, uint32_t index, uint16_t element_size, void* destination);
// 1 written; 2 no such array; 3 the element lies outside it.
int32_t RuntimeArrayWrite(Vmdb* vmdb, int32_t number, uint32_t index, uint16_t element_size, const void* source);

}  // namespace velmora
