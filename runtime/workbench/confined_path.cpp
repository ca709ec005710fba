/*
 * Turns a name into a native path under the program directory. The name is first checked as text,
 * then split into folder and leaf, and the folder is resolved before the containment test, so
 * links within it are followed first. Both public functions share these steps and differ in the
 * leaf: one resolves an existing leaf, the other keeps the entry itself.
 */
#include "workbench/confined_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/program_dir.h"

namespace velmora {
namespace {

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The '/' behind the prefix keeps out a sibling that merely begins with the root's spelling: with
// root /a/b, /a/b/c passes and /a/bc does not. An empty path, which is how RealPath reports
// failure, is refused.
bool Inside(const std::string& root, const std::string& path) {
  return !path.empty() && (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                            path[root.size()] == '/'));
}

// The name as a relative native path; empty when it may not be used.
std::string Relative(const char* name) {
  if (name == nullptr || name[0] == '\0') return {};
  std::string relative;
  for (const char* p = name; *p != '\0'; ++p) relative += *p == '\\' ? '/' : *p;
  if (relative[0] == '/' || (relative.size() >= 2 && relative[1] == ':')) return {};
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    // Backslashes are already slashes here, so a\..\b is caught too, while a part such as ..x
    // passes.
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return {};
    start = end + 1;
  }
  if (relative.back() == '/') return {};
  return relative;
}

struct Split {
  std::string root;    // the program directory, resolved, no trailing '/'
  std::string folder;  // the name's folder, resolved, inside root
  std::string leaf;
};

bool SplitInside(const char* name, Split* out) {
  const std::string relative = Relative(name);
  if (relative.empty()) return false;
  out->root = RealPath(ProgramDirectory());
  if (out->root.empty()) return false;
  const size_t slash = relative.rfind('/');
  // Without a slash this is the root plus "/", which resolves to the root itself and passes Inside
  // as equal.
  const std::string folder = out->root + "/" + (slash == std::string::npos ? "" : relative.substr(0, slash));
  out->leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  out->folder = RealPath(folder);
  return Inside(out->root, out->folder);
}

}  // namespace

std::string ConfinedPath(const char* name) {
  Split split;
  if (!SplitInside(name, &split)) return {};
  const std::string entry = split.folder + "/" + split.leaf;
  struct stat st {};
  if (lstat(entry.c_str(), &st) != 0) return entry;  // not there yet: created in its folder
  // A link whose target does not exist resolves to an empty text and is refused.
  const std::string real = RealPath(entry);
  return Inside(split.root, real) ? real : std::string();
}

std::string ConfinedEntry(const char* name) {
  Split split;
  if (!SplitInside(name, &split)) return {};
  const std::string entry = split.folder + "/" + split.leaf;
  struct stat st {};
  if (lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !Inside(split.root, RealPath(entry))) return {};
  return entry;
}

}  // namespace velmora
