#pragma once
// Elapsed milliseconds between two 32-bit stamps, as every part of the engine
// counts them: the stamps are the millisecond tick or the time of day, and an
// elapsed time is taken modulo a day, so it comes out right across the day
// wrap of a time-of-day stamp and the 32-bit wrap of the tick alike.
#include <cstdint>

namespace velmora {

// Milliseconds in a day.
constexpr uint32_t kDayMs = 86400000;

// The time from stamp `then` to the later stamp `now`: ((now - then + 86400000)
// mod 2^32) mod 86400000, never more than 86399999. The earlier stamp comes
// first, as the name says.
constexpr uint32_t ElapsedMsFromTo(uint32_t then, uint32_t now) { return (now - then + kDayMs) % kDayMs; }

}  // namespace velmora
