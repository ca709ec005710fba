/*
 * Turns one analog input module's configuration into request commands and carries values between
 * those commands and the engine's channel nodes. Init allocates the arrays, binds the child nodes,
 * reads the AI texts and then makes the commands; binding has to come first because the later
 * steps decide by null node pointers what to make. AddInitCommands queues the settings,
 * AddCycleCommands the pending writes and clears followed by the reads. Exchange samples the nodes
 * that can trigger a request and publishes the value arrays. The read commands are given the
 * addresses of those arrays, which therefore stay allocated with the group.
 */
#include "analog_input_group.h"

#include <cstdlib>
#include <cstring>

#include "common/driver_trace.h"

namespace velmora::modules {
namespace {

// Range texts are parsed as hexadecimal, so "73" becomes 0x73 and selects coefficient set 3.
constexpr uint32_t kFirstUserType = 0x70;
constexpr uint32_t kCodeWidth = 4;

// Commands exist only where the configuration asked for them, so null means there is nothing to
// send. The list receives a raw pointer; the group's unique_ptr stays the owner.
void AppendIf(CommandList* list, ModuleCommand* command) {
  if (command != nullptr) list->Append(command);
}

}  // namespace

bool AnalogInputGroup::Init(const GroupContext& context, uint8_t channel_count) {
  engine_ = context.engine;
  count_ = channel_count;
  real_values_ = context.data_format != 2;  // only the whole byte 2 selects codes
  if (!MakeArray(channels_, count_) || !MakeArray(values_, count_) || !MakeArray(maxima_, count_) ||
      !MakeArray(minima_, count_)) {
    return false;
  }
  Bind(context);
  // Range, coefficients and alarms all come from the AI node's text, so a channel without that
  // node gets none of them.
  for (uint32_t i = 0; i < count_; ++i) {
    if (channels_[i].ai != nullptr && !ReadChannelText(context, i)) return false;
  }
  // This runs for channels without an AI node too, since a temperature, offset or clear node can
  // be bound on its own.
  for (uint32_t i = 0; i < count_; ++i) {
    if (!MakeChannelCommands(context, i)) return false;
  }
  return MakeReads(context);
}

// Each child goes to the first pattern that matches, and a later child of the same name replaces
// an earlier one. A feature the variant lacks is not tested, so its nodes stay null and the later
// steps skip it.
void AnalogInputGroup::Bind(const GroupContext& context) {
  const AnalogInputVariant& v = variant_;
  ForEachChannel(context.engine, context.node, [&](void* child, std::string_view name) {
    // A successful match leaves the channel number here, and the branches index channels_ with it
    // unchecked, so a match must yield a number below count_.
    uint32_t i = 0;
    auto match = [&](const char* pattern) { return MatchIndexedName(name, pattern, count_, &i); };
    if (match("AI %d")) {
      channels_[i].ai = child;
    } else if (v.temperatures && match("Temp %d")) {
      channels_[i].temp_node = child;
    } else if (v.alarm_clears && match("Clear High %d")) {
      channels_[i].clear_high_node = child;
    } else if (v.alarm_clears && match("Clear Low %d")) {
      channels_[i].clear_low_node = child;
    } else if (v.min_max != MinMaxReads::kNone && match("Clear Max %d")) {
      channels_[i].clear_max_node = child;
    } else if (v.min_max != MinMaxReads::kNone && match("Clear Min %d")) {
      channels_[i].clear_min_node = child;
    } else if (v.min_max != MinMaxReads::kNone && match("Max %d")) {
      channels_[i].max_node = child;
    } else if (v.min_max != MinMaxReads::kNone && match("Min %d")) {
      channels_[i].min_node = child;
    } else if (v.cold_junction && match("Set CJC %d")) {
      channels_[i].offset_node = child;
    } else if (v.cold_junction && name == "CJC") {
      cold_junction_.value_node = child;
    } else if (v.cold_junction && name == "Enable CJC") {
      cold_junction_.enable_node = child;
    }
  });
}

// The AI channel's text: the range item, the coefficients of a user type, the
// two alarms. An item the text lacks skips the request it would make (and the
// items after it, whose places are then unknown).
bool AnalogInputGroup::ReadChannelText(const GroupContext& context, uint32_t index) {
  // A negative range item switches off the whole text, coefficients and alarms included, because
  // their places are counted from the range.
  if (variant_.range_item < 0) return true;
  const ChannelItems items(context.engine, channels_[index].ai);
  const auto range_at = static_cast<uint32_t>(variant_.range_item);
  const char* range = items[range_at];
  if (range == nullptr) return true;
  if (index >= kRangeChannels) {
    // The request's one hex digit would name channel index - 16.
    vada::DriverTracePrintf("Remote module: no range request for AI %u, the module takes channels 0-15 only\n",
                            index);
  } else {
    if (!MakeCommand(channels_[index].range, context.command_address, context.flags)) return false;
    channels_[index].range->Set(index, range);
  }
  // With the range at item 1, next starts at 2. A user type then takes items 2 to 4 and the alarms
  // start at 5; with another type the alarms start at 2.
  uint32_t next = range_at + 1;
  if (variant_.coefficients) {
    const unsigned long type = std::strtoul(range, nullptr, 16);
    if (type >= kFirstUserType && type < kFirstUserType + kUserTypes) {
      Coefficients& set = coefficients_[type - kFirstUserType];
      // The last coefficient is tested for all three, so a set is made whole or not at all.
      // Returning true keeps the group alive without these requests.
      if (items[next + 2] == nullptr) return true;
      for (uint32_t k = 0; k < 3; ++k) {  // a later channel of the same type replaces the set
        if (!MakeCommand(set.commands[k], context.command_address, context.flags)) return false;
        set.commands[k]->Set(range, items[next + k], k);
      }
      next += 3;
    }
  }
  if (!variant_.alarms) return true;
  // The high alarm must be read first, because it moves next to where the low one begins. From
  // item 2, a disabled high alarm puts the low one at 3, a set one at 5.
  return MakeAlarm(context, index, false, items, &next) && MakeAlarm(context, index, true, items, &next);
}

bool AnalogInputGroup::MakeAlarm(const GroupContext& context, uint32_t index, bool low, const ChannelItems& items,
                                 uint32_t* next) {
  Channel& channel = channels_[index];
  const char* token = items[*next];
  if (token == nullptr) return true;
  // Only the first letter is tested. A disabled alarm occupies a single item, a set alarm three:
  // its mode, limit and output.
  if (token[0] == 'D') {
    if (!MakeCommand(channel.disable_alarm[low], context.command_address, context.flags)) return false;
    channel.disable_alarm[low]->Set(index, low);
    *next += 1;
    return true;
  }
  const char* limit = items[*next + 1];
  const char* output = items[*next + 2];
  *next += 3;
  // next has already moved past all three items, so the following alarm is not read from the
  // middle of this incomplete one.
  if (limit == nullptr || output == nullptr) return true;
  if (!MakeCommand(channel.set_alarm[low], context.command_address, context.flags)) return false;
  channel.set_alarm[low]->Set(index, low, limit, token[0], output[0]);
  return true;
}

bool AnalogInputGroup::MakeChannelCommands(const GroupContext& context, uint32_t index) {
  Channel& c = channels_[index];
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  if (c.offset_node != nullptr) {
    if (!MakeCommand(c.offset_command, address, flags)) return false;
    // Set runs once, before any sample is taken, so it is given the address of the sampled value
    // and not a number.
    c.offset_command->Set(index, &c.offset.current);
  }
  if (c.temp_node != nullptr) {
    if (!MakeCommand(c.temp_command, address, flags)) return false;
    c.temp_command->Set(index, &c.temp.current);
  }
  // The rows hold references to the channel's own pointers, so MakeCommand fills the channel and
  // not this temporary table.
  const struct {
    void* node;
    std::unique_ptr<ClearAlarmCommand>& command;
    int32_t low;
  } alarm_clears[] = {{c.clear_high_node, c.clear_high_command, 0}, {c.clear_low_node, c.clear_low_command, 1}};
  for (const auto& clear : alarm_clears) {
    if (clear.node == nullptr) continue;
    if (!MakeCommand(clear.command, address, flags)) return false;
    clear.command->Set(index, clear.low);
  }
  const struct {
    void* node;
    std::unique_ptr<ClearMinMaxCommand>& command;
    bool low;
  } min_max_clears[] = {{c.clear_max_node, c.clear_max_command, false}, {c.clear_min_node, c.clear_min_command, true}};
  for (const auto& clear : min_max_clears) {
    if (clear.node == nullptr) continue;
    if (!MakeCommand(clear.command, address, flags)) return false;
    clear.command->Set(index, clear.low);
  }
  return true;
}

bool AnalogInputGroup::MakeReads(const GroupContext& context) {
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  if (!cold_junction_.MakeCommands(address, flags)) return false;
  // With kAlways both flags start true and the loop cannot clear them. With kWhenBound a single
  // bound Max node is enough to read the maxima of all channels, and likewise for Min.
  bool any_max = variant_.min_max == MinMaxReads::kAlways;
  bool any_min = any_max;
  for (uint32_t i = 0; i < count_; ++i) {
    any_max = any_max || channels_[i].max_node != nullptr;
    any_min = any_min || channels_[i].min_node != nullptr;
  }
  const uint32_t min_max_width = real_values_ ? 0 : kCodeWidth;
  if (variant_.min_max != MinMaxReads::kNone && any_max) {
    if (!MakeCommand(read_max_, address, flags)) return false;
    read_max_->Set(maxima_.get(), count_, min_max_width, real_values_, false);
  }
  if (variant_.min_max != MinMaxReads::kNone && any_min) {
    if (!MakeCommand(read_min_, address, flags)) return false;
    read_min_->Set(minima_.get(), count_, min_max_width, real_values_, true);
  }
  // The read of all inputs is made for every variant, even when no AI node is bound.
  if (!MakeCommand(read_all_, address, flags)) return false;
  read_all_->Set(values_.get(), count_, real_values_ ? variant_.real_width : kCodeWidth, real_values_);
  return true;
}

void AnalogInputGroup::AddInitCommands(CommandList* list) {
  // A coefficient set goes out at the step of its type number; sets of types
  // beyond the channel count follow the last channel.
  const uint32_t steps = count_ > kUserTypes ? count_ : kUserTypes;
  // With 4 channels there are 8 steps, and steps 4 to 7 send coefficient sets only. With 10
  // channels, steps 8 and 9 send channel settings only.
  for (uint32_t i = 0; i < steps; ++i) {
    if (i < count_) {
      Channel& c = channels_[i];
      AppendIf(list, c.range.get());
      AppendIf(list, c.offset_command.get());
      AppendIf(list, c.temp_command.get());
    }
    if (i < kUserTypes) {
      for (auto& command : coefficients_[i].commands) AppendIf(list, command.get());
    }
    if (i < count_) {
      Channel& c = channels_[i];
      // MakeAlarm creates either the set or the disable command for an alarm, so at most one of
      // the two is appended here.
      for (int alarm = 0; alarm < 2; ++alarm) {
        AppendIf(list, c.set_alarm[alarm].get());
        AppendIf(list, c.disable_alarm[alarm].get());
      }
    }
  }
  AppendIf(list, cold_junction_.switch_command.get());
}

void AnalogInputGroup::AddCycleCommands(CommandList* list) {
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    // The command is tested before Take, so a request is taken only when there is a command to
    // carry it.
    if (c.offset_command && c.offset.Take()) list->Append(c.offset_command.get());
    if (c.temp_command && c.temp.Take()) list->Append(c.temp_command.get());
    if (c.clear_high_command && c.clear_high.Take()) list->Append(c.clear_high_command.get());
    if (c.clear_low_command && c.clear_low.Take()) list->Append(c.clear_low_command.get());
    if (c.clear_max_command && c.clear_max.Take()) list->Append(c.clear_max_command.get());
    if (c.clear_min_command && c.clear_min.Take()) list->Append(c.clear_min_command.get());
  }
  cold_junction_.AddCycleCommands(list);
  // The reads follow the writes and clears, so a clear of the maxima stands in the list ahead of
  // the read of the maxima.
  AppendIf(list, read_max_.get());
  AppendIf(list, read_min_.get());
  AppendIf(list, read_all_.get());
}

