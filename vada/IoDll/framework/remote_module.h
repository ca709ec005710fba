#pragma once
// The module library interface: what crosses between the serial driver and a
// module library, and the channel-group base every module is built of.
//
// FROZEN: the serial driver and the module libraries are built apart and meet
// only through these classes, so the order of every virtual operation below
// (and of ModuleCommandInterface in module_command.h) stays as it is; new
// operations go into new classes, never between these.
#include <atomic>
#include <cstdint>

#include "module_command.h"

namespace velmora {
struct Vmdb;
}

namespace velmora::modules {

// The command list of one scan, owned by the serial driver; a module only
// appends, in sending order. The pointers stay valid until the module's
// Release.
class CommandList {
 public:
  virtual void Append(ModuleCommandInterface* command) = 0;

 protected:
  ~CommandList() = default;
};

// How and when a module is scanned, and what its last scan gave: seven
// 32-bit words, each read and written whole without a lock. The serial driver
// writes the result and the ticks, the module's system group reads them.
struct ScanSettings {
  std::atomic<int32_t> scan_class{0};   // 0 on call, 1 continuous, 2 periodic
  std::atomic<int32_t> last_result{0};  // ModuleResult of the last request
  std::atomic<int32_t> address{0};      // the configured address (0-255), also for a backplane module
  std::atomic<int32_t> timeout_ms{0};   // wait for one reply
  std::atomic<int32_t> retries{0};      // repeats of a failed request within one scan
  std::atomic<uint32_t> last_scan_tick{0};
  std::atomic<uint32_t> previous_scan_tick{0};

  // The driver's start of a scan: the previous tick first, then the new one.
  // Done under the port's DriverLock, the module's Exchange (under the same
  // lock) never sees the pair half written.
  void BeginScan(uint32_t now) {
    previous_scan_tick.store(last_scan_tick.load());
    last_scan_tick.store(now);
  }
};
static_assert(sizeof(ScanSettings) == 28);
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

constexpr int32_t kScanOnCall = 0;
constexpr int32_t kScanContinuous = 1;
constexpr int32_t kScanPeriodic = 2;

// One configured module, created by a library's _CreateModule and ended
// only through Release.
class RemoteModule {
 public:
  // `node` is the module's level-3 private area; `watchdog_ms` the port's host
  // watchdog; `flags` the command flags (1 no address check, 2 checksum).
  // False when the node's model is not one of the library's or the module's
  // configuration is refused.
  virtual bool Init(Vmdb* engine, void* node, int32_t watchdog_ms, int32_t flags) = 0;
  virtual void Release() = 0;
  virtual ScanSettings* GetScanSettings() = 0;
  virtual bool IsDue() = 0;
  virtual void BuildCommands(CommandList* list) = 0;
  virtual void Exchange() = 0;

 protected:
  ~RemoteModule() = default;
};

// The base of a module's groups, the system group among them.
class ChannelGroup {
 public:
  virtual ~ChannelGroup() = default;
  // Something to send on a continuous-class scan (the system group: due by
  // its timing).
  virtual bool Changed() = 0;
  virtual void AddInitCommands(CommandList* list) = 0;
  virtual void AddCycleCommands(CommandList* list) = 0;
  virtual void Exchange() = 0;
};

// The channel-group kinds, in the order of a model row's counts.
enum class GroupKind : uint8_t {
  kDigitalInput = 0,
  kDigitalOutput = 1,
  kAnalogInput = 2,
  kAnalogOutput = 3,
};

// A row of a library's model table: the id the module reports to "$AAM"
// (NUL-padded), then one count per group kind the library has, in kind order.
template <size_t Kinds>
struct ModelEntry {
  char id[8];
  uint8_t counts[Kinds];
};
static_assert(sizeof(ModelEntry<1>) == 9 && sizeof(ModelEntry<2>) == 10 && sizeof(ModelEntry<4>) == 12);

}  // namespace velmora::modules
