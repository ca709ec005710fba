/*
 * Turns a failed dlopen into a short reason, preferring what stat finds at the path over the
 * loader's message.
 */
#include "foundation/library_error.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::string LibraryLoadError(const std::string& path) {
  const char* error = dlerror();  // taken first: the stat below must not clear it
  std::string why = error != nullptr ? error : "";
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? "not found" : std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  const std::string repeated = path + ": ";
  // Only a leading path is cut; a message that names another file stays whole.
  if (why.compare(0, repeated.size(), repeated) == 0) why.erase(0, repeated.size());
  return why.empty() ? "does not load" : "does not load (" + why + ")";
}

}  // namespace velmora
