#pragma once
// The module object of every module library: one generic class driven by the
// library's descriptor (model names and table, version text, its channel
// groups in member order, its system group variant). It matches the node's
// model, hands each group its channel count, and calls the groups in a fixed
// order: the system group first, then the channel groups in member order.
//
// A library is a descriptor and one line:
//
//   const char* const kNames[] = {"Brask-08PW"};
//   const ModelEntry<4> kModels[] = {{"B08P", {2, 2, 6, 2}}};
//   const GroupEntry kGroups[] = {{GroupRole::kDigitalInput, &NewDigitalInputs}, ...};
//   const LibraryDescriptor kLibrary = {"1.2.4", kNames, 1, kModels, kGroups, 4, kBrask08System};
//   VELMORA_MODULE_LIBRARY(kLibrary)
//
// Threads: as the system group (system_group.h); IsDue and BuildCommands on
// the poll thread, Exchange on the cycle thread under the port's DriverLock.
#include <cstdint>
#include <memory>

#include "parameter_text.h"
#include "remote_module.h"
#include "system_group.h"

namespace velmora::modules {

// What a channel group's Init gets besides its channel count.
struct GroupContext {
  Vmdb* engine;
  void* node;                // the module's level-3 private area
  int32_t flags;             // the command flags
  uint8_t command_address;   // the address its requests carry (0 on the backplane)
  uint8_t data_format;       // the system group's data-format byte
  uint8_t setting_byte;      // the system group's second setting byte
  const ModuleParameters* parameters;  // all the parameter text gave
};

// A channel group of a module library: the frozen ChannelGroup slots, then
// its Init.
class ModuleGroup : public ChannelGroup {
 public:
  // False refuses the module (the group could not be set up).
  virtual bool Init(const GroupContext& context, uint8_t channel_count) = 0;
};

// The kinds a group entry may name: the four counted kinds of a model row,
// and module-level groups without a count (cold junction, display), which
// get 0.
enum class GroupRole : uint8_t {
  kDigitalInput = static_cast<uint8_t>(GroupKind::kDigitalInput),
  kDigitalOutput = static_cast<uint8_t>(GroupKind::kDigitalOutput),
  kAnalogInput = static_cast<uint8_t>(GroupKind::kAnalogInput),
  kAnalogOutput = static_cast<uint8_t>(GroupKind::kAnalogOutput),
  kModuleLevel = 4,
};

struct GroupEntry {
  GroupRole role;
  ModuleGroup* (*create)();  // null when out of memory
  // An output group whose per-scan commands run on every scan, not only when
  // it changed (the digital outputs of brask01 and tolm01).
  bool cycle_always = false;
};

struct LibraryDescriptor {
  const char* version;          // "_GetVersion"
  const char* const* names;     // display names, row i of the table for name i
  int32_t model_count;
  const void* models;           // ModelEntry<K> rows, K = the counted kinds the groups name
  const GroupEntry* groups;      // in member order
  uint32_t group_count;
  SystemVariant system;
};

class FamilyModule final : public RemoteModule {
 public:
  static constexpr uint32_t kMaxGroups = 6;

  explicit FamilyModule(const LibraryDescriptor& library);

  bool Init(Vmdb* engine, void* node, int32_t watchdog_ms, int32_t flags) override;
  void Release() override;
  ScanSettings* GetScanSettings() override { return system_.Settings(); }
  bool IsDue() override;
  void BuildCommands(CommandList* list) override;
  void Exchange() override;

 private:
  ~FamilyModule();
  bool IsSkippedOutput(uint32_t group, bool continuous);

  const LibraryDescriptor& library_;
  SystemGroup system_;
  std::unique_ptr<ModuleGroup> groups_[kMaxGroups];
  bool first_scan_ = false;
};

// The row index of the model name (letter case ignored), or -1.
int32_t FindModel(const LibraryDescriptor& library, const char* model);
// The model row's id (up to 8 characters, NUL-terminated in `id`) and the
// count of a group role; 0 for a module-level group.
void ModelId(const LibraryDescriptor& library, int32_t row, char (&id)[9]);
uint8_t ModelCount(const LibraryDescriptor& library, int32_t row, GroupRole role);

// The exports' work: the names and their count; a new module or null.
const char* const* LibraryNames(const LibraryDescriptor& library, int* count);
RemoteModule* CreateFamilyModule(const LibraryDescriptor& library);

}  // namespace velmora::modules

// The three exports of a module library, from its descriptor (the fourth,
// SetTracePrintFunction, comes with vada_common).
#define VELMORA_MODULE_LIBRARY(descriptor)                                                                 \
  extern "C" __attribute__((visibility("default"))) const char* const* VelmoraModuleGetName(int* count)  \
      __asm__("_GetName");                                                                               \
  extern "C" const char* const* VelmoraModuleGetName(int* count) {                                       \
    return ::velmora::modules::LibraryNames(descriptor, count);                                          \
  }                                                                                                      \
  extern "C" __attribute__((visibility("default"))) const char* VelmoraModuleGetVersion() __asm__("_GetVersion"); \
  extern "C" const char* VelmoraModuleGetVersion() { return (descriptor).version; }                       \
  extern "C" __attribute__((visibility("default"))) ::velmora::modules::RemoteModule* VelmoraModuleCreate() \
      __asm__("_CreateModule");                                                                          \
  extern "C" ::velmora::modules::RemoteModule* VelmoraModuleCreate() {                                   \
    return ::velmora::modules::CreateFamilyModule(descriptor);                                           \
  }
