/*
 * Reads the system's clocks and time zone, or values set in their place. Each of the three
 * replaceable sources has a flag that chooses between the system and the stored value, and the
 * readers check it on every call. The freezing functions store the value before they raise the
 * flag, so a reader that sees the flag finds a value in place.
 */
#include "foundation/os_clock.h"

#include <atomic>
#include <ctime>

namespace velmora {
namespace {

std::atomic<bool> g_tick_frozen{false};
std::atomic<uint32_t> g_tick{0};

std::atomic<bool> g_wall_frozen{false};
std::atomic<int64_t> g_wall_ms{0};  // UTC milliseconds since 1970

std::atomic<bool> g_zone_fixed{false};
std::atomic<int32_t> g_zone_offset{0};
std::atomic<uint8_t> g_zone_state{0};

// Rounds towards minus infinity, where plain division rounds towards zero. With -1500 ms and 1000
// it gives -2 seconds, which leaves 500 ms, so the milliseconds stay within 0 to 999 before 1970
// too.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

uint32_t ClockTickMs() {
  if (g_tick_frozen.load()) return g_tick.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Dropping the upper bits is what makes the tick wrap at 2^32.
  return static_cast<uint32_t>(ms);
}

int64_t ClockMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

WallTime ClockWallTime() {
  if (g_wall_frozen.load()) {
    const int64_t ms = g_wall_ms.load();
    const int64_t seconds = FloorDiv(ms, 1000);
    return WallTime{seconds, static_cast<int32_t>(ms - seconds * 1000)};
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000000)};
}

ZoneInfo ClockZoneAt(int64_t utc_seconds) {
  if (g_zone_fixed.load()) {
    return ZoneInfo{g_zone_offset.load(), static_cast<ZoneState>(g_zone_state.load())};
  }
  const time_t t = static_cast<time_t>(utc_seconds);
  tm local{};
  // The conversion fails when the year does not fit its field; the zone then counts as UTC with an
  // unknown state.
  if (localtime_r(&t, &local) == nullptr) return ZoneInfo{0, ZoneState::Unknown};
  const ZoneState state = local.tm_isdst > 0    ? ZoneState::Daylight
                          : local.tm_isdst == 0 ? ZoneState::Standard
                                                : ZoneState::Unknown;
  return ZoneInfo{static_cast<int32_t>(local.tm_gmtoff), state};
}

void ClockFreezeTick(uint32_t tick) {
  g_tick.store(tick);
  g_tick_frozen.store(true);
}

// Moves the stored tick whether or not it is frozen, but readers see it only while it is; a later
// freeze overwrites it.
void ClockStepTick(uint32_t milliseconds) { g_tick.fetch_add(milliseconds); }

void ClockFreezeWallTime(int64_t utc_seconds, int32_t milliseconds) {
  g_wall_ms.store(utc_seconds * 1000 + milliseconds);
  g_wall_frozen.store(true);
}

void ClockStepWallTime(int64_t milliseconds) { g_wall_ms.fetch_add(milliseconds); }

void ClockFixZone(int32_t offset_seconds, ZoneState state) {
  g_zone_offset.store(offset_seconds);
  g_zone_state.store(static_cast<uint8_t>(state));
  g_zone_fixed.store(true);
}

void ClockReleaseAll() {
  g_tick_frozen.store(false);
  g_wall_frozen.store(false);
  g_zone_fixed.store(false);
}

}  // namespace velmora
