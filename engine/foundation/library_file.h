#pragma once
// Plug-in libraries are looked at before they are loaded. The loader blocks
// on a FIFO at the name, opens a device, and maps a file cut short (an
// interrupted copy) past its end, which ends the process with SIGBUS at the
// first touch: the start would crash with no file named. Every loader of a
// library file (I/O drivers, block libraries, module libraries, the retain
// hooks, the operator's module list) goes through OpenLibrary, so such a file
// is refused with why, as a missing one is.
//
// Links are followed: an installation may name a library by a link, and the
// loader follows it too, so the file checked is the one loaded. The check
// guards against accidents, not against a writer of the folder: whoever can
// write a plug-in folder can put any code there, so the file is checked by
// its name and then loaded by the same name.
#include <string>

namespace velmora {

// Why the library file at `path` must not be handed to the loader: "not a
// regular file", "truncated to 5000 of the 123456 bytes its headers declare",
// "damaged: its headers declare more bytes than a file can hold", "cannot be
// read (...)"; "" when it may (also when there is no file: the loader's own
// failure then says so).
std::string LibraryFileFault(const std::string& path);

// The library loaded with RTLD_NOW | RTLD_LOCAL when LibraryFileFault finds
// nothing wrong; null otherwise, with the fault or the loader's failure (see
// LibraryLoadError) in `why` when given.
void* OpenLibrary(const std::string& path, std::string* why = nullptr);

}  // namespace velmora
