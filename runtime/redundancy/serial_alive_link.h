#pragma once
// The serial alive link between the two units: the active unit sends its
// alive frame about every 60 ms; the passive unit turns what it receives into
// the alive state (0 none seen yet, 1 alive, 2 dead). One link per process.
//
// Lock order: the alive lock is taken before VmdbLock (building the frame
// reads the LAN settings under VmdbLock), never the other way round, and no
// life-cycle request is posted or waited for while it is held.
#include <cstdint>

#include "redundancy/redundancy_timings.h"

namespace velmora {

enum AliveStateValue : uint16_t { kAliveNone = 0, kAliveUp = 1, kAliveDead = 2 };

// Opens the line ("COM5,115200,N,8,1") and starts the link's thread; true
// when it runs (also when it ran already).
bool OpenAliveLink(const char* config);
// Stops the thread between two passes and closes the line.
void CloseAliveLink();
// Usable whether or not the link was ever opened (0 then).
uint16_t GetAliveState();
// The partner as a takeover may judge it, read without the alive lock:
// kAliveNone while no frame has come since the link began receiving,
// kAliveDead once the receiver has seen no frame for more than
// kPartnerSilenceMs, kAliveUp otherwise. Usable before the link is opened
// (kAliveNone then).
uint16_t SettledAliveState();
void StartAliveSending();
void StopAliveSending();

}  // namespace velmora
