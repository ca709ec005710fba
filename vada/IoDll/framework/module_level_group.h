#pragma once
// The module-level channels a few system groups serve beyond their status
// channels, as a group placed first in the member order (its commands follow
// the system group's): the module's cold-junction compensation ("CJC",
// "Enable CJC", "Set CJC") and the numeric display ("LED Host Control").
//
// Threads: as the system group; the change flags are taken and cleared in
// one atomic step.
#include <atomic>
#include <cstdint>
#include <memory>

#include "analog_input_commands.h"
#include "family_module.h"
#include "group_support.h"
#include "system_commands.h"

namespace velmora::modules {

enum class ModuleLevelKind : uint8_t {
  kColdJunction,          // names compared whole; sends the switch, then the offset
  kColdJunctionOnLetter,  // names compared by their beginning; sends the offset, then the switch,
                          // and only when the text's cold-junction item begins with E
  kDisplay,               // "$AA8" mode, and in host-control mode the display value
};

class ModuleLevelGroup final : public ModuleGroup {
 public:
  explicit ModuleLevelGroup(ModuleLevelKind kind) : kind_(kind) {}

  bool Init(const GroupContext& context, uint8_t channel_count) override;
  // Its changes ride on the scans the other groups make.
  bool Changed() override { return false; }
  void AddInitCommands(CommandList* list) override;
  void AddCycleCommands(CommandList* list) override;
  void Exchange() override;

 private:
  void Bind(const GroupContext& context);

  const ModuleLevelKind kind_;
  Vmdb* engine_ = nullptr;
  ColdJunction cold_junction_;
  ChangeRequest offset_;
  void* offset_node_ = nullptr;
  ChangeRequest display_;
  void* display_node_ = nullptr;
  std::unique_ptr<SetCjcOffsetCommand> offset_command_;
  std::unique_ptr<SetLedControlCommand> display_mode_;
  std::unique_ptr<WriteLedValueCommand> display_value_;
};

template <ModuleLevelKind Kind>
ModuleGroup* NewModuleLevel() {
  return new (std::nothrow) ModuleLevelGroup(Kind);
}

}  // namespace velmora::modules
