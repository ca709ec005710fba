// Fb_Kov_Restart: started by the restart block from "FB\" right before the
// runtime is asked to end; starts the runtime again once it has ended. It
// takes no arguments, prints nothing and always ends with 0.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "kovsdk/kovsdk.h"
#include "process/process_start.h"
#include "restart/restart_program.h"

namespace {

constexpr uint32_t kDirectoryCapacity = 260;

// UTF-8 from the SDK's wide characters.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    const auto c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class ControllerHost final : public velmora::fb::RestartHost {
 public:
  bool TakeProcessSnapshot(std::vector<velmora::ProcessEntry>* processes) override {
    return velmora::TakeProcessSnapshot(processes);
  }
  void Sleep(uint32_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  std::string ProgramDirectory() override {
    wchar_t directory[kDirectoryCapacity] = {};
    kov_GetCurrentDirectoryW(directory, kDirectoryCapacity);
    return Narrow(directory);
  }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool StartProgram(const std::string& path) override { return velmora::StartProgram(path) != 0; }
};

}  // namespace

int main() {
  ControllerHost host;
  return velmora::fb::RunRestart(host);
}
