/*
 * Limits the engine's output values to the module's range and sends them, after storing any
 * configured presets. Init picks a table row for each bound channel from its text or the setting
 * byte, and makes its range, preset and write commands. Exchange puts the limited value into the
 * channel and flags a change; Changed reports the flags, and AddCycleCommands clears them and
 * queues the writes, which read the value through a pointer. A null node marks a channel as left
 * out, and the cyclic loops skip it.
 */
#include "analog_output_group.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/driver_trace.h"

namespace velmora::modules {
namespace {

// engineering max, min, percent max, min, code max, min
constexpr OutputRange kSixteenBit[] = {
    {20, 0, 100, 0, 0xFFFF, 0},      {20, 4, 100, 0, 0xFFFF, 0}, {10, 0, 100, 0, 0xFFFF, 0},
    {10, -10, 100, -100, 0x7FFF, -32768}, {5, 0, 100, 0, 0xFFFF, 0}, {5, -5, 100, -100, 0x7FFF, -32768},
};
constexpr OutputRange kTwelveBit[] = {
    {20, 0, 100, 0, 0xFFF, 0},
    {20, 4, 100, 0, 0xFFF, 0},
    {10, 0, 100, 0, 0xFFF, 0},
};

// A data format other than these two is handled as engineering units.
constexpr uint8_t kFormatPercent = 1;
constexpr uint8_t kFormatCode = 2;

// The value texts: engineering, percent, code.
const char* const kSixteenBitTexts[] = {"%+07.3f", "%+07.2f", "%04X"};
// The twelve-bit engineering text has no sign because its rows start at 0 or 4: the value 4 prints
// as "04.000".
const char* const kTwelveBitTexts[] = {"%06.3f", "%+07.2f", "%03X"};

// Comparisons with NaN are false, so without the explicit test a NaN would pass through unchanged.
float LimitReal(float value, float low, float high) {
  if (std::isnan(value) || value < low) return low;  // NaN is limited like any value
  return value > high ? high : value;
}

void AppendIf(CommandList* list, ModuleCommand* command) {
  if (command != nullptr) list->Append(command);
}

}  // namespace

// The row is not checked here. SetUpChannel admits only rows below variant_.rows, which must not
// exceed the length of the chosen table.
const OutputRange& AnalogOutputGroup::Range(uint8_t row) const {
  return variant_.twelve_bit ? kTwelveBit[row] : kSixteenBit[row];
}

// Converts a preset in engineering units to a hexadecimal code. On the twelve-bit 4 to 20 row,
// "12" gives 4095 * 8 / 16 = 2047.5, cut to 2047, "7FF". On the -10 to 10 row, "-5" gives -32768 +
// 16383.75, cut to -16384, "C000". Text that is no number counts as 0 and is then limited.
void PresetCodeText(const OutputRange& range, const char* item, bool twelve_bit, char* text, uint32_t size) {
  const float value = LimitReal(std::strtof(item, nullptr), range.engineering_min, range.engineering_max);
  const float span = static_cast<float>(range.code_max) - static_cast<float>(range.code_min);
  const float scaled = span * (value - range.engineering_min) / (range.engineering_max - range.engineering_min);
  auto code = static_cast<int32_t>(static_cast<float>(range.code_min) + scaled);
  if (code < range.code_min) code = range.code_min;
  if (code > range.code_max) code = range.code_max;
  // The mask drops the sign extension; a negative code would otherwise print eight digits.
  std::snprintf(text, size, twelve_bit ? kTwelveBitTexts[kFormatCode] : kSixteenBitTexts[kFormatCode],
                static_cast<unsigned>(code) & (twelve_bit ? 0xFFFu : 0xFFFFu));
}

// MakePreset fills only one of the two pointers, depending on single_output. Null means the
// channel has no such preset.
ModuleCommand* AnalogOutputGroup::Preset::Write() const {
  if (write) return write.get();
  return write_single.get();
}

ModuleCommand* AnalogOutputGroup::Channel::Write() const {
  if (write) return write.get();
  return write_single.get();
}

bool AnalogOutputGroup::Init(const GroupContext& context, uint8_t channel_count) {
  engine_ = context.engine;
  count_ = channel_count;
  format_ = context.data_format;
  if (!MakeArray(channels_, count_)) return false;
  ForEachChannel(context.engine, context.node, [&](void* child, std::string_view name) {
    uint32_t index = 0;
    if (MatchIndexedName(name, "AO %d", count_, &index)) channels_[index].node = child;
  });
  uint8_t mask = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (channels_[i].node != nullptr && !SetUpChannel(context, i, &mask)) return false;
  }
  // The mask is complete only after all channels are set up. The request is made even when no
  // channel asked for it, with mask 0.
  if (variant_.preset_r) {
    if (!MakeCommand(mask_request_, context.command_address, context.flags)) return false;
    mask_request_->Set(mask);
  }
  return true;
}

