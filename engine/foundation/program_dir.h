#pragma once
// The program directory: the folder of "j8.cod", "Config.bin", "FB\" and
// "VADA\". It is the controller SDK's program directory (KOVSDK), so that the
// main program and every library that carries its own build of this code see
// the same folder. It defaults to the executable's folder and can be set once
// at start.
//
// Paths the engine handles are written as on the controller: a backslash is a
// directory separator. Names the engine builds ("FB\", "VADA\IoDll\", "j8.cod")
// resolve under the program directory through ProgramPath.
#include <string>

namespace velmora {

// Native form, ending in '/'.
std::string ProgramDirectory();
// For the start of the process: the folder must exist. False leaves the
// directory as it was.
bool SetProgramDirectory(const char* path);
// Undoes SetProgramDirectory: back to the SDK's setting or default.
void ResetProgramDirectory();

// The path with every backslash turned into '/'.
std::string NativePath(const char* path);
// ProgramDirectory() followed by the name in native form.
std::string ProgramPath(const char* name);
// A path the application names: in native form, under the program directory
// unless it begins with a separator.
std::string ApplicationPath(const char* name);

}  // namespace velmora
