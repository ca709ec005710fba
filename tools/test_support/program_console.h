#pragma once
// Test support: the program's console entry (velmora_console_line), exported
// by the test executable as the runtime exports it, for the tests of a
// library below the engine that carries its own copy of the console
// (foundation/console_lines.h): every line that copy hands to the program is
// kept here for the test to read, and none reaches standard error. The
// executable must carry no engine foundation of its own, whose copy defines
// the same entry.
#include <string>

namespace velmora::testing_support {

// The lines handed to the program's console so far, each ended by "\n" ("E "
// before a line of standard error, "O " before one of standard output), and
// from now on none.
std::string TakeProgramConsole();

}  // namespace velmora::testing_support