// The channel's row, range request, presets and cyclic write. A channel whose
// type code or setting byte selects no row of the table is left unbound.
bool AnalogOutputGroup::SetUpChannel(const GroupContext& context, uint32_t index, uint8_t* mask) {
  Channel& c = channels_[index];
  const ChannelItems items(context.engine, c.node);
  const bool per_channel_range = variant_.row_source != OutputRowSource::kSettingByte;
  uint32_t row = context.setting_byte;
  const char* type = items[0];
  if (per_channel_range) {
    // A missing type yields a row that fails the check below. With kItemMinus30, "32" selects row
    // 2.
    row = type != nullptr ? static_cast<uint32_t>(std::strtoul(type, nullptr, 16)) : variant_.rows;
    if (variant_.row_source == OutputRowSource::kItemMinus30) row -= 0x30;  // unsigned: below 30 fails too
  }
  if (row >= variant_.rows) {
    vada::DriverTracePrintf("Remote module: AO %u left out, its range selects no row of the module's table\n", index);
    // Clearing the node takes the channel out of the cycle, and returning true lets the other
    // channels carry on.
    c.node = nullptr;
    return true;
  }
  c.row = static_cast<uint8_t>(row);
  const uint8_t address = context.command_address;
  const int32_t flags = context.flags;
  const char* setting = items[1];
  // The type cannot be null here, as a missing one has already failed the row check. Without a
  // setting item no range request is made.
  if (per_channel_range && setting != nullptr) {
    if (!MakeCommand(c.range, address, flags)) return false;
    c.range->Set(index, type, setting[0], variant_.row_source == OutputRowSource::kItemMinus30);
  }
  // The two presets are items 4 and 5 when the text carries a range, otherwise items 2 and 3.
  const uint32_t preset_at = per_channel_range ? 4 : 2;
  const char* first = items[preset_at];
  const char* second = items[preset_at + 1];
  // An "R" in either case is a mark and not a value: it sets the channel's mask bit and no first
  // preset is made. The mask has eight bits, so channels from 8 on set none.
  if (first != nullptr && variant_.preset_r && strcasecmp(first, "R") == 0) {
    if (index < 8) *mask |= static_cast<uint8_t>(1u << index);
    first = nullptr;
  }
  // The value and its store command are made as a pair, because the store request names no value
  // and keeps whatever the output holds.
  if (first != nullptr && (!MakePreset(context, index, first, &c.first) || !MakeStore(context, index, false))) {
    return false;
  }
  if (second != nullptr && (!MakePreset(context, index, second, &c.second) || !MakeStore(context, index, true))) {
    return false;
  }
  const char* const* texts = variant_.twelve_bit ? kTwelveBitTexts : kSixteenBitTexts;
  const bool code = format_ == kFormatCode;
  const char* pattern = code ? texts[kFormatCode] : texts[format_ == kFormatPercent ? 1 : 0];
  if (variant_.single_output) {
    // The command gets the address of c.value, so Exchange can update the value without another
    // Set. Codes print as integers, the other formats as floats.
    if (!MakeCommand(c.write_single, address, flags)) return false;
    c.write_single->SetValue(&c.value, pattern, !code);
  } else {
    if (!MakeCommand(c.write, address, flags)) return false;
    c.write->SetValue(index, &c.value, pattern, !code);
  }
  return true;
}

// Preset items are written in engineering units, so only the code format converts and limits them;
// in the other formats the text goes out as configured.
bool AnalogOutputGroup::MakePreset(const GroupContext& context, uint32_t index, const char* item, Preset* preset) {
  if (format_ == kFormatCode) {
    PresetCodeText(Range(channels_[index].row), item, variant_.twelve_bit, preset->text, sizeof preset->text);
  } else {
    std::strncpy(preset->text, item, sizeof preset->text - 1);
  }
  if (variant_.single_output) {
    if (!MakeCommand(preset->write_single, context.command_address, context.flags)) return false;
    preset->write_single->SetFixed(preset->text);
    return true;
  }
  if (!MakeCommand(preset->write, context.command_address, context.flags)) return false;
  preset->write->SetFixed(index, preset->text);
  return true;
}

