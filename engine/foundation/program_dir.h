#pragma once
// The program directory: the folder of "j8.cod", "Config.bin", "FB\" and
// "VADA\". It is the controller SDK's program directory (KOVSDK), so that the
// main program and every library that carries its own build of this code see
// the same folder: the executable's folder unless the SDK is set up to give
// another.
//
// Paths the engine handles are written as on the controller: a backslash is a
// directory separator. Names the engine builds ("FB\", "VADA\IoDll\", "j8.cod")
// resolve under the program directory through ProgramPath.
#include <string>

namespace velmora {

// Native form, ending in '/'.
std::string ProgramDirectory();

// The path with every backslash turned into '/'.
std::string NativePath(const char* path);
// ProgramDirectory() followed by the name in native form.
std::string ProgramPath(const char* name);
// A path the application names: in native form, under the program directory
// unless it begins with a separator.
std::string ApplicationPath(const char* name);

}  // namespace velmora
