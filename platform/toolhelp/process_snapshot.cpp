#include "toolhelp/process_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmora {

bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    char target[4096];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = 0;
    std::string name(target);
    // An executable replaced while it runs reads "<path> (deleted)".
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    const size_t slash = name.rfind('/');
    processes->push_back({static_cast<pid_t>(pid), slash == std::string::npos ? name : name.substr(slash + 1)});
  }
  closedir(proc);
  return true;
}

}  // namespace velmora
