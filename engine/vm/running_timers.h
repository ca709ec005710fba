#pragma once
// TIME values that advance by themselves: a list in VMDB table 11 that the
// cycle advances by the elapsed cycle time, wrapping at one day.
#include <cstdint>

#include "foundation/elapsed_time.h"
#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

// One entry of table 11.
struct RunningTimer {
  EngineAddr value;  // the TIME value (table 10 or the raw data area)
  uint32_t stamp;    // cycle stamp of its last advance
};
static_assert(sizeof(RunningTimer) == 8);

// One SFC step of table 20.
struct SfcStep {
  uint32_t elapsed;
  uint32_t stamp;
  int16_t state;  // 0 inactive, 1 active, 2 activating, 3 deactivating
  int16_t flag;
};
static_assert(sizeof(SfcStep) == 12);

// One SFC transition of table 21.
struct SfcTransition {
  int16_t value;  // 1: enabled and true
  int16_t brk;
};
static_assert(sizeof(SfcTransition) == 4);

// (value + now - stamp) modulo one day, in unsigned 32-bit arithmetic.
inline uint32_t AdvanceMilliseconds(uint32_t value, uint32_t stamp, uint32_t now) {
  return (value + now - stamp + kDayMs) % kDayMs;
}

// `value` points at a TIME value inside the block. 1 when it runs (already or
// now), 0 when the list is full or the address lies outside the block.
uint8_t StartRunningTimer(Vmdb* vmdb, const void* value);
void StopRunningTimer(Vmdb* vmdb, const void* value);
void AdvanceRunningTimers(Vmdb* vmdb);
void ResetRunningTimers(Vmdb* vmdb);

}  // namespace velmora
