/*
 * Keeps the registered windows as pairs of files in a private folder, a datagram socket and a
 * title, named after the process and a sequence number. Opening an endpoint creates the pair and
 * starts a thread that turns datagrams into handler calls. Senders share no memory with it: they
 * scan the folder, choose a window by pid and title, and send one fixed-size datagram to its
 * socket. Closing stops the thread first and then removes the pair; pairs left by dead processes
 * are removed during a scan.
 */
#include "window_registry/window_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "files/file_contents.h"
#include "files/fresh_file.h"

namespace velmora {
namespace {

constexpr size_t kWireSize = 20;  // u32 message, u64 wParam, i64 lParam, little-endian
constexpr size_t kTitleCompared = 31;

// Keeps the names of several endpoints in one process apart; the pid in the name separates
// processes.
std::atomic<uint32_t> next_endpoint{0};

// Lowest byte first, whatever the host's order: 1027 (0x403) in four bytes becomes 03 04 00 00.
void Put(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get(const uint8_t* at, int bytes) {
  uint64_t v = 0;
  // The cast comes before the shift because shifts reach 56 bits, more than an int holds.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

// lstat does not follow a link, so a link to a good folder fails the directory test. Any
// permission bit for group or others also refuses.
bool FolderIsPrivate(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for the closing zero, which the memset supplies. A cut path would
  // name a different file, so a long one is refused.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Signal 0 only probes. EPERM means that the process exists but belongs to someone else.
bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Written beside the socket and renamed into place, so that a reader never
// sees half a title.
bool WriteTitle(const std::string& base, const std::string& title) {
  return WriteFileAside(base + ".title.tmp", base + ".title", title.data(), title.size(), 0644);
}

}  // namespace

std::string WindowRegistryFolder() {
  std::string folder;
  if (const char* set = std::getenv("VELMORA_WINDOW_REGISTRY"); set != nullptr && *set != 0) {
    folder = set;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    folder = std::string(runtime) + "/velmora-windows";
  } else {
    folder = "/tmp/velmora-windows-" + std::to_string(geteuid());
  }
  mkdir(folder.c_str(), 0700);  // an existing folder is checked below
  return FolderIsPrivate(folder) ? folder : std::string();
}

std::vector<RegisteredWindow> EnumerateWindows() {
  std::vector<RegisteredWindow> windows;
  const std::string folder = WindowRegistryFolder();
  if (folder.empty()) return windows;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return windows;
  std::vector<std::pair<std::tuple<int64_t, int64_t, long, unsigned long>, RegisteredWindow>> found;
  while (const dirent* entry = readdir(dir)) {
    // "<pid>-<sequence>.title"
    long pid = 0;
    unsigned long sequence = 0;
    int consumed = 0;
    const std::string name = entry->d_name;
    // %n is reached only when ".title" matched, and the length check demands that nothing follows.
    // "12-3.title" consumes all 10 characters; "12-3.title.tmp" has 14 and is skipped, and
    // "12-3.sock" leaves consumed at 0.
    if (std::sscanf(name.c_str(), "%ld-%lu.title%n", &pid, &sequence, &consumed) != 2 ||
        static_cast<size_t>(consumed) != name.size() || pid <= 0) {
      continue;
    }
    const std::string base = folder + "/" + name.substr(0, name.size() - 6);
    if (!ProcessAlive(static_cast<pid_t>(pid))) {
      // Left by a process that was killed.
      unlink((base + ".title").c_str());
      unlink((base + ".sock").c_str());
      continue;
    }
    // Only a regular file is read: a FIFO at the name must not hold the
    // caller. A title that cannot be read is no registration to use.
    std::vector<uint8_t> title;
    if (!ReadRegularFile(base + ".title", &title)) continue;
    // Registration order: the socket is made once, when the window opens.
    struct stat st;
    if (stat((base + ".sock").c_str(), &st) != 0) continue;
    // The pid and sequence break ties between sockets made at the same instant.
    found.push_back({{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, pid, sequence},
                     {static_cast<pid_t>(pid), std::string(title.begin(), title.end()), base + ".sock"}});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, window] : found) windows.push_back(std::move(window));
  return windows;
}

std::optional<RegisteredWindow> FindProcessWindow(pid_t pid, const char* title_part) {
  for (RegisteredWindow& window : EnumerateWindows()) {
    if (window.pid != pid) continue;
    // The cut is made before the search, so a match running past character 31 does not count. An
    // empty title_part matches any title.
    if (window.title.substr(0, kTitleCompared).find(title_part) != std::string::npos) return window;
  }
  return std::nullopt;
}

bool PostWindowMessage(const RegisteredWindow& window, const WindowMessage& message) {
  sockaddr_un address;
  if (!FillAddress(window.address, &address)) return false;
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  uint8_t wire[kWireSize];
  Put(wire, message.message, 4);
  Put(wire + 4, message.wparam, 8);
  Put(wire + 12, static_cast<uint64_t>(message.lparam), 8);
  // MSG_DONTWAIT makes a full queue a failure instead of a wait. True means the datagram was
  // queued, not that the handler has run.
  const bool sent = sendto(s, wire, sizeof wire, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == static_cast<ssize_t>(sizeof wire);
  close(s);
  return sent;
}

WindowEndpoint::~WindowEndpoint() { Close(); }

bool WindowEndpoint::Open(const std::string& title, Handler handler) {
  // Reopening first ends the previous registration, so base_, the descriptors and the thread are
  // free for reuse.
  Close();
  const std::string folder = WindowRegistryFolder();
  if (folder.empty()) return false;
  base_ = folder + "/" + std::to_string(getpid()) + "-" + std::to_string(next_endpoint++);
  sockaddr_un address;
  if (!FillAddress(base_ + ".sock", &address)) return false;
  // bind fails when the name already exists.
  unlink(address.sun_path);  // left by an earlier process of the same number
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  // The title comes last: scans look for titles, so the window shows up only once its socket can
  // take messages. Close undoes whichever steps succeeded.
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || pipe2(wake_, O_CLOEXEC) != 0 ||
      !WriteTitle(base_, title)) {
    Close();
    return false;
  }
  // Must be in place before the thread starts, since Receive calls it without a lock.
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Receive(); });
  return true;
}

void WindowEndpoint::SetTitle(const std::string& title) {
  if (is_open()) WriteTitle(base_, title);
}

// The thread uses the socket and the pipe, so it is joined before they are closed. A second call
// finds nothing to do. It must not be called from the handler, where the thread would be joining
// itself.
void WindowEndpoint::Close() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  if (!base_.empty()) {
    unlink((base_ + ".title").c_str());
    unlink((base_ + ".sock").c_str());
    base_.clear();
  }
  for (int* fd : {&socket_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void WindowEndpoint::Receive() {
  for (;;) {
    // The poll has no timeout; the pipe is what gets the thread out of it when Close writes its
    // byte.
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so messages still queued at closing are dropped.
    if (fds[1].revents != 0) return;
    // One byte more than a message: a longer datagram is cut to 21 bytes and fails the length
    // test, where a 20-byte buffer would make it look valid.
    uint8_t wire[kWireSize + 1];
    const ssize_t length = recv(socket_, wire, sizeof wire, MSG_DONTWAIT);
    if (length != static_cast<ssize_t>(kWireSize)) continue;  // not one of ours
    WindowMessage message;
    message.message = static_cast<uint32_t>(Get(wire, 4));
    message.wparam = Get(wire + 4, 8);
    message.lparam = static_cast<int64_t>(Get(wire + 12, 8));
    handler_(message);
  }
}

}  // namespace velmora
