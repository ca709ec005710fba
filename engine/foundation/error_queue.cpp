/*
 * Keeps two lists inside the VMDB block and one in process memory. The VMDB routines fetch the
 * status and the table first, give up when either is missing, and hold the stored count against
 * the table's real size before indexing. Posting appends and popping takes from the front, so the
 * records stay packed from slot 0. The error flag drops with the last record, while nothing here
 * clears the unresolved flag.
 */
#include "foundation/error_queue.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

// How many records the table really holds. The count words come back from a
// saved block ("j8.hot"), so they are never trusted beyond the table.
int QueueCapacity(const Vmdb* vmdb) {
  // The division drops a partial record at the end: 20 bytes hold 2 records, while 200 bytes hold
  // 25, cut to 16.
  const uint64_t records = VmdbTableBytes(vmdb, kTableErrorQueue) / sizeof(ErrorQueueEntry);
  return static_cast<int>(std::min<uint64_t>(records, kErrorQueueCapacity));
}

int NameCapacity(const Vmdb* vmdb) {
  const uint64_t names = VmdbTableBytes(vmdb, kTableUnresolvedNames) / kUnresolvedNameSize;
  return static_cast<int>(std::min<uint64_t>(names, kUnresolvedNameCapacity));
}

void ZeroOutputs(uint16_t* code, uint16_t* argument, uint32_t* position) {
  if (code != nullptr) *code = 0;
  if (argument != nullptr) *argument = 0;
  if (position != nullptr) *position = 0;
}

// No lock: the runtime pushes nothing and only the information query pops.
uint16_t system_errors[kSystemErrorCapacity];

}  // namespace

void PostEngineError(Vmdb* vmdb, uint16_t code, uint16_t argument, uint32_t position) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  auto* queue = VmdbTableAs<ErrorQueueEntry>(vmdb, kTableErrorQueue);
  if (status == nullptr || queue == nullptr) return;
  const int capacity = QueueCapacity(vmdb);
  const int count = std::min<int>(status->error_count, capacity);
  if (count >= capacity) return;
  queue[count] = {code, argument, position};
  status->error_count = static_cast<uint16_t>(count + 1);
  status->flags |= kStatusErrors;
}

int PopEngineError(Vmdb* vmdb, uint16_t* code, uint16_t* argument, uint32_t* position) {
  // Done before the early returns, so the outputs are 0 on every path that returns 0.
  ZeroOutputs(code, argument, position);
  VmdbStatus* status = GetVmdbStatus(vmdb);
  auto* queue = VmdbTableAs<ErrorQueueEntry>(vmdb, kTableErrorQueue);
  if (status == nullptr || queue == nullptr) return 0;
  const int count = std::min<int>(status->error_count, QueueCapacity(vmdb));
  if (count == 0) return 0;
  const ErrorQueueEntry oldest = queue[0];
  // The oldest record is copied out first because this overwrites slot 0. With a count of 3, two
  // records move down; with 1, nothing moves.
  std::memmove(&queue[0], &queue[1], sizeof(ErrorQueueEntry) * static_cast<size_t>(count - 1));
  // Writing back the bounded count also repairs a stored one that was too large: 500 in a table of
  // 16 becomes 15.
  status->error_count = static_cast<uint16_t>(count - 1);
  if (count == 1) status->flags &= static_cast<uint16_t>(~kStatusErrors);
  if (code != nullptr) *code = oldest.code;
  if (argument != nullptr) *argument = oldest.argument;
  if (position != nullptr) *position = oldest.position;
  return 1;
}

void AddUnresolvedName(Vmdb* vmdb, const char* name) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  char* names = VmdbTableAs<char>(vmdb, kTableUnresolvedNames);
  if (status == nullptr || names == nullptr || name == nullptr) return;
  status->flags |= kStatusUnresolved;
  const int count = status->unresolved_count;
  if (count >= NameCapacity(vmdb)) return;

  char* entry = names + count * kUnresolvedNameSize;
  // The copies below write no NUL, so the terminator comes from this zeroing.
  std::memset(entry, 0, kUnresolvedNameSize);
  // At most 16 bytes of the name are read, so a length of 16 means 16 or more.
  const size_t length = strnlen(name, kUnresolvedNameSize);
  if (length < kUnresolvedNameSize) {
    std::memcpy(entry, name, length);
  } else {
    // ABCDEFGHIJKLMNOP becomes ABCDEFGHIJKLM.., with the dots in bytes 13 and 14 and the zero in
    // byte 15.
    std::memcpy(entry, name, kUnresolvedNameSize - 3);
    std::memcpy(entry + kUnresolvedNameSize - 3, "..", 2);
  }
  status->unresolved_count = static_cast<uint16_t>(count + 1);
}

const char* GetUnresolvedName(Vmdb* vmdb, int index) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  const char* names = VmdbTableAs<char>(vmdb, kTableUnresolvedNames);
  if (status == nullptr || names == nullptr || index < 0) return nullptr;
  if (index >= std::min<int>(status->unresolved_count, NameCapacity(vmdb))) return nullptr;
  return names + index * kUnresolvedNameSize;
}

void PushSystemError(uint16_t code) {
  for (uint16_t& slot : system_errors) {
    // Zero marks a free slot, so pushing code 0 leaves the list as it was.
    if (slot == 0) {
      slot = code;
      return;
    }
  }
}

int PopSystemError(uint16_t* code) {
  const uint16_t first = system_errors[0];
  if (code != nullptr) *code = first;
  if (first == 0) return 0;
  std::memmove(&system_errors[0], &system_errors[1], sizeof(system_errors) - sizeof(system_errors[0]));
  // The move leaves the last slot's old value in place; without this a full list would repeat its
  // last code and never have a free slot again.
  system_errors[kSystemErrorCapacity - 1] = 0;
  return 1;
}

}  // namespace velmora
