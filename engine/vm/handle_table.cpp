/*
 * Keeps the table of open resources by scanning its entries from the start on each call; no index
 * or cursor is kept between calls. A run-time array is reached in steps: its number finds the
 * entry, the entry's value finds the memory through the object table, and the index gives the byte
 * offset. Creation fills the entry last, after the memory is registered, and the stop path undoes
 * both.
 */
#include "vm/handle_table.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "foundation/file_access.h"
#include "foundation/object_table.h"
#include "foundation/sockets.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kNoSocketValue = 0xFFFFFFFFu;

std::span<HandleEntry> Entries(const Vmdb* vmdb) {
  // The table lies 8-byte aligned, so every 12-byte entry is 4-byte aligned.
  auto* data = const_cast<uint8_t*>(VmdbTableData(vmdb, kTableHandles));
  // Without table data the span is empty, so lookups find nothing and a creation answers 2 for
  // want of a free entry.
  if (data == nullptr) return {};
  return {reinterpret_cast<HandleEntry*>(data), static_cast<size_t>(VmdbTableBytes(vmdb, kTableHandles) / 12)};
}

bool ValidArrayNumber(int32_t number) { return number >= 0 && number < kRunArrayNumbers; }

uint64_t RunArrayBytesInUse(const Vmdb* vmdb) {
  uint64_t total = 0;
  for (const HandleEntry& e : Entries(vmdb)) {
    if (e.in_use != 0 && e.kind == kHandleRunArray) total += e.size;
  }
  return total;
}

// The element's bytes inside the array's memory, or null.
uint8_t* ArrayElement(Vmdb* vmdb, int32_t number, uint32_t index, uint16_t element_size, bool* found) {
  *found = false;
  if (!ValidArrayNumber(number)) return nullptr;
  const HandleEntry* entry = FindArrayHandle(vmdb, static_cast<uint16_t>(number));
  if (entry == nullptr) return nullptr;
  auto* memory = static_cast<uint8_t*>(ObjectPtr(static_cast<int32_t>(entry->value), ObjectKind::RunArray));
  if (memory == nullptr) return nullptr;
  *found = true;
  // Computed in 64 bits, since index 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass the
  // test. Index 3 of 4-byte elements ends at 16, so the array needs 16 bytes and the element
  // starts at 12. The entry keeps only the total size, so the caller's element size sets the
  // offset on each access.
  const uint64_t end = (uint64_t{index} + 1) * element_size;
  if (element_size == 0 || end > entry->size) return nullptr;
  return memory + (end - element_size);
}

void FreeMemory(uint32_t value, ObjectKind kind) {
  const auto number = static_cast<int32_t>(value);
  void* memory = ObjectPtr(number, kind);
  if (memory == nullptr) return;
  // The number is withdrawn before the memory is freed, so that it cannot resolve to freed memory.
  ObjectRemove(number);
  std::free(memory);
}

}  // namespace

HandleEntry* FindFreeHandleEntry(Vmdb* vmdb) {
  for (HandleEntry& e : Entries(vmdb)) {
    if (e.in_use == 0) return &e;
  }
  return nullptr;
}

HandleEntry* FindHandleByValue(Vmdb* vmdb, uint32_t value) {
  for (HandleEntry& e : Entries(vmdb)) {
    if (e.in_use != 0 && e.value == value) return &e;
  }
  return nullptr;
}

HandleEntry* FindArrayHandle(Vmdb* vmdb, uint16_t number) {
  // The stored number is one higher so that array 0 does not look free: 0 is kept as 1, 127 as
  // 128. Files and sockets also hold 1, hence the test of the kind.
  const uint32_t in_use = uint32_t{number} + 1;
  for (HandleEntry& e : Entries(vmdb)) {
    if (e.kind == kHandleRunArray && e.in_use == in_use) return &e;
  }
  return nullptr;
}

HandleEntry* FindSocketHandle(Vmdb* vmdb, int32_t socket) {
  for (HandleEntry& e : Entries(vmdb)) {
    if (e.in_use != 0 && e.kind == kHandleSocket && e.value == static_cast<uint32_t>(socket)) return &e;
  }
  return nullptr;
}

int AnyHandleInUse(const Vmdb* vmdb) {
  for (const HandleEntry& e : Entries(vmdb)) {
    if (e.in_use != 0) return 1;
  }
  return 0;
}

void TakeHandleEntry(HandleEntry* entry, uint32_t value, HandleKind kind) {
  *entry = HandleEntry{value, 0, 1, kind};
}

void ClearHandleEntry(HandleEntry* entry) { *entry = HandleEntry{}; }

void ReleaseAllHandles(Vmdb* vmdb) {
  for (HandleEntry& e : Entries(vmdb)) {
    if (e.in_use == 0) continue;
    switch (e.kind) {
      case kHandleMemory: FreeMemory(e.value, ObjectKind::Memory); break;
      case kHandleRunArray: FreeMemory(e.value, ObjectKind::RunArray); break;
      case kHandleFile: FileClose(static_cast<FileHandle>(e.value)); break;
      case kHandleSocket:
        if (e.value != kNoSocketValue) SocketClose(static_cast<Socket>(e.value));
        break;
      default: break;
    }
    ClearHandleEntry(&e);
  }
}

int32_t RuntimeArrayCreate(Vmdb* vmdb, int32_t number, int32_t count, uint16_t element_size) {
  // The range test must come first: the cast to 16 bits would turn 65536 into 0.
  if (!ValidArrayNumber(number) || FindArrayHandle(vmdb, static_cast<uint16_t>(number)) != nullptr) return 2;
  if (count < 1) return 3;
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  if (entry == nullptr) return 2;
  const uint64_t bytes = uint64_t(count) * element_size;
  // The limit is inclusive: 2097152 elements of 8 bytes fill it exactly. It also keeps the size
  // within the entry's 32 bits.
  if (bytes == 0 || bytes + RunArrayBytesInUse(vmdb) > kRunArrayMemoryLimit) return 4;
  // Zeroed, so that no earlier contents of the process heap reach the
  // application.
  void* memory = std::calloc(1, static_cast<size_t>(bytes));
  if (memory == nullptr) return 4;
  const int32_t object = ObjectAdd(ObjectKind::RunArray, memory);
  if (object == 0) {
    std::free(memory);
    return 4;
  }
  *entry = HandleEntry{static_cast<uint32_t>(object), static_cast<uint32_t>(bytes),
                       static_cast<uint16_t>(number + 1), kHandleRunArray};
  return 1;
}

int32_t RuntimeArrayRead(Vmdb* vmdb, int32_t number, uint32_t index, uint16_t element_size, void* destination) {
  bool found = false;
  const uint8_t* element = ArrayElement(vmdb, number, index, element_size, &found);
  if (element == nullptr) return 0;
  std::memcpy(destination, element, element_size);
  return 1;
}

int32_t RuntimeArrayWrite(Vmdb* vmdb, int32_t number, uint32_t index, uint16_t element_size, const void* source) {
  bool found = false;
  uint8_t* element = ArrayElement(vmdb, number, index, element_size, &found);
  // An array that exists but is too short for the index gives 3; one that cannot be resolved gives
  // 2.
  if (element == nullptr) return found ? 3 : 2;
  std::memcpy(element, source, element_size);
  return 1;
}

}  // namespace velmora
