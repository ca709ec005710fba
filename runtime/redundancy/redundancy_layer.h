#pragma once
// The redundancy layer as a whole: the standby thread that makes a unit
// passive and later active, the switch of an active unit to passive, and the
// layer's installation into the supervisor. The product never switches it
// on; tests do, before the runtime main thread starts.
#include <cstdint>

namespace velmora {

enum StandbyStateValue : uint16_t { kStandbyNone = 0, kStandbyFollowing = 1, kStandbyStopRequested = 2 };

// Installs the layer with the runtime mode 1 (this unit is meant to be the
// main one) or 2 (backup).
void SwitchOnRedundancyLayer(uint32_t runtime_mode);

void StartStandbyThread();
void StopStandbyThread();
bool StandbyStopRequested();
uint16_t GetStandbyState();
// Makes an active unit passive, handing its running application to the
// partner, on the runtime main thread. Taken only from a connected partner
// that holds a prepared copy, answers now and acknowledges the application's
// last data; otherwise refused (traced, false) with the application running
// on. The application is then kept aside until the partner is seen to run it,
// and resumes with its own data when nobody took it over. The wait for the
// partner's takeover ends early when the runtime terminates, and the unit
// then does not start following.
bool SwitchToPassive();

}  // namespace velmora
