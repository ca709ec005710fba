#pragma once
// Why a plug-in library gave nothing, in words an operator can act on: the
// loaders trace nothing themselves, and the start that misses the library
// says where it was looked for and what these texts say.
#include <string>

namespace velmora {

// After dlopen of `path` failed: "not found" when there is no file there,
// else the loader's own message without the path it repeats.
std::string LibraryLoadError(const std::string& path);

}  // namespace velmora
