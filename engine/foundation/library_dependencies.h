#pragma once
// The libraries a plug-in looks for beside itself. An installed plug-in names
// the project's shared libraries it needs (DT_NEEDED) and finds them through
// a run path relative to its own file ("$ORIGIN/.."). OpenLibrary hands the
// loader a sealed copy of the file, whose "$ORIGIN" is not the plug-in's
// folder, so these libraries are loaded first from where the plug-in's own
// file would find them, each read, checked and copied as the plug-in is; the
// loader then takes them by name.
//
// The dynamic section is hostile input as every header is: every entry and
// string is read through LibraryBytes within the file, and a string that does
// not end inside the string table is not taken.
#include <string>
#include <vector>

#include "foundation/library_extent.h"

namespace velmora {

// The paths of the needed libraries that the run path (DT_RUNPATH, else
// DT_RPATH) finds under "$ORIGIN" or "${ORIGIN}", with `origin` (the folder
// of the library's file, without a trailing '/') put in: every candidate in
// run-path order, for each needed library in its order; the caller loads
// the first that exists. Empty when the file names none or its dynamic
// section cannot be read. The layout must have passed LibraryLayoutFault.
std::vector<std::vector<std::string>> OriginDependencies(const LibraryBytes& file, const std::string& origin);

}  // namespace velmora
