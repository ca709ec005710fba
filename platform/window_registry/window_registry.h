#pragma once
// Window messages across threads and processes. A window that takes messages
// opens a WindowEndpoint: a datagram socket and its title, registered in a
// folder of this user's alone. Another process enumerates the registered
// windows and posts a message to one of them; the endpoint hands it to its
// handler on its own thread.
//
// The folder is VELMORA_WINDOW_REGISTRY when set, else
// "$XDG_RUNTIME_DIR/velmora-windows", else "/tmp/velmora-windows-<uid>". It
// must be a real folder owned by this user and closed to everyone else;
// otherwise no window registers and nothing is posted.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// The runtime window's own messages.
constexpr uint32_t kWmTrayNotify = 1024;
constexpr uint32_t kWmShowIdleIcon = 1025;
constexpr uint32_t kWmShowRunningIcon = 1026;
constexpr uint32_t kWmTerminateRuntime = 1027;
constexpr int64_t kMouseLeftDoubleClick = 515;

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

struct RegisteredWindow {
  pid_t pid = 0;
  std::string title;
  std::string address;  // the endpoint's socket
};

// "" when the folder cannot be made safe.
std::string WindowRegistryFolder();
// The windows of live processes, in the order they registered.
std::vector<RegisteredWindow> EnumerateWindows();
// The first window of the process whose title, in its first 31 characters,
// contains title_part.
std::optional<RegisteredWindow> FindProcessWindow(pid_t pid, const char* title_part);
bool PostWindowMessage(const RegisteredWindow& window, const WindowMessage& message);

class WindowEndpoint {
 public:
  using Handler = std::function<void(const WindowMessage&)>;

  WindowEndpoint() = default;
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  // The handler runs on the endpoint's thread. False when the registry
  // folder is unsafe or the socket cannot be bound.
  bool Open(const std::string& title, Handler handler);
  void SetTitle(const std::string& title);
  // Unregisters and ends the thread; no handler runs after it returns.
  void Close();
  bool is_open() const { return socket_ >= 0; }

 private:
  void Receive();

  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::string base_;  // the registry path without ".sock" or ".title"
  Handler handler_;
  std::thread thread_;
};

}  // namespace velmora
