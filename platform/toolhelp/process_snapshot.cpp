#include "toolhelp/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "folders/controller_folders.h"

namespace velmora {
namespace {

// An environment larger than this is not read to its end; the settings that
// place a process are near its start in every environment seen.
constexpr size_t kEnvironmentReadLimit = 1 << 20;

// The file name of the process's executable; none when it cannot be read.
std::optional<std::string> ExecutableName(const std::string& pid) {
  char target[4096];
  const std::string link = "/proc/" + pid + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  std::string name(target, static_cast<size_t>(length));
  // An executable replaced while it runs reads "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The controller root the process's environment names; none when the
// environment cannot be read.
std::optional<std::string> ControllerRootOf(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/environ";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string block;
  char buffer[4096];
  ssize_t n = 0;
  while (block.size() < kEnvironmentReadLimit && (n = read(fd, buffer, sizeof buffer)) > 0) {
    block.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (n < 0) return std::nullopt;
  const std::optional<std::string> root = EnvironmentValue(block, "VELMORA_CONTROLLER_ROOT");
  const std::optional<std::string> home = EnvironmentValue(block, "HOME");
  return ControllerRootFor(root ? root->c_str() : nullptr, home ? home->c_str() : nullptr);
}

}  // namespace

std::optional<std::string> EnvironmentValue(std::string_view block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(at, end - at);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) {
  processes->clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  const std::string own_root = ControllerRoot();
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::optional<std::string> name = ExecutableName(entry->d_name);
    if (!name) continue;
    // The caller's own environment may have changed since it started, which
    // /proc does not show: it is of its own controller in any case.
    if (pid != self && ControllerRootOf(entry->d_name) != own_root) continue;
    processes->push_back({static_cast<pid_t>(pid), *name});
  }
  closedir(proc);
  return true;
}

}  // namespace velmora
