#pragma once
// The signals the workbench compiles into the code image (extension word 16):
// signal i (from 1) is a u32 point count n and n points of a u32 time in ms
// and a 32-bit float value, times in non-decreasing order, two points with
// the same time making a step. The playback block and the signal-value
// standard function read them through here.
//
// The image arrives from outside: a signal is found only when all its points
// lie inside the running image, so the value routine never reads past it.
#include <cstdint>

#include "foundation/engine_address.h"

namespace velmora {

struct Vmdb;

// Signal `number` of the running code with the time of its last point; null
// (and *last_time 0) when the code has no such signal, when it has fewer than
// two points or when its points do not lie inside the image.
const uint8_t* FindSignalTable(Vmdb* vmdb, int32_t number, uint32_t* last_time);

// The signal at a code address kept in a block's instance, checked again
// against the running image as FindSignalTable checks it; null otherwise.
const uint8_t* SignalAtCode(Vmdb* vmdb, CodeAddr address);

// The signal's value at a time: 0 without points, the only value of one
// point; else the value at the last point at or before the time, interpolated
// linearly towards the next later point and held at both ends. `signal`
// comes from FindSignalTable or SignalAtCode.
float SignalTableValueAt(const uint8_t* signal, uint32_t time_ms);

}  // namespace velmora
