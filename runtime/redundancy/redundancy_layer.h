#pragma once
// The redundancy layer as a whole: its installation into the supervisor, the
// opening and closing of the alive link, the server and the follower, and
// the role thread that decides the unit's role (role_thread.h). The product
// never switches it on; tests do, before the runtime main thread starts.
#include <cstdint>

namespace velmora {

// Installs the layer with the runtime mode 1 (this unit is meant to be the
// main one) or 2 (backup).
void SwitchOnRedundancyLayer(uint32_t runtime_mode);

}  // namespace velmora
