/*
 * Answers what the simulated controller looks like from environment variables, looked up anew on
 * each call. A variable that is empty counts as unset, and a number that does not parse or is out
 * of range gives the default instead of an error. The program directory can also be overridden in
 * the process; that override is the only state kept here and has its own mutex. The memory
 * directory falls back to the program directory, so it follows the override unless it is set
 * itself.
 */
#include "kovsdk/kovsdk_settings.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kovsim {
namespace {

constexpr uint32_t kMinimumMemorySize = 16;
constexpr uint32_t kMaximumMemorySize = 256u << 20;

std::mutex g_lock;
// Empty means no override; otherwise an absolute path ending in '/'.
std::string g_program_dir_override;

// Callers append file names directly to a directory, so the separator must be there exactly once.
std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string exe(path, static_cast<size_t>(n));
  // Keeps the last slash: "/opt/kov/run" gives "/opt/kov/".
  return exe.substr(0, exe.rfind('/') + 1);
}

// The pointer refers to the environment itself, so callers copy or parse the text at once.
const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

std::string NativePath(const char* path) {
  std::string native = path != nullptr ? path : "";
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string ProgramDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_program_dir_override.empty()) return g_program_dir_override;
  }
  if (const char* dir = Setting("KOVSDK_PROGRAM_DIR")) return WithSeparator(NativePath(dir));
  return ExecutableDirectory();
}

std::string MemoryDirectory() {
  if (const char* dir = Setting("KOVSDK_MEMORY_DIR")) return WithSeparator(NativePath(dir));
  return ProgramDirectory();
}

uint32_t MemorySizeSetting(uint32_t type) {
  const char* name = type == 0 ? "KOVSDK_MEMORY0_SIZE" : type == 1 ? "KOVSDK_MEMORY1_SIZE" : nullptr;
  if (name == nullptr) return 0;
  const char* text = Setting(name);
  if (text == nullptr) return kDefaultMemorySize;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  // Text without digits fails the end check, and a value too large for strtoull comes back as its
  // maximum, which the upper limit refuses.
  if (*end != '\0' || value < kMinimumMemorySize || value > kMaximumMemorySize) return kDefaultMemorySize;
  return static_cast<uint32_t>(value);
}

std::string ComDevice(uint32_t port) {
  const std::string name = "KOVSDK_COM" + std::to_string(port);
  // The device name is passed on as written, without the backslash conversion that paths get.
  if (const char* device = Setting(name.c_str())) return device;
  // COM0, the backplane line, exists only where it is mapped.
  if (port == 0) return {};
  // COM numbers start at 1, ttyS numbers at 0: COM3 is /dev/ttyS2. Port 0 has to be gone by now,
  // or the subtraction would wrap.
  return "/dev/ttyS" + std::to_string(port - 1);
}

std::string BackplaneFile() {
  const char* file = Setting("KOVSDK_BACKPLANE");
  return file != nullptr ? NativePath(file) : std::string();
}

int32_t RotaryIdSetting() {
  const char* text = Setting("KOVSDK_ROTARY_ID");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  // Anything but a complete number within int32_t gives position 0.
  return *end == '\0' && value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

std::string SerialNumberSetting() {
  const char* text = Setting("KOVSDK_SERIAL_NUMBER");
  return text != nullptr ? text : "0011AABBCCDDEEFF";
}

std::string CallLogFile() {
  const char* file = Setting("KOVSDK_CALL_LOG");
  return file != nullptr ? NativePath(file) : std::string();
}

// A refused path leaves the earlier override in force; null clears it.
bool SetProgramDirectoryOverride(const char* path) {
  std::string dir;
  if (path != nullptr) {
    char resolved[PATH_MAX];
    struct stat st {};
    const std::string native = NativePath(path);
    // Resolving to an absolute path keeps the override pointing at the same directory if the
    // process later changes its working directory.
    if (realpath(native.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
    }
    dir = WithSeparator(resolved);
  }
  // The file system is consulted before the lock is taken, so readers wait only for the
  // assignment.
  std::lock_guard<std::mutex> lock(g_lock);
  g_program_dir_override = dir;
  return true;
}

}  // namespace kovsim
