/*
 * Serves a module's cold-junction or display channels, with the kind given at construction
 * choosing the names, commands and order. Init makes the commands that the kind, the parameters
 * and the bound channels call for. After that, Exchange samples the channels, and AddCycleCommands
 * appends the offset or display command once a change has been taken. Init has to run first, since
 * it sets the engine and the nodes that Exchange works with.
 */
#include "module_level_group.h"

namespace velmora::modules {
namespace {

bool BeginsWith(std::string_view name, std::string_view literal) { return name.substr(0, literal.size()) == literal; }

// Names the system group binds by their beginning come first.
bool IsStatusName(std::string_view name) {
  return BeginsWith(name, "Error code") || BeginsWith(name, "Connect State") || BeginsWith(name, "Scan Time") ||
         BeginsWith(name, "On Call") || BeginsWith(name, "Reset Watchdog");
}

}  // namespace

// Walks the node's channels and notes those the kind serves. A node with no matching channel stays
// null, and when several channels match, the last one visited is kept.
void ModuleLevelGroup::Bind(const GroupContext& context) {
  ForEachChannel(context.engine, context.node, [&](void* child, std::string_view name) {
    if (IsStatusName(name)) return;
    switch (kind_) {
      case ModuleLevelKind::kColdJunction:
        if (name == "CJC") cold_junction_.value_node = child;
        if (name == "Enable CJC") cold_junction_.enable_node = child;
        if (name == "Set CJC") offset_node_ = child;
        return;
      case ModuleLevelKind::kColdJunctionOnLetter:
        // None of the three beginnings is the start of another, so the order of these tests does
        // not matter; "CJC 1" binds as the value.
        if (BeginsWith(name, "CJC")) {
          cold_junction_.value_node = child;
        } else if (BeginsWith(name, "Set CJC")) {
          offset_node_ = child;
        } else if (BeginsWith(name, "Enable CJC")) {
          cold_junction_.enable_node = child;
        }
        return;
      case ModuleLevelKind::kDisplay:
        if (BeginsWith(name, "LED Host Control")) display_node_ = child;
        return;
    }
  });
}

// Returning false means a command could not be made. The mode command is made before binding
// because it needs no channel, while the display value and the offset depend on the nodes that
// Bind finds.
bool ModuleLevelGroup::Init(const GroupContext& context, uint8_t) {
  engine_ = context.engine;
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  const char display_mode = context.parameters != nullptr ? context.parameters->display_mode : '\0';
  if (kind_ == ModuleLevelKind::kDisplay) {
    if (!MakeCommand(display_mode_, address, flags)) return false;
    // Without parameters the mode is NUL, and the request goes out as "$AA8" with no mode
    // character.
    const char mode[2] = {display_mode, '\0'};
    display_mode_->Set(mode);
  }
  Bind(context);
  if (kind_ == ModuleLevelKind::kDisplay) {
    if (display_mode == '2' && display_node_ != nullptr) {
      if (!MakeCommand(display_value_, address, flags)) return false;
      // The command stores the address of the sampled value and reads it when it is formatted, so
      // each request carries the latest sample.
      display_value_->Set("9", &display_.current);
    }
    return true;
  }
  if (kind_ == ModuleLevelKind::kColdJunctionOnLetter &&
      (context.parameters == nullptr || context.parameters->cjc != 'E')) {
    return true;  // the text's last item decides alone
  }
  if (!cold_junction_.MakeCommands(address, flags)) return false;
  if (offset_node_ != nullptr) {
    if (!MakeCommand(offset_command_, address, flags)) return false;
    offset_command_->Set(&offset_.current);
  }
  return true;
}

// The kind fixes the order of the two places; commands that Init did not make are null and are
// skipped.
void ModuleLevelGroup::AddInitCommands(CommandList* list) {
  ModuleCommand* order[2] = {};
  if (kind_ == ModuleLevelKind::kColdJunction) {
    order[0] = cold_junction_.switch_command.get();
    order[1] = offset_command_.get();
  } else if (kind_ == ModuleLevelKind::kColdJunctionOnLetter) {
    order[0] = offset_command_.get();
    order[1] = cold_junction_.switch_command.get();
  } else {
    order[0] = display_mode_.get();
    order[1] = display_value_.get();
  }
  for (ModuleCommand* command : order) {
    if (command != nullptr) list->Append(command);
  }
}

// Unlike the initial commands, here the offset goes ahead of the cold-junction commands for both
// kinds.
void ModuleLevelGroup::AddCycleCommands(CommandList* list) {
  if (kind_ == ModuleLevelKind::kDisplay) {
    if (display_value_ && display_.Take()) list->Append(display_value_.get());
    return;
  }
  // The command is tested first, so a change is not taken when there is nothing to send it with.
  if (offset_command_ && offset_.Take()) list->Append(offset_command_.get());
  cold_junction_.AddCycleCommands(list);
}

// For the cold-junction kinds the order follows that of their initial commands: switch side first
// for the whole-name kind, offset first for the other.
void ModuleLevelGroup::Exchange() {
  switch (kind_) {
    case ModuleLevelKind::kColdJunction:
      cold_junction_.Exchange(engine_);
      if (offset_node_ != nullptr) offset_.Sample(engine_, offset_node_);
      return;
    case ModuleLevelKind::kColdJunctionOnLetter:
      if (offset_node_ != nullptr) offset_.Sample(engine_, offset_node_);
      cold_junction_.Exchange(engine_);
      return;
    case ModuleLevelKind::kDisplay:
      if (display_node_ != nullptr) display_.Sample(engine_, display_node_);
      return;
  }
}

}  // namespace velmora::modules
