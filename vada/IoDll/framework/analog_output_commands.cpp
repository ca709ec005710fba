/*
 * Builds the request texts for analog outputs. The Set methods store the arguments, and Format
 * assembles the request from them anew on every call. The value writes share OutputValueText,
 * which keeps a pointer to the live value, so one command can be queued again and again and prints
 * what the value is at that moment.
 */
#include "analog_output_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "request_text.h"

namespace velmora::modules {

// At most 7 characters are copied over a zeroed field of 8, so the text is always terminated. Null
// or empty text leaves the field empty, and Print then uses the value.
void OutputValueText::SetFixed(const char* text) {
  std::memset(fixed_, 0, sizeof fixed_);
  if (text != nullptr) std::strncpy(fixed_, text, kMaxLength);
}

// Only the pointers are kept, so the value and the format must outlive this object.
void OutputValueText::SetValue(const uint32_t* value, const char* format, bool is_float) {
  value_ = value;
  format_ = format;
  is_float_ = is_float;
}

void OutputValueText::Print(char (&text)[kMaxLength + 1]) const {
  std::memset(text, 0, sizeof text);
  if (fixed_[0] != '\0') {
    std::memcpy(text, fixed_, sizeof fixed_);
    return;
  }
  if (value_ == nullptr || format_ == nullptr) return;
  // The printout is made in full first and shortened afterwards: 100 with "%+07.3f" prints
  // "+100.000" and leaves as "+100.00".
  char printed[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (is_float_) {
    float real;
    // The value holds the bits of a float, so they are copied into one before the widening to
    // double that printf needs.
    std::memcpy(&real, value_, sizeof real);
    std::snprintf(printed, sizeof printed, format_, static_cast<double>(real));
  } else {
    std::snprintf(printed, sizeof printed, format_, static_cast<int32_t>(*value_));
  }
#pragma GCC diagnostic pop
  // A longer printout is cut to the field; text is already zero-filled.
  std::memcpy(text, printed, std::min<size_t>(std::strlen(printed), kMaxLength));
}

void WriteOutputCommand::SetFixed(uint32_t channel, const char* text) {
  channel_ = channel;
  value_.SetFixed(text);
}

void WriteOutputCommand::SetValue(uint32_t channel, const uint32_t* value, const char* format, bool is_float) {
  channel_ = channel;
  value_.SetValue(value, format, is_float);
}

ModuleResult WriteOutputCommand::Format(char* buffer, uint32_t size) {
  char value[OutputValueText::kMaxLength + 1];
  value_.Print(value);
  return RequestText(buffer, size, '#', 5).Channel(channel_).Text(value).Result();
}

void WriteSingleOutputCommand::SetFixed(const char* text) { value_.SetFixed(text); }

void WriteSingleOutputCommand::SetValue(const uint32_t* value, const char* format, bool is_float) {
  value_.SetValue(value, format, is_float);
}

ModuleResult WriteSingleOutputCommand::Format(char* buffer, uint32_t size) {
  char value[OutputValueText::kMaxLength + 1];
  value_.Print(value);
  return RequestText(buffer, size, '#', 4).Text(value).Result();
}

// The zero fill leaves the second character as a zero byte when the range text has only one.
void SetOutputRangeCommand::Set(uint32_t channel, const char* range, char setting, bool two_characters) {
  channel_ = channel;
  std::memset(range_, 0, sizeof range_);
  if (range != nullptr) std::strncpy(range_, range, 2);
  setting_ = setting;
  two_characters_ = two_characters;
}

ModuleResult SetOutputRangeCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', 9);
  text.Char('9').Channel(channel_).Char(range_[0]);
  // For the range "32" this sends both characters; without the flag only the "3" goes out.
  if (two_characters_) text.Char(range_[1]);
  return text.Char(setting_).Result();
}

void StoreOutputPresetCommand::Set(uint32_t channel, bool per_channel) {
  channel_ = channel;
  per_channel_ = per_channel;
}

ModuleResult StoreOutputPresetCommand::Format(char* buffer, uint32_t size) {
  // The last argument follows the layout: 6 with the channel character, 5 without it.
  RequestText text(buffer, size, '$', per_channel_ ? 6 : 5);
  text.Char('4');
  if (per_channel_) text.Channel(channel_);
  return text.Result();
}

void StoreOutputSecondPresetCommand::Set(uint32_t channel, bool per_channel) {
  channel_ = channel;
  per_channel_ = per_channel;
}

ModuleResult StoreOutputSecondPresetCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '~', per_channel_ ? 6 : 5);
  text.Char('5');
  if (per_channel_) text.Channel(channel_);
  return text.Result();
}

void SetChannelMaskCommand::Set(uint8_t mask) { mask_ = mask; }

ModuleResult SetChannelMaskCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '@', 8).Text("BB").Hex2(mask_).Result();
}

}  // namespace velmora::modules
