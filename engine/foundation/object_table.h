#pragma once
// Operating-system objects (files, sockets, serial lines, transmit queues,
// run-time memory) that the application holds or that VMDB records keep are
// numbers this table maps back. Each build of the engine library has its own
// table. Numbers are positive, never 0 or -1, and carry a per-slot generation
// that starts at a random value in every process, so a number saved in
// "j8.hot" or received from elsewhere does not resolve to a live object.
#include <cstdint>

namespace velmora {

enum class ObjectKind : uint8_t {
  None = 0,
  Memory = 1,
  File = 2,
  RunArray = 3,
  Socket = 4,
  SerialLine = 5,
  TxQueue = 6,
  Other = 7,
};

constexpr uint32_t kObjectTableCapacity = 4096;

// 0 when the table is full or the kind is None.
int32_t ObjectAdd(ObjectKind kind, void* ptr, intptr_t value = 0);
// False for an unknown, released or stale number, or one of another kind.
bool ObjectGet(int32_t number, ObjectKind kind, void** ptr, intptr_t* value);
void* ObjectPtr(int32_t number, ObjectKind kind);
ObjectKind ObjectKindOf(int32_t number);
bool ObjectRemove(int32_t number);
uint32_t ObjectCount();

}  // namespace velmora
