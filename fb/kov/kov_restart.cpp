#include "kov/kov_restart.h"

#include <string>
#include <vector>

#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "text/utf8_text.h"
#include "kov/kov_blocks.h"
#include "kovsdk/kovsdk.h"

namespace velmora::fb {
namespace {

std::optional<RegisteredWindow> runtime_window;

constexpr uint32_t kTitleCharacters = 31;  // of a window title read in the search

// The restart program's path as a trace shows it. The block's library has no
// trace hook of the runtime's: its texts go to the runtime's standard error.
std::string ShownPath(const RestartInstance& s) {
  if (s.path[0] == 0) return "FB\\Fb_Kov_Restart.exe under a program directory too long for its path";
  return TraceShown(NativePath(Utf8FromUtf16(s.path).c_str()).c_str());
}

// The runtime's own entry in a process snapshot: its name and this process's id.
bool FindOwnRuntimeProcess(KovHost& host, pid_t* pid) {
  std::vector<ProcessEntry> processes;
  if (!host.TakeProcessSnapshot(&processes)) return false;
  const pid_t own = host.CurrentProcessId();
  for (const ProcessEntry& p : processes) {
    if (p.exe_name == kRuntimeExeName && p.pid == own) {
      *pid = p.pid;
      return true;
    }
  }
  return false;
}

// FindRuntimeWindow: the first top-level window of the process whose title,
// as far as it is read, contains "Velmora".
std::optional<RegisteredWindow> FindRuntimeWindow(KovHost& host, pid_t pid) {
  for (const RegisteredWindow& window : host.TopLevelWindows()) {
    if (window.pid == pid && window.title.substr(0, kTitleCharacters).find("Velmora") != std::string::npos) {
      return window;
    }
  }
  return std::nullopt;
}

}  // namespace

void InitRestartInstance(RestartInstance* s) {
  *s = RestartInstance{};
  wchar_t dir[kRestartPathCapacity] = {};
  kov_GetCurrentDirectoryW(dir, kRestartPathCapacity);
  const std::u16string tail = u"FB\\Fb_Kov_Restart.exe";
  size_t n = 0;
  for (; n < kRestartPathCapacity && dir[n] != 0; ++n) {
    if (static_cast<uint32_t>(dir[n]) > 0xFFFF) return;  // not a path the controller could hold
  }
  if (n + tail.size() >= kRestartPathCapacity) return;
  for (size_t k = 0; k < n; ++k) s->path[k] = static_cast<char16_t>(dir[k]);
  tail.copy(s->path + n, tail.size());
  s->present = FileExists(NativePath(Utf8FromUtf16(s->path).c_str()).c_str()) != 0 ? 1 : 0;
}

bool StartRestart(const RestartInstance& s) {
  KovHost& host = CurrentKovHost();
  if (!host.StartProcess(NativePath(Utf8FromUtf16(s.path).c_str()))) {
    TracePrint("KOV_RTRESTART: the restart program %s does not start\n", ShownPath(s).c_str());
    return false;
  }
  pid_t pid = 0;
  if (FindOwnRuntimeProcess(host, &pid)) {
    runtime_window = FindRuntimeWindow(host, pid);
    if (runtime_window) {
      host.PostMessage(*runtime_window, kWmTerminateRuntime);
      return true;
    }
  }
  TracePrint("KOV_RTRESTART: no window of this runtime to ask to end; the restart program waits until it ends\n");
  return true;
}

void TraceRestartMissing(const RestartInstance& s) {
  TracePrint("KOV_RTRESTART: the restart program %s is missing; the runtime is not restarted\n",
             ShownPath(s).c_str());
}

const std::optional<RegisteredWindow>& LastRuntimeWindow() { return runtime_window; }

}  // namespace velmora::fb
