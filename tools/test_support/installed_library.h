#pragma once
// Test support: a built library made the installed kind, its run path
// relative to its own folder, as the project's plug-ins are installed.
#include <gtest/gtest.h>

#include <string>

namespace velmora::testing_support {

// The library's run path (absolute, as the build tree has it: it names
// platform/kovsdk) replaced in place by `run_path`, padded with ':' (empty
// folders, which name nothing) to the length of the built one.
inline std::string WithRunPath(std::string bytes, const std::string& run_path) {
  const size_t inside = bytes.find("platform/kovsdk");
  EXPECT_NE(inside, std::string::npos) << "the build's run path";
  if (inside == std::string::npos) return bytes;
  const size_t start = bytes.rfind('\0', inside) + 1;
  const size_t end = bytes.find('\0', inside);
  EXPECT_LE(run_path.size(), end - start);
  std::string padded = run_path;
  padded.resize(end - start, ':');
  bytes.replace(start, padded.size(), padded);
  return bytes;
}

}  // namespace velmora::testing_support
