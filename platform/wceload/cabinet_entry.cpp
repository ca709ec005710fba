#include "wceload/cabinet_entry.h"

#include <utility>

namespace velmora {

bool CabinetEntryPath(std::string_view name, std::string* path) {
  path->clear();
  if (name.empty() || name.size() > kMaxCabinetName) return false;
  std::string joined;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // An empty first part is a leading separator: an absolute name.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const auto u = static_cast<unsigned char>(c);
      // A colon names a drive or a stream.
      if (u < 0x20 || u == 0x7F || c == ':') return false;
    }
    if (!joined.empty()) joined += '/';
    joined += part;
    start = end + 1;
  }
  *path = std::move(joined);
  return true;
}

}  // namespace velmora
