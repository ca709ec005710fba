/*
 * Moves output variables into one bit pattern for the module, and the module's own output state
 * back into variables marked for read-back. Init binds the nodes, collects the preset patterns and
 * creates the requests of its variant. A configuration scan sends the presets, after which cycle
 * scans write the live pattern. Exchange gathers that pattern and raises the change mark, which
 * Changed reports and the scan methods clear once a write is queued.
 */
#include "digital_output_group.h"

#include <cstdlib>

namespace velmora::modules {
namespace {

constexpr uint32_t kByteOutputs = 8;
constexpr uint32_t kPatternOutputs = 32;

// A preset item's bit: the whole number must be 0 or not, so that a value
// above 1 never reaches a neighbouring output.
bool PresetBit(const char* item, int base) {
  // Text without a valid digit gives 0: "2" sets nothing in base 2 but sets the bit in base 16.
  return item != nullptr && std::strtoul(item, nullptr, base) != 0;
}

}  // namespace

bool DigitalOutputGroup::Init(const GroupContext& context, uint8_t channel_count) {
  engine_ = context.engine;
  count_ = channel_count;
  if (!MakeArray(nodes_, count_)) return false;
  ForEachChannel(context.engine, context.node, [&](void* child, std::string_view name) {
    uint32_t index = 0;
    if (MatchIndexedName(name, "DO %d", count_, &index)) nodes_[index] = child;
  });
  // Has to run before presets_->Set below, which takes the two patterns by value; the pattern
  // variant's writes hold addresses instead.
  for (uint32_t i = 0; i < count_; ++i) {
    if (nodes_[i] != nullptr) ReadPresets(i, nodes_[i]);
  }
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  if (!IsByte()) {
    if (!MakeCommand(write_first_, address, flags) || !MakeCommand(write_second_, address, flags) ||
        !MakeCommand(write_value_, address, flags) || !MakeCommand(store_first_, address, flags) ||
        !MakeCommand(store_second_, address, flags)) {
      return false;
    }
    write_first_->Set(&first_pattern_, count_);
    write_second_->Set(&second_pattern_, count_);
    write_value_->Set(&value_, count_);
    store_first_->Set(0);
    store_second_->Set(1);
    return true;
  }
  if (!MakeCommand(presets_, address, flags)) return false;
  presets_->Set(static_cast<uint8_t>(first_pattern_), static_cast<uint8_t>(second_pattern_));
  const uint32_t outputs = count_ < kByteOutputs ? count_ : kByteOutputs;
  // With 4 outputs this is 0x0F. When the read-back mask equals it, nothing is left to write and
  // no write command is made; the test for a zero count keeps the write where both masks are 0.
  const uint32_t all = (1u << outputs) - 1;
  if (read_back_mask_ != all || count_ == 0) {
    if (!MakeCommand(write_byte_, address, flags)) return false;
    write_byte_->Set(&value_byte_);
  }
  if (read_back_mask_ != 0) {
    if (!MakeCommand(read_back_, address, flags)) return false;
    // Only the second target is set, so the reply's characters 3-4 are kept and 5-6 are ignored.
    read_back_->Set(nullptr, &read_back_bits_);
  }
  return true;
}

void DigitalOutputGroup::ReadPresets(uint32_t index, void* node) {
  const ChannelItems items(engine_, node);
  if (!IsByte()) {
    if (index >= kPatternOutputs) return;
    if (PresetBit(items[0], 16)) first_pattern_ |= 1u << index;
    if (PresetBit(items[1], 16)) second_pattern_ |= 1u << index;
    return;
  }
  if (index >= kByteOutputs) return;
  if (variant_ == DigitalOutputVariant::kByte) {
    if (PresetBit(items[0], 2)) first_pattern_ |= 1u << index;
    if (PresetBit(items[1], 2)) second_pattern_ |= 1u << index;
  } else {
    if (items[0] != nullptr && items[0][0] == '1') first_pattern_ |= 1u << index;
    if (items[1] != nullptr && items[1][0] == '1') second_pattern_ |= 1u << index;
  }
  // Only the byte variants get here, so the pattern variant's mask stays 0 and its outputs are all
  // written.
  if (items[2] != nullptr && items[2][0] == 'E') read_back_mask_ |= static_cast<uint8_t>(1u << index);
}

bool DigitalOutputGroup::Changed() {
  // Read-back values can change without the application doing anything, so such a group always
  // asks to be scanned.
  if (IsByte() && read_back_mask_ != 0) return true;
  return changed_.load();
}

void DigitalOutputGroup::AddInitCommands(CommandList* list) {
  switch (variant_) {
    case DigitalOutputVariant::kByte:
      list->Append(presets_.get());
      changed_.store(true);
      return;
    case DigitalOutputVariant::kByteOnChange:
      list->Append(presets_.get());
      if (write_byte_) list->Append(write_byte_.get());
      changed_.store(false);
      // The configuration scan already queued the live value, so it becomes the reference for
      // later comparisons. It comes from gathered_ because value_ belongs to the lock, which this
      // thread does not hold.
      last_value_.store(gathered_.load());
      return;
    case DigitalOutputVariant::kPattern:
      // Each store saves what the outputs hold at that moment, so it must directly follow its own
      // write. The sequence leaves the second preset on the outputs, and the mark raised below
      // gets the live pattern written over it.
      list->Append(write_first_.get());
      list->Append(store_first_.get());
      list->Append(write_second_.get());
      list->Append(store_second_.get());
      changed_.store(true);
      return;
  }
}

void DigitalOutputGroup::AddCycleCommands(CommandList* list) {
  switch (variant_) {
    case DigitalOutputVariant::kByte:
      if (write_byte_) {
        list->Append(write_byte_.get());
        changed_.store(false);
      }
      if (read_back_) list->Append(read_back_.get());
      return;
    case DigitalOutputVariant::kByteOnChange:
      if (read_back_) list->Append(read_back_.get());
      // The command is tested first so that the mark is not consumed when nothing can be written;
      // exchange reads and clears it in one step, so no change is lost in between.
      if (write_byte_ && changed_.exchange(false)) {
        list->Append(write_byte_.get());
        last_value_.store(gathered_.load());
      }
      return;
    case DigitalOutputVariant::kPattern:
      list->Append(write_value_.get());
      changed_.store(false);
      return;
  }
}

void DigitalOutputGroup::Exchange() {
  const uint32_t outputs = IsByte() ? kByteOutputs : kPatternOutputs;
  uint32_t value = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (nodes_[i] == nullptr) continue;
    // A read-back channel is driven from the module's reply and adds nothing to the pattern, so
    // its bit is written as 0.
    if (IsByte() && i < kByteOutputs && (read_back_mask_ >> i) & 1u) {
      IoChannelSetBool(engine_, nodes_[i], (read_back_bits_ >> i) & 1u);
    } else if (IoChannelGetBool(engine_, nodes_[i]) != 0 && i < outputs) {
      value |= 1u << i;
    }
  }
  value_ = value;
  value_byte_ = static_cast<uint8_t>(value);
  gathered_.store(value);
  if (variant_ == DigitalOutputVariant::kByteOnChange) {
    // Against the pattern last written: a change that returns before the
    // next scan writes nothing.
    changed_.store(value != last_value_.load());
    return;
  }
  // Here last_value_ is the pattern of the previous cycle, not the last one written, so a change
  // that reverts before the next scan still leaves the mark raised.
  if (value != last_value_.load()) {
    changed_.store(true);
    last_value_.store(value);
  }
}

}  // namespace velmora::modules