// The arrays hold raw 32-bit patterns. For REAL values the bits are copied, not converted:
// 0x3F800000 must arrive as 1.0, not as 1065353216. Unbound nodes are ignored, so Exchange may
// pass null.
void AnalogInputGroup::WriteValue(void* node, uint32_t value) const {
  if (node == nullptr) return;
  if (real_values_) {
    float real;
    std::memcpy(&real, &value, sizeof real);
    IoChannelSetReal(engine_, node, real);
  } else {
    IoChannelSetUdint(engine_, node, value);
  }
}

void AnalogInputGroup::Exchange() {
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    if (c.offset_node != nullptr) c.offset.Sample(engine_, c.offset_node);
    if (c.temp_node != nullptr) c.temp.Sample(engine_, c.temp_node);
    if (c.clear_high_node != nullptr) c.clear_high.Sample(engine_, c.clear_high_node);
    if (c.clear_low_node != nullptr) c.clear_low.Sample(engine_, c.clear_low_node);
    if (c.clear_max_node != nullptr) c.clear_max.Sample(engine_, c.clear_max_node);
    if (c.clear_min_node != nullptr) c.clear_min.Sample(engine_, c.clear_min_node);
    WriteValue(c.max_node, maxima_[i]);
    WriteValue(c.min_node, minima_[i]);
    WriteValue(c.ai, values_[i]);
  }
  cold_junction_.Exchange(engine_);
}

}  // namespace velmora::modules
