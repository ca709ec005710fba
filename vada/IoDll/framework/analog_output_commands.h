#pragma once
// The analog output commands: writing a channel's value (or a module's single
// value), ranges, stored presets and the channel mask.
#include <cstdint>

#include "module_command.h"

namespace velmora::modules {

// The value text of an output request: the fixed text when it is not empty,
// else the value printed with the group's format (a REAL as a double with
// `is_float`, else a DINT), at most 7 characters.
class OutputValueText {
 public:
  static constexpr uint32_t kMaxLength = 7;
  void SetFixed(const char* text);
  void SetValue(const uint32_t* value, const char* format, bool is_float);
  // Into a text of kMaxLength + 1 bytes.
  void Print(char (&text)[kMaxLength + 1]) const;

 private:
  char fixed_[kMaxLength + 1] = {};
  const uint32_t* value_ = nullptr;
  const char* format_ = nullptr;
  bool is_float_ = false;
};

// "#AA" ch v (always parse).
class WriteOutputCommand final : public ModuleCommand {
 public:
  WriteOutputCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) { AddFlags(kFlagAlwaysParse); }
  void SetFixed(uint32_t channel, const char* text);
  // `format` is the group's own constant printf format of one value.
  void SetValue(uint32_t channel, const uint32_t* value, const char* format, bool is_float);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  OutputValueText value_;
};

// "#AA" v: the value of a single-output module (always parse).
class WriteSingleOutputCommand final : public ModuleCommand {
 public:
  WriteSingleOutputCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) {
    AddFlags(kFlagAlwaysParse);
  }
  void SetFixed(const char* text);
  void SetValue(const uint32_t* value, const char* format, bool is_float);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  OutputValueText value_;
};

// "$AA9" ch rr s: a channel's output range (two characters of its text, or
// one) and the setting character.
class SetOutputRangeCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, const char* range, char setting, bool two_characters);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  char range_[3] = {};
  char setting_ = '\0';
  bool two_characters_ = false;
};

// "$AA4" [ch] and "~AA5" [ch]: store the present output as the first or the
// second preset, of one channel or of the module.
class StoreOutputPresetCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, bool per_channel);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool per_channel_ = false;
};

class StoreOutputSecondPresetCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, bool per_channel);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool per_channel_ = false;
};

// "@AABB" xx: the channel mask, a bit per channel.
class SetChannelMaskCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint8_t mask);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint8_t mask_ = 0;
};

}  // namespace velmora::modules
