#pragma once
// Names from the workbench resolved inside the program directory.
#include <string>

namespace velmora {

// The native path of `name` (backslashes and slashes both separate folders)
// inside the program directory, or an empty text when the name is empty,
// absolute, holds a ".." part, or leads outside through a link. For a name
// that does not exist yet, its folder must exist inside.
std::string ConfinedPath(const char* name);

// The same for removing the name itself: the folder must lie inside, and the
// name, when it is a link, must also resolve inside. The result names the
// entry, not what a link points to.
std::string ConfinedEntry(const char* name);

}  // namespace velmora
