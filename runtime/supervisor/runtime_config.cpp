/*
 * Keeps one settings record in memory and mirrors it to a file in the program directory.
 * LoadRuntimeConfig fills the record at start: the file's bytes pass through ReadRuntimeConfig,
 * which separates what was stored from what is usable, and the usable copy becomes the shared
 * `config`. The setters change `config` first, then rewrite only their own field in the file, and
 * then raise a change flag. A file that fails to open, read or write is traced and does not stop
 * the runtime.
 */
#include "supervisor/runtime_config.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "supervisor/vmdb_lock.h"

namespace velmora {
namespace {

// Holds the defaults from process start, so a getter called before LoadRuntimeConfig still finds a
// usable name and port.
RuntimeConfig config = DefaultRuntimeConfig();
// Kept apart from config.workbench_port: SetWorkbenchPort changes only the configured port, so the
// two can differ until SetActiveWorkbenchPort is called.
std::atomic<uint16_t> active_port{kDefaultWorkbenchPort};
std::atomic<uint32_t> retain_name_changed{0};
std::atomic<uint32_t> port_changed{0};
std::atomic<uint32_t> lan_changed{0};

// The record's fields in file order, named as a trace names them.
struct ConfigField {
  const char* name;
  size_t offset;
  size_t size;
};
// The entries cover the record without a gap: four words to byte 16, the name to 49, the pad to
// 50, the port to 52. A new field needs its entry here, or ReadRuntimeConfig leaves it at its
// default without naming it as missing.
constexpr ConfigField kConfigFields[] = {
    {"LAN 1 address", offsetof(RuntimeConfig, lan1_address), 4},
    {"LAN 1 mask", offsetof(RuntimeConfig, lan1_mask), 4},
    {"LAN 2 address", offsetof(RuntimeConfig, lan2_address), 4},
    {"LAN 2 mask", offsetof(RuntimeConfig, lan2_mask), 4},
    {"retain file base name", offsetof(RuntimeConfig, retain_base_name), kRetainBaseNameSize},
    {nullptr, offsetof(RuntimeConfig, pad), 1},  // not used: never reported
    {"workbench port", offsetof(RuntimeConfig, workbench_port), 2},
};

std::string ConfigPath() { return ProgramPath("Config.bin"); }

std::string ErrorText(int error) { return std::strerror(error); }

// The settings file opened for reading, never waiting on a FIFO or opening a
// device; -1 with `why` otherwise (and errno ENOENT for a file not there).
int OpenConfigFile(const std::string& path, std::string* why) {
  const int fd = OpenFileToRead(path);
  if (fd < 0) {
    // Saved because the calls below may change errno, and LoadRuntimeConfig tells a missing file
    // from an unreadable one by the value restored here.
    const int error = errno;
    const char* refusal = OwnFileRefusal(error);
    *why = refusal != nullptr ? refusal : ErrorText(error);
    errno = error;
  }
  return fd;
}

// Up to `limit` bytes from the file's start.
bool ReadFirstBytes(int fd, size_t limit, std::vector<uint8_t>* bytes) {
  bytes->assign(limit, 0);
  size_t done = 0;
  // One read may give fewer bytes than asked, so it is repeated until the limit or the file's end.
  // A 20-byte file with limit 52 gives 20, then 0, and the vector is cut to 20, which is how the
  // caller sees a short file.
  while (done < limit) {
    const ssize_t n = read(fd, bytes->data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return true;
}

// The stored record with one field replaced; "" when it was stored, else why
// not. The file keeps its length (a longer one its further bytes).
std::string RewriteField(size_t offset, const void* bytes, size_t size) {
  const std::string path = ConfigPath();
  std::string why;
  const int fd = OpenConfigFile(path, &why);
  if (fd < 0) return "cannot read the file: " + why;
  std::vector<uint8_t> file;
  const bool read_whole = ReadWholeFile(fd, &file);
  // Taken before close, which may overwrite errno.
  const int read_error = errno;
  close(fd);
  if (!read_whole) return "cannot read the file: " + ErrorText(read_error);
  // From here the buffer holds at least the whole record, so the copy below stays inside it for
  // every field; the port, the last one, ends at 50 + 2 = 52.
  if (file.size() < kRuntimeConfigSize) file.resize(kRuntimeConfigSize, 0);
  std::memcpy(file.data() + offset, bytes, size);
  if (!WriteFileAtomically(path, file.data(), file.size())) return "cannot write the file: " + ErrorText(errno);
  return "";
}

void TraceNotStored(const std::string& what, const std::string& why) {
  // An empty reason is RewriteField's success, which leaves no trace.
  if (!why.empty()) {
    TracePrint("\"%s\": %s is not stored (%s); it holds until the runtime ends\n", ConfigPath().c_str(),
               what.c_str(), why.c_str());
  }
}

// The defaults stay in memory when the file cannot be read; it is left as it is.
void UseDefaultsForUnreadable(const std::string& path, const std::string& why) {
  TracePrint("\"%s\": cannot be read (%s); the defaults are used and the file is left as it is\n", path.c_str(),
             why.c_str());
}

// Writes `config` itself, so it must still hold the defaults when this is called.
void CreateWithDefaults(const std::string& path) {
  if (!WriteFileAtomically(path, &config, kRuntimeConfigSize)) {
    TracePrint("\"%s\": cannot be created (%s); the defaults are used\n", path.c_str(), ErrorText(errno).c_str());
  }
}

// A short file: the defaults complete it in memory and on disk.
void CompleteShortFile(const std::string& path, const RuntimeConfigReading& reading, size_t size) {
  // Writes `stored`, not `used`: an unusable value that the file did hold goes back unchanged, and
  // only the missing fields are filled in.
  const bool completed = WriteFileAtomically(path, &reading.stored, kRuntimeConfigSize);
  const std::string outcome =
      completed ? "the file is completed with them" : "the file cannot be completed (" + ErrorText(errno) + ")";
  TracePrint("\"%s\": %zu of its %u bytes; %s from the defaults, %s\n", path.c_str(), size, kRuntimeConfigSize,
             reading.missing.c_str(), outcome.c_str());
}

}  // namespace

RuntimeConfig DefaultRuntimeConfig() {
  // The braces zero the LAN fields, the pad and the name's tail, so no indeterminate bytes reach
  // the file.
  RuntimeConfig c{};
  std::strcpy(c.retain_base_name, "Retain");
  c.workbench_port = kDefaultWorkbenchPort;
  return c;
}

bool IsSafeRetainBaseName(const char* name) {
  const std::string text = name != nullptr ? name : "";
  // The test for two dots applies anywhere in the text, so "a..b" is refused while "a.b" passes. A
  // null name counts as empty and is refused.
  return !text.empty() && text.find_first_of("/\\") == std::string::npos && text.find("..") == std::string::npos;
}

RuntimeConfigReading ReadRuntimeConfig(const uint8_t* bytes, size_t size) {
  RuntimeConfigReading reading{DefaultRuntimeConfig(), {}, "", {}};
  auto* stored = reinterpret_cast<uint8_t*>(&reading.stored);
  for (const ConfigField& field : kConfigFields) {
    // A field is taken whole or not at all. With 40 bytes the name would end at 16 + 33 = 49, so
    // its 24 bytes present are ignored and `missing` becomes "retain file base name, workbench
    // port".
    if (field.offset + field.size <= size) {
      std::memcpy(stored + field.offset, bytes + field.offset, field.size);
    } else if (field.name != nullptr) {
      reading.missing += (reading.missing.empty() ? "" : ", ") + std::string(field.name);
    }
  }
  reading.used = reading.stored;
  const RuntimeConfig defaults = DefaultRuntimeConfig();
  const std::string default_name = "; the default \"" + std::string(defaults.retain_base_name) + "\" is used";
  // Must come before the IsSafeRetainBaseName test, which reads up to a NUL and would run past the
  // field if there were none.
  if (std::memchr(reading.used.retain_base_name, 0, kRetainBaseNameSize) == nullptr) {
    std::memcpy(reading.used.retain_base_name, defaults.retain_base_name, kRetainBaseNameSize);
    reading.unusable.push_back("the retain file base name does not end within its 33 bytes" + default_name);
  } else if (!IsSafeRetainBaseName(reading.used.retain_base_name)) {
    // Checked at start as the export checks it, so that a name leading out
    // of the program directory is said at once, not at the first export.
    reading.unusable.push_back("the retain file base name \"" + TraceShown(reading.used.retain_base_name) +
                               "\" names no file of the program directory" + default_name);
    // Done after the note is built, since the note quotes the refused name.
    std::memcpy(reading.used.retain_base_name, defaults.retain_base_name, kRetainBaseNameSize);
  }
  if (reading.used.workbench_port == 0) {
    reading.used.workbench_port = defaults.workbench_port;
    reading.unusable.push_back("workbench port 0 would leave the controller without a workbench port; the default " +
                               std::to_string(defaults.workbench_port) + " is used");
  }
  return reading;
}

void LoadRuntimeConfig() {
  // Set first, so that each early return below leaves the defaults in force.
  config = DefaultRuntimeConfig();
  const std::string path = ConfigPath();
  std::string why;
  const int fd = OpenConfigFile(path, &why);
  if (fd < 0) {
    // Only a file that is not there is made: one that cannot be read is the
    // operator's to look at, never replaced.
    if (errno == ENOENT) {
      CreateWithDefaults(path);
    } else {
      UseDefaultsForUnreadable(path, why);
    }
    return;
  }
  std::vector<uint8_t> bytes;
  const bool read = ReadFirstBytes(fd, kRuntimeConfigSize, &bytes);
  const int read_error = errno;
  close(fd);
  if (!read) {
    UseDefaultsForUnreadable(path, ErrorText(read_error));
    return;
  }
  const RuntimeConfigReading reading = ReadRuntimeConfig(bytes.data(), bytes.size());
  config = reading.used;
  for (const std::string& note : reading.unusable) {
    TracePrint("\"%s\": %s (the file keeps its bytes)\n", path.c_str(), note.c_str());
  }
  // A longer file is read up to the record's end and never cut.
  if (bytes.size() < kRuntimeConfigSize) CompleteShortFile(path, reading, bytes.size());
}

const RuntimeConfig& CurrentRuntimeConfig() { return config; }

void GetRetainFileBaseName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Copies at most size - 1 characters, leaving room for the NUL below: a 4-byte buffer receives
  // "Ret" from "Retain".
  std::strncpy(buffer, config.retain_base_name, size - 1);
  buffer[size - 1] = 0;
}

void SetRetainFileBaseName(const char* name) {
  // Clearing all 33 bytes first keeps no remnant of a longer old name, in memory or in the file,
  // and leaves the last byte NUL because at most 32 are copied.
  std::memset(config.retain_base_name, 0, kRetainBaseNameSize);
  if (name != nullptr) std::strncpy(config.retain_base_name, name, kRetainBaseNameSize - 1);
  TraceNotStored("the retain file base name \"" + TraceShown(config.retain_base_name) + "\"",
                 RewriteField(offsetof(RuntimeConfig, retain_base_name), config.retain_base_name, kRetainBaseNameSize));
  // Raised even when the file could not be written, since the name in memory has changed already.
  retain_name_changed = 1;
}

uint16_t GetActiveWorkbenchPort() { return active_port; }
void SetActiveWorkbenchPort(uint16_t port) { active_port = port; }
uint16_t GetConfiguredWorkbenchPort() { return config.workbench_port; }

void SetWorkbenchPort(uint16_t port) {
  config.workbench_port = port;
  TraceNotStored("the workbench port " + std::to_string(port),
                 RewriteField(offsetof(RuntimeConfig, workbench_port), &config.workbench_port, sizeof port));
  port_changed = 1;
}

void GetLanSetting(int link, uint32_t out[2]) {
  // Nothing is returned to show a refusal, so a caller that must detect one has to preset `out`.
  if (link != 1 && link != 2) return;
  VmdbLockGuard lock;
  if (!lock.held()) return;
  // Handed out as held in the record, without byte-order conversion.
  out[0] = link == 1 ? config.lan1_address : config.lan2_address;
  out[1] = link == 1 ? config.lan1_mask : config.lan2_mask;
}

uint32_t StoreLanSettings(uint32_t first, uint32_t) { return first; }

// The flags keep whatever value is given. The name and port setters raise theirs to 1, and nothing
// here lowers one except a call with 0.
void SetRetainNameChangedFlag(uint32_t value) { retain_name_changed = value; }
uint32_t GetRetainNameChangedFlag() { return retain_name_changed; }
void SetPortChangedFlag(uint32_t value) { port_changed = value; }
uint32_t GetPortChangedFlag() { return port_changed; }
void SetLanChangedFlag(uint32_t value) { lan_changed = value; }
uint32_t GetLanChangedFlag() { return lan_changed; }

}  // namespace velmora
