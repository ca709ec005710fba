/*
 * Keeps a dense list of TIME value addresses in the block and adds elapsed milliseconds to the
 * listed values. Starting a value appends an entry with the current cycle stamp, advancing adds
 * the time since that stamp and moves the stamp on, and stopping closes the gap. The entry count
 * lives in VmdbStatus, and time moves on only when cycle_stamp has changed between two advances.
 */
#include "vm/running_timers.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

struct TimerList {
  RunningTimer* entries = nullptr;
  uint32_t capacity = 0;
  VmdbStatus* status = nullptr;
};

// Callers test status and entries for null before CountOf, which dereferences status. The capacity
// is cut to what the table's bytes hold: 100 bytes give at most 12 entries of 8 bytes.
TimerList ListOf(Vmdb* vmdb) {
  TimerList list;
  list.status = GetVmdbStatus(vmdb);
  list.entries = VmdbTableAs<RunningTimer>(vmdb, kTableRunningTimers);
  if (list.entries != nullptr) {
    const uint64_t fit = VmdbTableBytes(vmdb, kTableRunningTimers) / sizeof(RunningTimer);
    list.capacity = vmdb->tables[kTableRunningTimers].capacity;
    if (list.capacity > fit) list.capacity = static_cast<uint32_t>(fit);
  }
  return list;
}

// A count from a damaged block never reaches past the table.
uint32_t CountOf(const TimerList& list) {
  const uint32_t count = list.status->running_timer_count;
  return count < list.capacity ? count : (list.capacity > 0 ? list.capacity - 1 : 0);
}

}  // namespace

uint8_t StartRunningTimer(Vmdb* vmdb, const void* value) {
  TimerList list = ListOf(vmdb);
  const EngineAddr address = ToEngine(vmdb, value);
  if (list.status == nullptr || list.entries == nullptr || address == 0) return 0;
  const uint32_t count = CountOf(list);
  for (uint32_t i = 0; i < count; ++i) {
    // A timer already listed keeps its old stamp, so starting it again loses no time.
    if (list.entries[i].value == address) return 1;
  }
  // One slot stays free, matching the limit in CountOf: a capacity of 10 takes 9 timers.
  if (count + 1 >= list.capacity) return 0;
  list.entries[count] = RunningTimer{address, list.status->cycle_stamp};
  list.status->running_timer_count = static_cast<uint16_t>(count + 1);
  return 1;
}

void StopRunningTimer(Vmdb* vmdb, const void* value) {
  TimerList list = ListOf(vmdb);
  const EngineAddr address = ToEngine(vmdb, value);
  if (list.status == nullptr || list.entries == nullptr || address == 0) return;
  const uint32_t count = CountOf(list);
  for (uint32_t i = 0; i < count; ++i) {
    if (list.entries[i].value != address) continue;
    // Closes the gap and keeps the order; with count 5 and i 1, three entries move down.
    std::memmove(&list.entries[i], &list.entries[i + 1], (count - 1 - i) * sizeof(RunningTimer));
    list.entries[count - 1] = RunningTimer{};
    list.status->running_timer_count = static_cast<uint16_t>(count - 1);
    return;
  }
}

void AdvanceRunningTimers(Vmdb* vmdb) {
  TimerList list = ListOf(vmdb);
  if (list.status == nullptr || list.entries == nullptr) return;
  const uint32_t now = list.status->cycle_stamp;
  const uint32_t count = CountOf(list);
  for (uint32_t i = 0; i < count; ++i) {
    RunningTimer& timer = list.entries[i];
    if (timer.value == 0 || timer.stamp == now) continue;
    void* value = FromEngine(vmdb, timer.value, sizeof(uint32_t));
    // The added day absorbs a stamp that wrapped: value 500, stamp 86399990 and now 10 give 520.
    if (value != nullptr) StoreU32(value, AdvanceMilliseconds(LoadU32(value), timer.stamp, now));
    timer.stamp = now;
  }
}

// Clearing the count is enough, since entries beyond it are not read. Active SFC steps take the
// current stamp while their elapsed time stays.
void ResetRunningTimers(Vmdb* vmdb) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return;
  status->running_timer_count = 0;
  auto* steps = VmdbTableAs<SfcStep>(vmdb, kTableSfcSteps);
  if (steps == nullptr) return;
  uint64_t count = vmdb->tables[kTableSfcSteps].capacity;
  const uint64_t fit = VmdbTableBytes(vmdb, kTableSfcSteps) / sizeof(SfcStep);
  if (count > fit) count = fit;
  for (uint64_t i = 0; i < count; ++i) {
    if (steps[i].state == 1) steps[i].stamp = status->cycle_stamp;
  }
}

}  // namespace velmora
