#pragma once
// The serial alive link between the two units: the active unit sends its
// alive frame about every 60 ms; the passive unit turns what it receives into
// the alive state (0 none seen yet, 1 alive, 2 dead) for the operator's
// display. Every pass, sending or receiving, tells the role machine whether a
// whole frame of the partner came in it (role_feed.h). One link per process.
//
// Lock order: the alive lock is taken before VmdbLock (building the frame
// reads the LAN settings under VmdbLock), never the other way round, and no
// life-cycle request is posted or waited for while it is held; the role
// feed's lock (innermost) is taken under it.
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
void StartAliveSending();
void StopAliveSending();

}  // namespace velmora
