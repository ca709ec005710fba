#pragma once
// Files that must never be left half written (code files, settings): written
// aside and put in place by the helpers of files/fresh_file.h, which live
// below the engine so that the stand-ins share them; and whole-file reads
// (the reading of an open file is files/file_contents.h's).
#include <cstdint>
#include <string>
#include <vector>

#include "files/file_contents.h"
#include "files/fresh_file.h"

namespace velmora {

// The whole file, or false (errno telling why) when it cannot be read. Only a
// regular file is read (see OpenFileToRead): anything else at the name is
// refused at once, never waited on, and traced with the name.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* contents);

}  // namespace velmora
