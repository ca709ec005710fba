#pragma once
// Files that must never be left half written (code files, settings): the new
// contents go to a temporary file beside the target, are flushed to the disk
// and then renamed over it, so a crash or a full disk leaves the old file whole.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// True when the whole contents reached the disk under `path` (a native path);
// the file gets `mode` (a private key: 0600) from its first byte on.
bool WriteFileAtomically(const std::string& path, const void* bytes, uint64_t size, uint32_t mode = 0644);

// Renames `from` over `to` and makes the rename itself survive a power loss.
bool ReplaceFileDurably(const std::string& from, const std::string& to);

// The whole file, or false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* contents);

}  // namespace velmora
