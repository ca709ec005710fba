// The package installer: wceload.exe [/noaskdest] [/delete 0] "cabinet"
// unpacks the cabinet into "\System_Disk\Velmora\" under the controller
// root. It asks nothing and keeps the cabinet. Exit code 0 when installed;
// otherwise the cabinet's refusal (see cabinet_install.h), or 64 for a
// command line it does not take.
#include <signal.h>

#include <cstdio>
#include <string>

#include "folders/controller_folders.h"
#include "wceload/cabinet_install.h"

namespace {

constexpr int kUsage = 64;

int Usage() {
  std::fprintf(stderr, "usage: wceload.exe [/noaskdest] [/delete 0] \"cabinet\"\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // An error output whose reader has gone costs the message, not the exit code.
  signal(SIGPIPE, SIG_IGN);
  std::string cabinet;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "/noaskdest") continue;
    if (arg == "/delete") {
      // Only keeping the cabinet is supported: the installer asks for that.
      if (i + 1 >= argc || std::string(argv[i + 1]) != "0") return Usage();
      ++i;
      continue;
    }
    if (!cabinet.empty() || arg.empty()) return Usage();
    cabinet = arg;
  }
  if (cabinet.empty()) return Usage();
  for (char& c : cabinet) {
    if (c == '\\') c = '/';
  }
  const std::string target = velmora::ControllerPath("\\System_Disk\\Velmora");
  std::string message;
  const velmora::CabinetResult result = velmora::InstallCabinet(cabinet, target, &message);
  if (result != velmora::CabinetResult::kInstalled) {
    std::fprintf(stderr, "wceload.exe: %s\n", message.c_str());
  }
  return static_cast<int>(result);
}
