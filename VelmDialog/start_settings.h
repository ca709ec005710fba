#pragma once
// The main program's start settings. Every start option is also an
// environment setting (the option wins), and the program puts the options it
// was given into its own environment: the processes it starts, the restart
// program among them, hand them to the runtime they start again without
// arguments, which then starts the way this one did. The program directory
// and the program's own executable are handed over the same way.
//
//   --dir DIR              KOVSDK_PROGRAM_DIR (see kovsdk/kovsdk_settings.h)
//   --event-port PORT      VELMORA_EVENT_PORT      (default 9000; 0: any free one)
//   --discovery-port PORT  VELMORA_DISCOVERY_PORT  (default 11173; 0: none)
//   --headless             VELMORA_HEADLESS=1
//   the executable         VELMORA_RUNTIME_PROGRAM (set by the program only)
//   --help                 the usage on standard output, nothing started
#include <optional>

namespace velmora {

// Reads the command line into the settings. Nothing when the program is to
// start; else the exit code to end with at once: 0 after --help, 2 for a
// refused option, named with the reason on standard error.
std::optional<int> ReadStartOptions(int argc, char** argv);

// Applies the settings to the runtime and hands them over through the
// environment; `headless` tells whether to run without a window. 0, or 2 for
// a setting refused as its option would be (a port setting that holds no
// port number, a program directory that is no folder). Runs before any
// thread starts, as it changes the environment.
int ApplyStartSettings(bool* headless);

}  // namespace velmora