bool AnalogOutputGroup::MakeStore(const GroupContext& context, uint32_t index, bool second) {
  Channel& c = channels_[index];
  const bool per_channel = !variant_.single_output;
  if (second) {
    if (!MakeCommand(c.store_second, context.command_address, context.flags)) return false;
    c.store_second->Set(index, per_channel);
  } else {
    if (!MakeCommand(c.store_first, context.command_address, context.flags)) return false;
    c.store_first->Set(index, per_channel);
  }
  return true;
}

// The flags are only read here; AddCycleCommands clears them.
bool AnalogOutputGroup::Changed() {
  for (uint32_t i = 0; i < count_; ++i) {
    if (channels_[i].changed.load()) return true;
  }
  return false;
}

void AnalogOutputGroup::AddInitCommands(CommandList* list) {
  if (variant_.per_channel_init) {
    for (uint32_t i = 0; i < count_; ++i) {
      Channel& c = channels_[i];
      if (c.node == nullptr) continue;
      AppendIf(list, c.range.get());
      // The value must precede its store, and the second preset must wait until the first is
      // stored, because it overwrites the output.
      if (c.first.Write() != nullptr && c.store_first) {
        list->Append(c.first.Write());
        list->Append(c.store_first.get());
      }
      if (c.second.Write() != nullptr && c.store_second) {
        list->Append(c.second.Write());
        list->Append(c.store_second.get());
      }
      // The presets have changed the output, so the channel is flagged to have its real value
      // written again even if the engine value did not move.
      c.changed.store(true);
    }
    return;
  }
  // The same rule holds in this order, but in phases over all channels: first values, first
  // stores, second values, second stores.
  for (uint32_t i = 0; i < count_; ++i) AppendIf(list, channels_[i].first.Write());
  for (uint32_t i = 0; i < count_; ++i) AppendIf(list, channels_[i].store_first.get());
  for (uint32_t i = 0; i < count_; ++i) AppendIf(list, channels_[i].second.Write());
  for (uint32_t i = 0; i < count_; ++i) AppendIf(list, channels_[i].store_second.get());
  for (uint32_t i = 0; i < count_; ++i) {
    AppendIf(list, channels_[i].range.get());
    if (channels_[i].node != nullptr) channels_[i].changed.store(true);
  }
  AppendIf(list, mask_request_.get());
}

void AnalogOutputGroup::AddCycleCommands(CommandList* list) {
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    if (c.node == nullptr) continue;
    // The flag is cleared before the write is queued. A change arriving in between raises it again
    // and is sent next time; clearing afterwards would lose it.
    c.changed.store(false);
    list->Append(c.Write());
  }
}

// Returns either a code in the low 16 bits or the bits of a limited float, the two forms the write
// command prints.
uint32_t AnalogOutputGroup::Limit(const Channel& channel) const {
  const OutputRange& range = Range(channel.row);
  if (format_ == kFormatCode) {
    const uint32_t read = IoChannelGetUdint(engine_, channel.node);
    if (range.code_min < 0) {  // a bipolar row: signed codes
      int32_t code = static_cast<int32_t>(read);
      if (code < range.code_min) code = range.code_min;
      if (code > range.code_max) code = range.code_max;
      // The mask keeps a negative code to four hex digits: -40000 is limited to -32768 and becomes
      // 0x8000.
      return static_cast<uint32_t>(code) & 0xFFFFu;
    }
    // The comparison is unsigned, so 0x1FFF on a twelve-bit row becomes 0xFFF, and a negative
    // number written by the program ends at the maximum.
    return (read > range.code_max ? range.code_max : read) & 0xFFFFu;
  }
  const float read = IoChannelGetReal(engine_, channel.node);
  const float limited = format_ == kFormatPercent ? LimitReal(read, range.percent_min, range.percent_max)
                                                  : LimitReal(read, range.engineering_min, range.engineering_max);
  uint32_t bits;
  std::memcpy(&bits, &limited, sizeof bits);
  return bits;
}

void AnalogOutputGroup::Exchange() {
  for (uint32_t i = 0; i < count_; ++i) {
    Channel& c = channels_[i];
    if (c.node == nullptr) continue;
    c.value = Limit(c);
    // Limited values are compared, so a move from 25 to 30 on a 0 to 20 row is no change. The
    // value is stored before the flag is raised.
    if (c.value != c.last_value) {
      c.changed.store(true);
      c.last_value = c.value;
    }
  }
}

}  // namespace velmora::modules
