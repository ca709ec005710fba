#include "start_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/console_lines.h"
#include "foundation/program_dir.h"
#include "redundancy/redundancy_layer.h"
#include "supervisor/runtime_main.h"

namespace velmora {
namespace {

// The environment settings of the start options, and the one that names the
// runtime's own executable for the restart program.
constexpr char kProgramDirSetting[] = "KOVSDK_PROGRAM_DIR";
constexpr char kEventPortSetting[] = "VELMORA_EVENT_PORT";
constexpr char kDiscoveryPortSetting[] = "VELMORA_DISCOVERY_PORT";
constexpr char kHeadlessSetting[] = "VELMORA_HEADLESS";
constexpr char kRuntimeProgramSetting[] = "VELMORA_RUNTIME_PROGRAM";

constexpr int kRefused = 2;

void Usage(ConsoleStream out, const char* program) {
  ConsolePrintf(out,
                "usage: %s [--dir DIR] [--event-port PORT] [--discovery-port PORT] [--headless]\n"
                "          [--redundancy-test main|backup] [--help]\n"
                "  --dir DIR: the program directory (default: the program's own folder;\n"
                "    setting KOVSDK_PROGRAM_DIR)\n"
                "  --event-port PORT: the event server's TCP port (default 9000; 0: any free one;\n"
                "    setting VELMORA_EVENT_PORT)\n"
                "  --discovery-port PORT: the UDP port workbench discovery is answered on\n"
                "    (default 11173; 0: none; setting VELMORA_DISCOVERY_PORT)\n"
                "  --headless: no window, even with a display (setting VELMORA_HEADLESS=1)\n"
                "  --redundancy-test: tests only; runs the unit in a redundant mode\n"
                "  --help: this text\n",
                program);
}

// A refused option: what is wrong with it, then the usage; the exit code.
int RefuseOption(const char* program, const char* reason, const char* option) {
  ConsolePrintf(ConsoleStream::kError, "Velmora: %s \"%s\"\n", reason, option);
  Usage(ConsoleStream::kError, program);
  return kRefused;
}

// The program directory is the controller SDK's: on this machine its
// stand-in gives the folder its setting names. The folder must exist. Empty
// when it is taken; else why not.
std::string UseProgramDirectory(const char* path) {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::canonical(NativePath(path), error);
  if (error) return error.message();
  if (!std::filesystem::is_directory(dir, error)) return error ? error.message() : "not a folder";
  if (setenv(kProgramDirSetting, dir.c_str(), 1) != 0) return std::strerror(errno);
  return {};
}

// A port number in decimal; false for anything else.
bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value > 65535 || text[0] == '-' || text[0] == '+') return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The program directory the setting names, if it is set; false when it names
// no folder, refused as the option would be.
bool ProgramDirectorySetting() {
  const char* text = std::getenv(kProgramDirSetting);
  if (text == nullptr || *text == 0) return true;
  const std::string path = text;  // the setting is replaced when taken
  const std::string why = UseProgramDirectory(path.c_str());
  if (why.empty()) return true;
  ConsolePrintf(ConsoleStream::kError, "Velmora: cannot use %s=\"%s\" as the program directory: %s\n",
                kProgramDirSetting, path.c_str(), why.c_str());
  return false;
}

// The port of an environment setting, if it is set; false when it holds no
// port number.
bool PortSetting(const char* name, void (*apply)(uint16_t)) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return true;
  uint16_t port = 0;
  if (!ParsePort(text, &port)) {
    ConsolePrintf(ConsoleStream::kError, "Velmora: %s=\"%s\" is not a port number\n", name, text);
    return false;
  }
  apply(port);
  return true;
}

// Options that take a value.
bool TakesValue(const char* option) {
  for (const char* name : {"--dir", "--event-port", "--discovery-port", "--redundancy-test"}) {
    if (std::strcmp(option, name) == 0) return true;
  }
  return false;
}

// One option of those that take a value; 0, or the exit code of a refusal.
int ReadValueOption(const char* program, const char* option, const char* value) {
  if (std::strcmp(option, "--dir") == 0) {
    if (const std::string why = UseProgramDirectory(value); !why.empty()) {
      ConsolePrintf(ConsoleStream::kError, "Velmora: cannot use \"%s\" as the program directory: %s\n", value,
                    why.c_str());
      return kRefused;
    }
  } else if (std::strcmp(option, "--event-port") == 0 || std::strcmp(option, "--discovery-port") == 0) {
    uint16_t port = 0;
    if (!ParsePort(value, &port)) {
      const std::string reason = std::string(option) + " takes a port number (0 to 65535), not";
      return RefuseOption(program, reason.c_str(), value);
    }
    setenv(option[2] == 'e' ? kEventPortSetting : kDiscoveryPortSetting, value, 1);
  } else {  // --redundancy-test
    if (std::strcmp(value, "main") != 0 && std::strcmp(value, "backup") != 0) {
      return RefuseOption(program, "--redundancy-test takes main or backup, not", value);
    }
    SwitchOnRedundancyLayer(std::strcmp(value, "main") == 0 ? 1 : 2);
  }
  return 0;
}

}  // namespace

std::optional<int> ReadStartOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--help") == 0) {
      Usage(ConsoleStream::kOutput, argv[0]);
      return 0;
    }
    if (std::strcmp(option, "--headless") == 0) {
      setenv(kHeadlessSetting, "1", 1);
      continue;
    }
    if (!TakesValue(option)) return RefuseOption(argv[0], "unknown option", option);
    if (i + 1 >= argc) return RefuseOption(argv[0], "no value given for the option", option);
    if (const int refused = ReadValueOption(argv[0], option, argv[++i]); refused != 0) return refused;
  }
  return std::nullopt;
}

int ApplyStartSettings(bool* headless) {
  if (!PortSetting(kEventPortSetting, SetEventServerPort) ||
      !PortSetting(kDiscoveryPortSetting, SetDiscoveryPort) || !ProgramDirectorySetting()) {
    return kRefused;
  }
  const char* headless_setting = std::getenv(kHeadlessSetting);
  *headless = headless_setting != nullptr && std::strcmp(headless_setting, "1") == 0;
  setenv(kProgramDirSetting, ProgramDirectory().c_str(), 1);
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) setenv(kRuntimeProgramSetting, executable.c_str(), 1);
  return 0;
}

}  // namespace velmora
