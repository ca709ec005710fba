#pragma once
// Tests and benchmarks: the simulated controller's program directory set for
// the running process and put back. The runtime itself never sets it: it takes
// the directory the SDK gives (kovsdk_settings.h, KOVSDK_PROGRAM_DIR).
#include "kovsdk/kovsdk_sim.h"

namespace velmora {

// The folder must exist; false leaves the directory as it was.
inline bool SetProgramDirectory(const char* path) {
  return path != nullptr && kovsim_SetProgramDirectory(path) == 1;
}
// Back to the SDK's setting or default.
inline void ResetProgramDirectory() { kovsim_SetProgramDirectory(nullptr); }

}  // namespace velmora
