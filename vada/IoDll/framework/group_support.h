#pragma once
// What the channel groups share: making their commands and arrays without
// throwing, walking the module node's channels, the channel parameter text
// split into items, and the two kinds of application request (a rising edge
// and a change of a REAL) that Exchange notes and the scan takes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "analog_input_commands.h"
#include "foundation/io_node_access.h"
#include "module_config.h"
#include "remote_module.h"

namespace velmora::modules {

// A command of the group, or false when memory runs out.
template <class Command>
bool MakeCommand(std::unique_ptr<Command>& slot, uint8_t address, int32_t flags) {
  slot.reset(new (std::nothrow) Command(address, flags));
  return slot != nullptr;
}

// A zero-filled array of `count` elements (at least one, so that an empty
// group still has valid arrays), or false when memory runs out.
template <class T>
bool MakeArray(std::unique_ptr<T[]>& slot, uint32_t count) {
  slot.reset(new (std::nothrow) T[count == 0 ? 1 : count]());
  return slot != nullptr;
}

// Calls `visit(child, name)` for every child of the module node, in sibling
// order (so a later sibling bound to the same slot replaces an earlier one).
template <class Visit>
void ForEachChannel(Vmdb* engine, void* node, Visit visit) {
  for (void* child = IoNodeFirstChild(engine, node); child != nullptr; child = IoNodeNextSibling(engine, child)) {
    char field[kConfigTextSize + 1];
    visit(child, ChannelName(engine, child, field));
  }
}

// Binds `child` into `nodes` when `name` fits the indexed pattern below `count`.
inline bool BindIndexed(std::string_view name, const char* pattern, uint32_t count, void* child, void** nodes) {
  uint32_t index = 0;
  if (!MatchIndexedName(name, pattern, count, &index)) return false;
  nodes[index] = child;
  return true;
}

// A rising edge of a BOOL channel, latched until the scan takes it.
struct EdgeRequest {
  std::atomic<bool> pending{false};
  bool previous = false;
  bool current = false;

  void Sample(Vmdb* engine, const void* node) {
    previous = current;
    current = IoChannelGetBool(engine, node) != 0;
    if (current && !previous) pending.store(true);
  }
  bool Take() { return pending.exchange(false); }
};

// Any change of a BOOL channel, both directions (the cold-junction switch).
struct SwitchRequest {
  std::atomic<bool> pending{false};
  bool previous = false;
  uint8_t current = 0;  // what the request sends

  void Sample(Vmdb* engine, const void* node) {
    previous = current != 0;
    current = IoChannelGetBool(engine, node) != 0 ? 1 : 0;
    if ((current != 0) != previous) pending.store(true);
  }
  bool Take() { return pending.exchange(false); }
};

// A change of a REAL channel; `current` is what the request sends, read when
// its text is built.
struct ChangeRequest {
  std::atomic<bool> pending{false};
  float previous = 0.0f;
  float current = 0.0f;

  void Sample(Vmdb* engine, const void* node) {
    previous = current;
    current = IoChannelGetReal(engine, node);
    // A REAL comparison; a NaN compares unequal, so it is sent each cycle it
    // stays, as any other change would be.
    if (current != previous) pending.store(true);
  }
  bool Take() { return pending.exchange(false); }
};

// The cold-junction pair of a module: "CJC" (the temperature the module
// reports, read with "$AA3") and "Enable CJC" (the switch, sent with "~AAC"
// after every change). Each request exists only while its channel is bound.
struct ColdJunction {
  float value = 0.0f;
  void* value_node = nullptr;
  SwitchRequest enable;
  void* enable_node = nullptr;
  std::unique_ptr<ReadCjcCommand> read;
  std::unique_ptr<EnableCjcCommand> switch_command;

  bool MakeCommands(uint8_t address, int32_t flags) {
    if (value_node != nullptr) {
      if (!MakeCommand(read, address, flags)) return false;
      read->Set(&value);
    }
    if (enable_node != nullptr) {
      if (!MakeCommand(switch_command, address, flags)) return false;
      switch_command->Set(&enable.current);
    }
    return true;
  }
  // A scan's part: the read, then the switch when it changed.
  void AddCycleCommands(CommandList* list) {
    if (read) list->Append(read.get());
    if (switch_command && enable.Take()) list->Append(switch_command.get());
  }
  // The temperature to its variable, the switch sampled.
  void Exchange(Vmdb* engine) {
    if (value_node != nullptr) IoChannelSetReal(engine, value_node, value);
    if (enable_node != nullptr) enable.Sample(engine, enable_node);
  }
};

// The items of a channel's parameter text (from byte 36 of its
// ChannelConfig, at most 127 characters): split at commas, empty items
// skipped. A missing item reads as null.
class ChannelItems {
 public:
  static constexpr uint32_t kTextSize = 128;
  static constexpr uint32_t kMaxItems = kTextSize / 2;

  ChannelItems(Vmdb* engine, const void* node);
  uint32_t size() const { return count_; }
  const char* operator[](uint32_t index) const { return index < count_ ? items_[index] : nullptr; }

 private:
  char text_[kTextSize];
  const char* items_[kMaxItems];
  uint32_t count_ = 0;
};

}  // namespace velmora::modules
