/*
 * Publishes a module's input bits and per-input counters to the application and turns reset
 * variables into counter clears. Init binds the child nodes by name and creates only the commands
 * those nodes and the read variant need; a command left null is how the later methods know to skip
 * it. The poll thread queues the commands, their replies fill the counts and input bits, and
 * Exchange copies these to the bound nodes while sampling the resets for the next scan.
 */
#include "digital_input_group.h"

namespace velmora::modules {
namespace {

// Counter numbers take two digits only on the 32-input modules.
constexpr uint32_t kTwoDigitInputs = 32;

}  // namespace

bool DigitalInputGroup::Init(const GroupContext& context, uint8_t channel_count) {
  engine_ = context.engine;
  count_ = channel_count;
  if (!MakeArray(channels_, count_)) return false;
  ForEachChannel(context.engine, context.node, [&](void* child, std::string_view name) {
    uint32_t i = 0;
    if (MatchIndexedName(name, "DI %d", count_, &i)) {
      channels_[i].input = child;
    } else if (MatchIndexedName(name, "DI Counter %d", count_, &i)) {
      channels_[i].counter_node = child;
    } else if (MatchIndexedName(name, "DI Reset %d", count_, &i)) {
      channels_[i].reset_node = child;
    }
  });
  // Must follow the binding pass, because commands are made only for counter and reset nodes
  // already found.
  for (uint32_t i = 0; i < count_; ++i) {
    if (!MakeChannelCommands(context, i)) return false;
  }
  const uint8_t address = context.command_address;
  switch (read_) {
    case DigitalInputRead::kEventCounters:
      if (!MakeCommand(read_io_, address, context.flags)) return false;
      // The null second target drops the other byte of the reply, as this group needs only the
      // inputs.
      read_io_->Set(&input_byte_, nullptr);
      return true;
    case DigitalInputRead::kEventCountersShifted:
      if (!MakeCommand(read_io_shifted_, address, context.flags)) return false;
      read_io_shifted_->Set(&input_byte_, nullptr);
      return true;
    case DigitalInputRead::kDigitalData:
      if (!MakeCommand(read_data_, address, context.flags)) return false;
      // With no second target the whole number lands in input_bits_ unshifted; up to 16 inputs
      // read 4 digits, more read 8.
      read_data_->Set(&input_bits_, count_, nullptr, 0);
      return true;
  }
  return false;
}

bool DigitalInputGroup::MakeChannelCommands(const GroupContext& context, uint32_t index) {
  Channel& c = channels_[index];
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  const bool event = read_ != DigitalInputRead::kDigitalData;
  // The width follows the module's input count, not the channel index, so on a 32-input module
  // even counter 5 is sent as "05".
  const bool two_digits = count_ == kTwoDigitInputs;
  if (c.counter_node != nullptr) {
    if (event) {
      if (!MakeCommand(c.read_event, address, flags)) return false;
      c.read_event->Set(index, &c.count);
    } else {
      if (!MakeCommand(c.read_counter, address, flags)) return false;
      c.read_counter->Set(index, &c.count, two_digits, false);
    }
  }
  if (c.reset_node != nullptr) {
    if (event) {
      if (!MakeCommand(c.clear_event, address, flags)) return false;
      c.clear_event->Set(index);
    } else {
      if (!MakeCommand(c.clear_counter, address, flags)) return false;
      c.clear_counter->Set(index, two_digits);
    }
  }
  return true;
}

void DigitalInputGroup::AddCycleCommands(CommandList* list) {
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    // Take is reached only with a bound reset node. Queuing the clear first means the count read
    // in the same scan is taken after it.
    if (c.reset_node != nullptr && c.reset.Take()) {
      if (c.clear_event) list->Append(c.clear_event.get());
      if (c.clear_counter) list->Append(c.clear_counter.get());
    }
    if (c.read_event) list->Append(c.read_event.get());
    if (c.read_counter) list->Append(c.read_counter.get());
  }
  if (read_io_) list->Append(read_io_.get());
  if (read_io_shifted_) list->Append(read_io_shifted_.get());
  if (read_data_) list->Append(read_data_.get());
}

void DigitalInputGroup::Exchange() {
  const bool byte_wide = read_ != DigitalInputRead::kDigitalData;
  const uint32_t bits = byte_wide ? input_byte_ : input_bits_;
  const uint32_t width = byte_wide ? 8 : 32;
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    if (c.counter_node != nullptr) IoChannelSetUdint(engine_, c.counter_node, c.count);
    if (c.reset_node != nullptr) c.reset.Sample(engine_, c.reset_node);
    // Testing the index against the width first avoids an invalid shift; inputs beyond it read as
    // 0. With bits 0x05, the channels at index 0 and 2 become true.
    if (c.input != nullptr) IoChannelSetBool(engine_, c.input, i < width ? (bits >> i) & 1u : 0);
  }
}

}  // namespace velmora::modules
