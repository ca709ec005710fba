// Fb_Kov_Restart: started by the restart block from "FB\" right before the
// runtime is asked to end; starts the runtime again once it has ended. It
// takes no arguments, prints nothing and always ends with 0. The process
// snapshot holds the processes of this controller only, so a runtime of
// another controller on the same machine is never waited for.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "text/utf8_text.h"
#include "kovsdk/kovsdk.h"
#include "process/process_start.h"
#include "restart/restart_program.h"

namespace {

constexpr uint32_t kDirectoryCapacity = 260;

class ControllerHost final : public velmora::fb::RestartHost {
 public:
  bool TakeProcessSnapshot(std::vector<velmora::ProcessEntry>* processes) override {
    return velmora::TakeProcessSnapshot(processes);
  }
  void Sleep(uint32_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  std::string ProgramDirectory() override {
    wchar_t directory[kDirectoryCapacity] = {};
    kov_GetCurrentDirectoryW(directory, kDirectoryCapacity);
    return velmora::Utf8FromWide(directory);
  }
  std::string HandedOverRuntime() override {
    const char* runtime = std::getenv("VELMORA_RUNTIME_PROGRAM");
    return runtime != nullptr ? runtime : "";
  }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool StartProgram(const std::string& path) override { return velmora::StartProgram(path) != 0; }
};

}  // namespace

int main() {
  // The runtime that started this program is the one it replaces. The one
  // started again inherits its id, and waits for that process to leave the
  // program directory should it still hold it (program_dir_claim.h): an
  // ending process leaves the snapshot a moment before the kernel closes its
  // files, and with them its claim.
  if (const pid_t runtime = getppid(); runtime > 1) {
    setenv("VELMORA_RESTART_OF", std::to_string(runtime).c_str(), 1);
  }
  ControllerHost host;
  return velmora::fb::RunRestart(host);
}
