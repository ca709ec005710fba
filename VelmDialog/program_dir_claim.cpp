#include "program_dir_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "foundation/console_lines.h"
#include "foundation/program_dir.h"
#include "window_registry/window_registry.h"

namespace velmora {
namespace {

// How often a restarted runtime tries the lock again while it waits.
constexpr std::chrono::milliseconds kRetry{20};

// A number in `base` (10, or 16 in lower case as /proc writes it) that is all
// of `text`; none for anything else.
std::optional<unsigned long long> Number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (~0ULL - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  return value;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t end = line.find_first_of(" \t", at);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > at) words.push_back(line.substr(at, stop - at));
    at = stop;
  }
  return words;
}

// One held flock of /proc/locks: "1: FLOCK  ADVISORY  WRITE 17546 fe:00:10953314 0 EOF".
// A waiting one ("1: -> FLOCK ...") and every other kind of lock are none.
struct HeldFlock {
  pid_t pid;
  unsigned long long major, minor, inode;
};
std::optional<HeldFlock> ParseFlock(std::string_view line) {
  const std::vector<std::string_view> w = Words(line);
  if (w.size() < 6 || w[1] != "FLOCK") return std::nullopt;
  const std::string_view file = w[5];
  const size_t first = file.find(':');
  const size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid = Number(w[4], 10);
  const auto major = Number(file.substr(0, first), 16);
  const auto minor = Number(file.substr(first + 1, second - first - 1), 16);
  const auto inode = Number(file.substr(second + 1), 10);
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long long>(INT32_MAX) || !major || !minor || !inode) {
    return std::nullopt;
  }
  return HeldFlock{static_cast<pid_t>(*pid), *major, *minor, *inode};
}

// The process holding the lock on the open folder; 0 when none can be named.
pid_t HolderOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return 0;
  std::ifstream in("/proc/locks");
  const std::string locks((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FlockHolder(locks, info.st_dev, info.st_ino).value_or(0);
}

// The restart program's setting, taken out of the environment.
std::optional<pid_t> TakeRestartSetting() {
  const char* text = std::getenv(kRestartOfSetting);
  std::optional<unsigned long long> pid = text != nullptr ? Number(text, 10) : std::nullopt;
  unsetenv(kRestartOfSetting);
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long long>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// As a second copy of the windowed program does: the first one's window is
// shown again, so the operator finds the runtime that is there.
void ShowHolderWindow(pid_t holder) {
  if (const auto window = FindProcessWindow(holder, "Velmora")) {
    PostWindowMessage(*window, {kWmTrayNotify, 0, kMouseLeftDoubleClick});
  }
}

bool Replaces(const std::optional<pid_t>& replaced, pid_t holder) {
  return replaced.has_value() && (holder == 0 || holder == *replaced);
}

}  // namespace

std::optional<pid_t> FlockHolder(std::string_view locks, dev_t device, ino_t inode) {
  std::optional<pid_t> by_inode;
  int inode_matches = 0;
  size_t at = 0;
  while (at < locks.size()) {
    size_t end = locks.find('\n', at);
    if (end == std::string_view::npos) end = locks.size();
    const std::optional<HeldFlock> lock = ParseFlock(locks.substr(at, end - at));
    at = end + 1;
    if (!lock || lock->inode != inode) continue;
    if (lock->major == major(device) && lock->minor == minor(device)) return lock->pid;
    if (inode_matches++ == 0) by_inode = lock->pid;
  }
  return inode_matches == 1 ? by_inode : std::nullopt;
}

std::string DescribeProcess(pid_t pid) {
  if (pid <= 0) return "another process";
  const std::string process = "process " + std::to_string(pid);
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return process;
  return process + " (" + std::string(target, static_cast<size_t>(length)) + ")";
}

DirectoryClaim ClaimDirectory(const std::string& folder, std::optional<pid_t> replaced,
                              std::chrono::milliseconds bound) {
  DirectoryClaim claim;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    claim.failure = std::strerror(errno);
    return claim;
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  // A holder that cannot be named may be one that has just ended: the lock
  // is tried once more before the start is refused.
  bool tried_again = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claim.outcome = DirectoryClaim::Outcome::kHeld;
      claim.fd = fd;
      return claim;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      claim.failure = std::strerror(errno);
      close(fd);
      return claim;
    }
    const pid_t holder = HolderOf(fd);
    const bool waits = Replaces(replaced, holder) && std::chrono::steady_clock::now() < end;
    if (waits || (holder == 0 && !tried_again)) {
      tried_again = tried_again || holder == 0;
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    claim.outcome = DirectoryClaim::Outcome::kInUse;
    claim.holder = holder;
    close(fd);
    return claim;
  }
}

int ClaimProgramDirectory(bool show_holder) {
  const std::optional<pid_t> replaced = TakeRestartSetting();
  const std::string folder = ProgramDirectory();
  DirectoryClaim claim = ClaimDirectory(folder);
  if (claim.outcome == DirectoryClaim::Outcome::kInUse && Replaces(replaced, claim.holder)) {
    ConsolePrintf(ConsoleStream::kError,
                  "Velmora: waiting for %s, which this start replaces, to leave the program directory %s\n",
                  DescribeProcess(claim.holder).c_str(), folder.c_str());
    claim = ClaimDirectory(folder, replaced, kRestartWait);
  }
  switch (claim.outcome) {
    case DirectoryClaim::Outcome::kHeld:
      // Held for the life of the process: the descriptor is never closed.
      return 0;
    case DirectoryClaim::Outcome::kFailed:
      // A folder that cannot be locked (a filesystem without locks) still
      // runs its controller; the operator learns that nothing guards it.
      ConsolePrintf(ConsoleStream::kError,
                    "Velmora: cannot claim the program directory %s (%s); a second runtime on it is not refused\n",
                    folder.c_str(), claim.failure.c_str());
      return 0;
    case DirectoryClaim::Outcome::kInUse:
      if (show_holder && claim.holder != 0) ShowHolderWindow(claim.holder);
      ConsolePrintf(ConsoleStream::kError, "Velmora: the program directory %s is in use by %s; this start ends\n",
                    folder.c_str(), DescribeProcess(claim.holder).c_str());
      return kProgramDirectoryInUse;
  }
  return 0;
}

}  // namespace velmora
