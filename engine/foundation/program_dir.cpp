/*
 * Builds paths by plain text work: separators are rewritten, then the SDK's directory, asked for
 * anew on each call, is put in front.
 */
#include "foundation/program_dir.h"

#include <climits>

#include "kovsdk/kovsdk.h"

namespace velmora {

std::string ProgramDirectory() {
  char buffer[PATH_MAX];
  kov_GetCurrentDirectory(buffer, sizeof buffer);
  std::string dir = buffer;
  if (dir.empty()) return "./";  // the SDK's directory did not fit
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string NativePath(const char* path) {
  std::string native = path != nullptr ? path : "";
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string ProgramPath(const char* name) { return ProgramDirectory() + NativePath(name); }

std::string ApplicationPath(const char* name) {
  // Converted before the test, so that a leading backslash counts as well: "\a\b" becomes "/a/b"
  // and stays outside the program directory.
  std::string native = NativePath(name);
  return !native.empty() && native[0] == '/' ? native : ProgramDirectory() + native;
}

}  // namespace velmora
