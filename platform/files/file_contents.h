#pragma once
// Whole files read into memory, for the readers of files that anyone with the
// folder's write access may have replaced: only what OpenFileToRead accepts
// is read, so a FIFO or a device at the name is refused, never waited on.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The rest of an open file, to its end; the descriptor stays open. False,
// with errno telling why, when a read failed.
bool ReadWholeFile(int fd, std::vector<uint8_t>* contents);

// The whole regular file at `path` (see OpenFileToRead); false with errno
// telling why when it cannot be opened or read, OwnFileRefusal naming a
// refusal. Traces nothing: the caller names the file in its own report.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>* contents);

}  // namespace velmora
