#include "supervisor/runtime_config.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/program_dir.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {
namespace {

RuntimeConfig config = DefaultRuntimeConfig();
std::atomic<uint16_t> active_port{kDefaultWorkbenchPort};
std::atomic<uint32_t> retain_name_changed{0};
std::atomic<uint32_t> port_changed{0};
std::atomic<uint32_t> lan_changed{0};

std::string ConfigPath() { return ProgramPath("Config.bin"); }

// The stored record with one field replaced; a file that cannot be read is
// left as it is, as the memory copy already holds the change.
void RewriteField(size_t offset, const void* bytes, size_t size) {
  std::vector<uint8_t> file;
  const std::string path = ConfigPath();
  if (!ReadWholeFile(path, &file)) return;
  if (file.size() < kRuntimeConfigSize) file.resize(kRuntimeConfigSize, 0);
  std::memcpy(file.data() + offset, bytes, size);
  WriteFileAtomically(path, file.data(), file.size());
}

}  // namespace

RuntimeConfig DefaultRuntimeConfig() {
  RuntimeConfig c{};
  std::strcpy(c.retain_base_name, "Retain");
  c.workbench_port = kDefaultWorkbenchPort;
  return c;
}

void LoadRuntimeConfig() {
  config = DefaultRuntimeConfig();
  const std::string path = ConfigPath();
  std::vector<uint8_t> file;
  if (ReadWholeFile(path, &file)) {
    if (!file.empty()) std::memcpy(&config, file.data(), std::min<size_t>(file.size(), kRuntimeConfigSize));
    // A damaged name field must still end inside its 33 bytes.
    config.retain_base_name[kRetainBaseNameSize - 1] = 0;
    if (file.size() >= kRuntimeConfigSize) return;  // a longer file is read, never cut
  }
  // Missing or short: complete it with the defaults. An unwritable directory
  // leaves the defaults in memory.
  WriteFileAtomically(path, &config, kRuntimeConfigSize);
}

const RuntimeConfig& CurrentRuntimeConfig() { return config; }

void GetRetainFileBaseName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::strncpy(buffer, config.retain_base_name, size - 1);
  buffer[size - 1] = 0;
}

void SetRetainFileBaseName(const char* name) {
  std::memset(config.retain_base_name, 0, kRetainBaseNameSize);
  if (name != nullptr) std::strncpy(config.retain_base_name, name, kRetainBaseNameSize - 1);
  RewriteField(offsetof(RuntimeConfig, retain_base_name), config.retain_base_name, kRetainBaseNameSize);
  retain_name_changed = 1;
}

uint16_t GetActiveWorkbenchPort() { return active_port; }
void SetActiveWorkbenchPort(uint16_t port) { active_port = port; }
uint16_t GetConfiguredWorkbenchPort() { return config.workbench_port; }

void SetWorkbenchPort(uint16_t port) {
  config.workbench_port = port;
  RewriteField(offsetof(RuntimeConfig, workbench_port), &config.workbench_port, sizeof port);
  port_changed = 1;
}

void GetLanSetting(int link, uint32_t out[2]) {
  if (link != 1 && link != 2) return;
  VmdbLockGuard lock;
  if (!lock.held()) return;
  out[0] = link == 1 ? config.lan1_address : config.lan2_address;
  out[1] = link == 1 ? config.lan1_mask : config.lan2_mask;
}

uint32_t StoreLanSettings(uint32_t first, uint32_t) { return first; }

void SetRetainNameChangedFlag(uint32_t value) { retain_name_changed = value; }
uint32_t GetRetainNameChangedFlag() { return retain_name_changed; }
void SetPortChangedFlag(uint32_t value) { port_changed = value; }
uint32_t GetPortChangedFlag() { return port_changed; }
void SetLanChangedFlag(uint32_t value) { lan_changed = value; }
uint32_t GetLanChangedFlag() { return lan_changed; }

}  // namespace velmora
