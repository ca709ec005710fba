/*
 * Looks up the configured model in a library's packed table, sizes the channel groups from that
 * row, and then serves the scan through them. Init has to succeed before the scan calls are of
 * use, because it fills the system group and the group slots they work on. The calls share
 * first_scan_: Init sets it, IsDue sets it again after a nonzero result, and BuildCommands puts
 * the configuration commands in front and clears it.
 */
#include "family_module.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "module_config.h"

namespace velmora::modules {
namespace {

// A model row is this many id bytes followed by one count byte for each counted kind, without
// padding.
constexpr uint32_t kModelIdSize = 8;

// The counted kinds the library's groups name, as a bit set.
uint32_t CountedKinds(const LibraryDescriptor& library) {
  uint32_t kinds = 0;
  for (uint32_t i = 0; i < library.group_count; ++i) {
    const auto role = static_cast<uint32_t>(library.groups[i].role);
    // Groups of the same role set the same bit and so share one count byte. Module-level roles
    // have no byte in the row and must stay out of the set.
    if (role < static_cast<uint32_t>(GroupRole::kModuleLevel)) kinds |= 1u << role;
  }
  return kinds;
}

// The row width depends on the library, so the table is walked as bytes: with four counted kinds a
// row takes 8 + 4 = 12 bytes and row 2 starts at byte 24. The row is not range-checked here.
const uint8_t* ModelRow(const LibraryDescriptor& library, int32_t row) {
  const uint32_t row_size = kModelIdSize + static_cast<uint32_t>(__builtin_popcount(CountedKinds(library)));
  return static_cast<const uint8_t*>(library.models) + static_cast<size_t>(row) * row_size;
}

bool IsOutput(GroupRole role) { return role == GroupRole::kDigitalOutput || role == GroupRole::kAnalogOutput; }

}  // namespace

int32_t FindModel(const LibraryDescriptor& library, const char* model) {
  if (model == nullptr) return -1;
  for (int32_t i = 0; i < library.model_count; ++i) {
    if (strcasecmp(library.names[i], model) == 0) return i;
  }
  return -1;
}

void ModelId(const LibraryDescriptor& library, int32_t row, char (&id)[9]) {
  std::memset(id, 0, sizeof id);
  // The ninth byte stays zero, which terminates an id that fills all eight places.
  std::memcpy(id, ModelRow(library, row), kModelIdSize);
}

uint8_t ModelCount(const LibraryDescriptor& library, int32_t row, GroupRole role) {
  const auto kind = static_cast<uint32_t>(role);
  if (kind >= static_cast<uint32_t>(GroupRole::kModuleLevel)) return 0;
  const uint32_t kinds = CountedKinds(library);
  // A kind that no group names has no byte in the row; without this test the position would land
  // on another kind's count or past the row.
  if ((kinds & (1u << kind)) == 0) return 0;
  // The count's place is the number of named kinds below this one. For kinds 0b1101 and kind 2,
  // the mask 0b011 leaves 0b001, so the position is 1 and the count is byte 9 of the row.
  const auto position = static_cast<uint32_t>(__builtin_popcount(kinds & ((1u << kind) - 1)));
  return ModelRow(library, row)[kModelIdSize + position];
}

const char* const* LibraryNames(const LibraryDescriptor& library, int* count) {
  if (count != nullptr) *count = library.model_count;
  return library.names;
}

RemoteModule* CreateFamilyModule(const LibraryDescriptor& library) {
  // groups_ has a fixed size and later loops run to group_count unchecked, so a larger descriptor
  // must be refused here.
  if (library.group_count > FamilyModule::kMaxGroups) return nullptr;
  return new (std::nothrow) FamilyModule(library);
}

// The descriptor is kept by reference and must outlive the module.
FamilyModule::FamilyModule(const LibraryDescriptor& library) : library_(library), system_(library.system) {}

FamilyModule::~FamilyModule() {
  // The channel groups in the reverse of the member order, then the system
  // group (a member).
  for (uint32_t i = kMaxGroups; i > 0; --i) groups_[i - 1].reset();
}

// The destructor is private, so owners end a module through this call; the pointer is dead
// afterwards.
void FamilyModule::Release() { delete this; }

bool FamilyModule::Init(Vmdb* engine, void* node, int32_t watchdog_ms, int32_t flags) {
  ModuleConfigView config;
  if (!ReadModuleConfig(engine, node, &config)) return false;
  const int32_t row = FindModel(library_, config.model);
  if (row < 0) return false;
  first_scan_ = true;
  char id[9];
  ModelId(library_, row, id);
  // The system group must be set up before the context is built, since the address, format and
  // setting bytes are taken from it.
  if (!system_.Init(engine, node, flags, id, watchdog_ms)) return false;
  const GroupContext context = {engine,
                                node,
                                flags,
                                system_.CommandAddress(),
                                system_.DataFormat(),
                                system_.SettingByte(),
                                &system_.Parameters()};
  for (uint32_t i = 0; i < library_.group_count; ++i) {
    const GroupEntry& entry = library_.groups[i];
    groups_[i].reset(entry.create != nullptr ? entry.create() : nullptr);
    // An empty slot, from a null factory or failed allocation, refuses the whole module. Groups
    // made before a failure stay in their slots until Release.
    if (!groups_[i] || !groups_[i]->Init(context, ModelCount(library_, row, entry.role))) return false;
  }
  return true;
}

bool FamilyModule::IsDue() {
  ScanSettings* settings = system_.Settings();
  if (settings->last_result.load() != 0) first_scan_ = true;  // the next scan re-sends the configuration
  switch (settings->scan_class.load()) {
    case kScanOnCall:
    case kScanPeriodic:
      // In these two classes a change in a channel group does not make the module due.
      return system_.Changed();
    case kScanContinuous:
      if (system_.Changed()) return true;
      // While its configuration is still to be sent, a module of this series becomes due only
      // through its system group.
      if (library_.system.series == Series::kBrask && first_scan_) return false;
      for (uint32_t i = 0; i < library_.group_count; ++i) {
        if (groups_[i] && groups_[i]->Changed()) return true;
      }
      return false;
    default:
      return false;
  }
}

// The slot must be filled, as it is dereferenced here. Outside continuous scanning no output is
// skipped, changed or not.
bool FamilyModule::IsSkippedOutput(uint32_t group, bool continuous) {
  const GroupEntry& entry = library_.groups[group];
  return continuous && IsOutput(entry.role) && !entry.cycle_always && !groups_[group]->Changed();
}

void FamilyModule::BuildCommands(CommandList* list) {
  if (first_scan_) {
    system_.AddInitCommands(list);
    for (uint32_t i = 0; i < library_.group_count; ++i) {
      if (groups_[i]) groups_[i]->AddInitCommands(list);
    }
  }
  // Cleared once the commands are listed, not once they are answered; a nonzero last_result makes
  // IsDue set it again.
  first_scan_ = false;
  system_.AddCycleCommands(list);
  // Read once, so that a class changed during the loop cannot treat the groups of one scan
  // differently.
  const bool continuous = system_.Settings()->scan_class.load() == kScanContinuous;
  for (uint32_t i = 0; i < library_.group_count; ++i) {
    if (groups_[i] && !IsSkippedOutput(i, continuous)) groups_[i]->AddCycleCommands(list);
  }
}

void FamilyModule::Exchange() {
  system_.Exchange();
  for (uint32_t i = 0; i < library_.group_count; ++i) {
    if (groups_[i]) groups_[i]->Exchange();
  }
}

}  // namespace velmora::modules
