// Entry names come from the cabinet: whatever they hold, the path taken
// from one stays below the folder it is unpacked into.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wceload/cabinet_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string path;
  if (!velmora::CabinetEntryPath(name, &path)) {
    if (!path.empty()) std::abort();
    return 0;
  }
  if (path.empty() || path.size() != name.size() || path.front() == '/' || path.back() == '/') std::abort();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) std::abort();
    start = end + 1;
  }
  return 0;
}
