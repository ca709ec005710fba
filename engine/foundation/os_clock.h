#pragma once
// The clock sources of the engine: the millisecond tick and the wall clock with
// its time zone. By default they follow the system; tests freeze and step them
// so that tick wrap-around and calendar cases are reproducible. Each build of
// the engine library has its own sources.
#include <cstdint>

namespace velmora {

// Time-zone state as the platform reports it. Invalid stands for a report the
// engine cannot interpret.
enum class ZoneState : uint8_t { Unknown, Standard, Daylight, Invalid };

struct WallTime {
  int64_t seconds;       // UTC seconds since 1970-01-01 00:00:00
  int32_t milliseconds;  // 0-999
};

struct ZoneInfo {
  int32_t offset_seconds;  // local time minus UTC
  ZoneState state;
};

// u32 milliseconds since the system started; wraps after about 49.7 days.
uint32_t ClockTickMs();
// Nanoseconds of the system's monotonic clock, never frozen: what absolute
// deadlines are set on (SleepUntilNs of os_thread.h).
int64_t ClockMonotonicNs();
WallTime ClockWallTime();
// The zone in force at the given UTC moment.
ZoneInfo ClockZoneAt(int64_t utc_seconds);

// Test controls. A frozen source keeps its value until stepped or released.
void ClockFreezeTick(uint32_t tick);
void ClockStepTick(uint32_t milliseconds);  // wraps like the real tick
void ClockFreezeWallTime(int64_t utc_seconds, int32_t milliseconds);
void ClockStepWallTime(int64_t milliseconds);
void ClockFixZone(int32_t offset_seconds, ZoneState state);
// Back to the system's tick, wall clock and zone.
void ClockReleaseAll();

}  // namespace velmora
