#pragma once
// The runtime's own settings: one 52-byte record kept in memory for the whole
// process and stored as "Config.bin" in the program directory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

constexpr uint32_t kRuntimeConfigSize = 52;
constexpr uint32_t kRetainBaseNameSize = 33;  // at most 32 characters and the NUL
constexpr uint16_t kDefaultWorkbenchPort = 1100;

struct RuntimeConfig {
  uint32_t lan1_address;  // network byte order
  uint32_t lan1_mask;
  uint32_t lan2_address;
  uint32_t lan2_mask;
  char retain_base_name[kRetainBaseNameSize];
  uint8_t pad;
  uint16_t workbench_port;
};
static_assert(sizeof(RuntimeConfig) == kRuntimeConfigSize);
static_assert(offsetof(RuntimeConfig, retain_base_name) == 16);
static_assert(offsetof(RuntimeConfig, pad) == 49);
static_assert(offsetof(RuntimeConfig, workbench_port) == 50);

RuntimeConfig DefaultRuntimeConfig();

// A base name names a file of the program directory: not empty, no "/", "\\"
// or "..". Any other is refused by the retain export and import, replaced by
// the default when read from Config.bin, and refused by the operator's Set.
bool IsSafeRetainBaseName(const char* name);

// What the first bytes of a "Config.bin" give (the file has no header, version
// or checksum: only its size and its values can show damage).
struct RuntimeConfigReading {
  // The record as stored: each field the bytes hold whole, the defaults for
  // the fields they end in or before. A short file is completed with this.
  RuntimeConfig stored;
  // What the runtime uses: the stored record, with the defaults for a field
  // that cannot be used (a workbench port 0, which would leave the controller
  // without one; a retain file base name that does not end in its field or
  // that IsSafeRetainBaseName refuses).
  RuntimeConfig used;
  std::string missing;  // the fields taken from the defaults as the bytes end first, "" if none
  std::vector<std::string> unusable;  // one note per stored field replaced in `used`
};
RuntimeConfigReading ReadRuntimeConfig(const uint8_t* bytes, size_t size);

// Reads "Config.bin". A sound file is used as it stands. A missing one is
// created with the defaults; a short one is completed with them; a field that
// cannot be used is replaced by its default in memory only, the file keeping
// its bytes. Every default taken, and every file that cannot be read or
// written, is traced; the defaults then stay in memory.
void LoadRuntimeConfig();
// The in-memory record (read by other threads without a lock, as the port and
// name are only changed by the operator's setters).
const RuntimeConfig& CurrentRuntimeConfig();

void GetRetainFileBaseName(char* buffer, size_t size);
// Cuts a longer name to 32 characters; the stored field always ends in NUL.
// The setters change the memory copy and rewrite their field in the file; a
// file that cannot be read or written is traced, the change then holding in
// memory until the runtime ends.
void SetRetainFileBaseName(const char* name);
uint16_t GetActiveWorkbenchPort();
void SetActiveWorkbenchPort(uint16_t port);
uint16_t GetConfiguredWorkbenchPort();
void SetWorkbenchPort(uint16_t port);
// Link 1 or 2: address and mask in out[0] and out[1], under VmdbLock; another
// link or a lock not obtained leaves out unchanged.
void GetLanSetting(int link, uint32_t out[2]);
uint32_t StoreLanSettings(uint32_t first, uint32_t second);

void SetRetainNameChangedFlag(uint32_t value);
uint32_t GetRetainNameChangedFlag();
void SetPortChangedFlag(uint32_t value);
uint32_t GetPortChangedFlag();
void SetLanChangedFlag(uint32_t value);
uint32_t GetLanChangedFlag();

}  // namespace velmora
