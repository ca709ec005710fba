/*
 * Waits until a process snapshot shows no runtime, then chooses the executable and starts it,
 * retrying until that works. RunRestart drives these steps, and all system access goes through the
 * RestartHost, so a test can script it.
 */
#include "restart/restart_program.h"

namespace velmora::fb {
namespace {

constexpr char kRuntimeExeName[] = "Velmora.exe";
constexpr uint32_t kPollMs = 10;
constexpr uint32_t kRetryMs = 100;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The first entry with the exact name decides. A failed snapshot counts as no runtime, which ends
// the wait.
bool RuntimeRuns(RestartHost& host) {
  std::vector<ProcessEntry> processes;
  if (!host.TakeProcessSnapshot(&processes)) return false;
  for (const ProcessEntry& p : processes) {
    if (p.exe_name == kRuntimeExeName) return p.pid != 0;
  }
  return false;
}

}  // namespace

std::string RuntimePath(const std::string& directory) {
  std::string base = directory;
  // Only a last folder named exactly "FB" is cut, never "FB" inside a name such as "MYFB".
  const size_t n = base.size();
  // "/opt/velmora/FB/" has 16 characters and is cut to the 13 of "/opt/velmora/".
  if (n >= 3 && IsSeparator(base[n - 1]) && base.compare(n - 3, 2, "FB") == 0 &&
      (n == 3 || IsSeparator(base[n - 4]))) {
    base.resize(n - 3);
  }
  return base + kRuntimeExeName;
}

std::string RuntimeToStart(RestartHost& host) {
  const std::string handed = host.HandedOverRuntime();
  const size_t slash = handed.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? handed : handed.substr(slash + 1);
  if (handed.starts_with('/') && name == kRuntimeExeName) return handed;
  return RuntimePath(host.ProgramDirectory());
}

int RunRestart(RestartHost& host) {
  bool running;
  do {
    running = RuntimeRuns(host);
    host.Sleep(kPollMs);
  } while (running);
  const std::string path = RuntimeToStart(host);
  // Checked before the loop below, which has no limit and would retry a missing file forever.
  if (!host.FileExists(path)) return 0;
  while (!host.StartProgram(path)) host.Sleep(kRetryMs);
  return 0;
}

}  // namespace velmora::fb
