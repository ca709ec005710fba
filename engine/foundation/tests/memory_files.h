#pragma once
// Test support: the memory files of the test process, where OpenLibrary keeps
// the sealed copy of each library it loaded, named after the library's file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora {

// The descriptors of the test process that are memory files named `name`.
inline std::vector<int> MemoryFilesNamed(const std::string& name) {
  std::vector<int> found;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("/memfd:" + name + " ")) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// The bytes of the one memory file named `name`; "no copy" or "several
// copies" otherwise.
inline std::string MemoryFileBytes(const std::string& name) {
  const std::vector<int> copies = MemoryFilesNamed(name);
  if (copies.size() != 1) return copies.empty() ? "no copy" : "several copies";
  std::ifstream in("/proc/self/fd/" + std::to_string(copies[0]), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora
