#pragma once
// The restart block's work: find the restart program beside the runtime,
// start it, and ask the runtime's own window to end the runtime.
#include <cstdint>
#include <optional>

#include "kov/kov_host.h"

namespace velmora::fb {

inline constexpr uint32_t kRestartPathCapacity = 260;  // characters, NUL included

// The 528-byte instance: the path in 16-bit characters, as the controller keeps it.
struct RestartInstance {
  char16_t path[kRestartPathCapacity];
  uint32_t present;   // 1 when the restart program was found at init
  uint32_t previous;  // previous enable
};
static_assert(sizeof(RestartInstance) == 528);

// The runtime's executable name, compared exactly.
inline constexpr char kRuntimeExeName[] = "Velmora.exe";

// Instance init: the path of "FB\Fb_Kov_Restart.exe" under the program
// directory, whether that file exists, previous enable 0. A directory too
// long for the path leaves the program missing.
void InitRestartInstance(RestartInstance* instance);
// Starts the restart program; when it started, posts the terminate message to
// the runtime's window. True when the process was created. A program that
// does not start, and a runtime whose window is not found (the restart
// program then waits for an end that nobody asks for), are traced.
bool StartRestart(const RestartInstance& instance);
// A rising edge of the enable while the restart program is missing: traced
// with the file looked for, since the block then does nothing at all.
void TraceRestartMissing(const RestartInstance& instance);

// The window the last search found: the library-wide state of the block.
const std::optional<RegisteredWindow>& LastRuntimeWindow();

}  // namespace velmora::fb
