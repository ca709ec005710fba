// The HAL's device identifier, the "MVO1:" device, thread priorities and the
// shared data sections of the simulated platform.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "files/fresh_file.h"
#include "kovwin_state.h"

namespace kovwin::detail {
namespace {

// Appends least significant byte first, whatever the host's byte order.
void PutU32(std::vector<uint8_t>& record, uint32_t value) {
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A record of the platform's layout: the preset identifier as UTF-16 text
// with its NUL, the platform identifier as narrow text with its NUL.
std::vector<uint8_t> Record(const char* preset, const char* platform) {
  const auto preset_bytes = static_cast<uint32_t>(2 * (std::strlen(preset) + 1));
  const auto platform_bytes = static_cast<uint32_t>(std::strlen(platform) + 1);
  std::vector<uint8_t> record;
  // The header is five u32: total size, then offset and byte length of each text. For "RAZ" and
  // "CEPC" the lengths are 2 x 4 = 8 and 5, the offsets 20 and 28, the total 33.
  PutU32(record, 20 + preset_bytes + platform_bytes);
  PutU32(record, 20);
  PutU32(record, preset_bytes);
  PutU32(record, 20 + preset_bytes);
  PutU32(record, platform_bytes);
  for (const char* c = preset;; ++c) {
    record.push_back(static_cast<uint8_t>(*c));
    // A zero high byte turns a character into UTF-16 only for ASCII, so presets must stay ASCII.
    record.push_back(0);
    // Tested after the push, so the NUL is written too, as preset_bytes counts it.
    if (*c == '\0') break;
  }
  record.insert(record.end(), platform, platform + platform_bytes);
  return record;
}

constexpr DeviceHandle kWindowDevice = 1;

}  // namespace

std::vector<uint8_t> DeviceRecordOf(int type) {
  switch (type) {
    case 1: return Record("BERIND_CE600", "CEPC");
    case 2: return Record("TALVEN_ATOM_CE6", "CEPC");
    case 4: return Record("RAZ", "CEPC");
    // An empty record is the signal that makes HalIoControl fail.
    case -1: return {};
    // Type 3, the default platform, lands here together with unknown types.
    default: return Record("GENERIC", "CEPC");
  }
}

}  // namespace kovwin::detail

namespace kovwin {

using detail::Lock;
using detail::State;

bool HalIoControl(uint32_t code, void* out, uint32_t size, uint32_t* returned) {
  std::lock_guard guard(Lock());
  const std::vector<uint8_t>& record = State().device_record;
  // All or nothing: a buffer shorter than the record gets no bytes, and `returned` is left
  // untouched on failure.
  if (code != kHalGetDeviceId || record.empty() || out == nullptr || size < record.size()) return false;
  std::memcpy(out, record.data(), record.size());
  if (returned != nullptr) *returned = static_cast<uint32_t>(record.size());
  return true;
}

DeviceHandle DeviceOpen(const char* name) {
  std::lock_guard guard(Lock());
  if (name == nullptr || std::strcmp(name, "MVO1:") != 0 || State().open_fails) return kNoDevice;
  return detail::kWindowDevice;
}

// Answers 0 for a wrong handle, a null or short record, an unknown code or a failure set by
// SetDeviceFailures. In those cases no window becomes mapped.
int32_t DeviceIoControl(DeviceHandle device, uint32_t code, void* record, uint32_t size) {
  std::lock_guard guard(Lock());
  detail::Platform& p = State();
  if (device != detail::kWindowDevice || record == nullptr || size < 12) return 0;
  uint32_t base = 0;
  if (code == kMapRegisterWindow && !p.register_window_fails) {
    base = sim::kRegisterWindowBase;
    p.register_window_mapped = true;
  } else if (code == kMapSramWindow && !p.sram_window_fails) {
    base = sim::kSramWindowBase;
    p.sram_window_mapped = true;
  } else {
    return 0;
  }
  // Only the first four of the 12 bytes are written. The copy by bytes asks no alignment of the
  // caller's record.
  std::memcpy(record, &base, sizeof base);
  return 1;
}

// Every successful open returns the same constant handle and keeps no state, so there is nothing
// to release. Mapped windows stay reachable after the close.
void DeviceClose(DeviceHandle) {}

namespace {

std::mutex& PriorityLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::thread::native_handle_type, int>& Priorities() {
  // Never freed, so threads still running while the process ends can use it.
  static auto* priorities = new std::map<std::thread::native_handle_type, int>;
  return *priorities;
}

}  // namespace

bool SetThreadPriority(std::thread::native_handle_type thread, int priority) {
  if (priority < 0 || priority > 255) return false;
  std::lock_guard guard(PriorityLock());
  Priorities()[thread] = priority;
  return true;
}

int ThreadPriority(std::thread::native_handle_type thread) {
  std::lock_guard guard(PriorityLock());
  const auto it = Priorities().find(thread);
  // -1 lies outside the 0 to 255 scale and marks a thread whose priority was never set.
  return it == Priorities().end() ? -1 : it->second;
}

void* MapSharedSection(const char* name, uint32_t size) {
  static std::mutex lock;
  static auto* sections = new std::map<std::string, void*>;
  if (name == nullptr || *name == '\0' || size == 0) return nullptr;
  // The name becomes a file name below, so only letters, digits and underscore pass; '/' and '.'
  // are refused.
  for (const char* c = name; *c != '\0'; ++c)
    if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_')) return nullptr;
  // Held from the lookup to the insertion, so two threads asking for one new name get the same
  // address.
  std::lock_guard guard(lock);
  // The first mapping of a name fixes its address and size for this process.
  if (const auto it = sections->find(name); it != sections->end()) return it->second;
  void* section = nullptr;
  if (const char* dir = std::getenv("KOVWIN_SHARED_DIR"); dir != nullptr && *dir != '\0') {
    const std::string path = std::string(dir) + "/" + name;
    // Cut to size and written through the mapping: only a file of its own name.
    const int fd = velmora::OpenOwnFile(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    // Real blocks before the mapping: a page the disk cannot hold would
    // otherwise end the process with SIGBUS at its first write.
    if (::ftruncate(fd, size) == 0 && ::posix_fallocate(fd, 0, size) == 0) {
      // The mapping stays valid after the descriptor is closed below.
      void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) section = mapped;
    }
    ::close(fd);
  } else {
    section = std::calloc(1, size);
  }
  // Failures are not remembered, so a later call for the name tries again.
  if (section != nullptr) (*sections)[name] = section;
  return section;
}

}  // namespace kovwin

namespace kovwin::sim {

int ConfiguredPlatform() {
  const char* setting = std::getenv("KOVWIN_PLATFORM");
  if (setting == nullptr || *setting == '\0') return 3;
  const int type = std::atoi(setting);
  // Text that is no number becomes 0 through atoi, which is out of range like 7, so both give 3.
  return type == -1 || (type >= 1 && type <= 4) ? type : 3;
}

void SetPlatform(int type) {
  std::lock_guard guard(Lock());
  // Replaces the identifier record alone; cards, registers and mapped windows stay as they are.
  State().device_record = detail::DeviceRecordOf(type);
}

void SetDeviceRecord(const std::vector<uint8_t>& record) {
  std::lock_guard guard(Lock());
  State().device_record = record;
}

void SetDeviceFailures(bool open, bool register_window, bool sram_window) {
  std::lock_guard guard(Lock());
  // All three flags are replaced on each call, so passing false clears an earlier failure. Windows
  // already mapped are not unmapped.
  State().open_fails = open;
  State().register_window_fails = register_window;
  State().sram_window_fails = sram_window;
}

}  // namespace kovwin::sim
