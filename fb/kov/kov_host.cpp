#include "kov/kov_host.h"

#include <unistd.h>

#include "process/process_start.h"

namespace velmora::fb {
namespace {

// The controller itself. The runtime mode is this library's own copy of the
// runtime's, which only ever holds standard mode.
class PlatformHost final : public KovHost {
 public:
  uint32_t RuntimeMode() override { return 0; }
  bool StartProcess(const std::string& path) override { return StartProgram(path) != 0; }
  bool TakeProcessSnapshot(std::vector<ProcessEntry>* processes) override {
    return velmora::TakeProcessSnapshot(processes);
  }
  pid_t CurrentProcessId() override { return getpid(); }
  std::vector<RegisteredWindow> TopLevelWindows() override { return EnumerateWindows(); }
  bool PostMessage(const RegisteredWindow& window, uint32_t message) override {
    return PostWindowMessage(window, WindowMessage{message, 0, 0});
  }
};

PlatformHost platform_host;
KovHost* current = nullptr;

}  // namespace

KovHost& CurrentKovHost() { return current != nullptr ? *current : platform_host; }
void SetKovHost(KovHost* host) { current = host; }

}  // namespace velmora::fb
