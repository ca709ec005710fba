#pragma once
// The analog input commands: reading the values, minima and maxima and the
// cold junction, and the per-channel settings (range, alarms, temperature,
// type coefficients, cold-junction compensation). Channel numbers are 0-based;
// a request carries one hex digit of (channel mod 16).
#include <cstdint>

#include "module_command.h"

namespace velmora::modules {

// A REAL divided by the step, cut toward zero through double precision and
// kept to [low, high]; 0 for a value that is not a number.
int32_t ScaledReal(float value, double step, int32_t low, int32_t high);

// "#AA": one value per channel into the group's 32-bit array (always parse).
class ReadAnalogInputsCommand final : public ModuleCommand {
 public:
  ReadAnalogInputsCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) {
    AddFlags(kFlagAlwaysParse);
  }
  // `width` 0 splits the values before each sign; `is_float` stores REALs.
  void Set(uint32_t* values, uint32_t count, uint32_t width, bool is_float);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint32_t* values_ = nullptr;
  uint32_t count_ = 0;
  uint32_t width_ = 0;
  bool is_float_ = false;
};

// "@AAR" h: the maxima (H) or minima (L), read like the values.
class ReadMinMaxCommand final : public ModuleCommand {
 public:
  ReadMinMaxCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) { AddFlags(kFlagAlwaysParse); }
  void Set(uint32_t* values, uint32_t count, uint32_t width, bool is_float, bool low);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint32_t* values_ = nullptr;
  uint32_t count_ = 0;
  uint32_t width_ = 0;
  bool is_float_ = false;
  bool low_ = false;
};

// "@AAC" h ch: clears a channel's maximum (H) or minimum (L).
class ClearMinMaxCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, bool low);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool low_ = false;
};

// "$AA7C" ch "R" rr: the channel's input range, two characters of its text.
class SetChannelRangeCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, const char* range);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  char range_[3] = {};
};

// "@AAC" h "C" ch and "@AAD" h "C" ch: clear or disable a channel's high (H)
// or low (L) alarm.
class ClearAlarmCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, int32_t low);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool low_ = false;
};

class DisableAlarmCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, int32_t low);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool low_ = false;
};

// "@AA" hl limit "C" ch m "O" o: a channel's alarm (HI or LO) with its limit
// text (at most 8 characters) and the two mode characters.
class SetAlarmCommand final : public ModuleCommand {
 public:
  static constexpr uint32_t kLimitLength = 8;
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, int32_t low, const char* limit, char mode, char output);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  bool low_ = false;
  char limit_[kLimitLength + 1] = {};
  char mode_ = '\0';
  char output_ = '\0';
};

// "@AAA2C" ch "T" xx: a channel temperature in tenths, -128..127, as the low
// 8 bits in two hex digits.
class WriteChannelTempCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, const float* value);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  const float* value_ = nullptr;
};

// "@AAS" k "T" rr "C" v: type coefficient k ('A' + index) of type rr, the
// coefficient's 8 characters.
class SetTypeCoefficientCommand final : public ModuleCommand {
 public:
  static constexpr uint32_t kCoefficientLength = 8;
  using ModuleCommand::ModuleCommand;
  void Set(const char* type_code, const char* coefficient, uint32_t index);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  char type_code_[3] = {};
  char coefficient_[kCoefficientLength + 1] = {};
  uint32_t index_ = 0;
};

// "~AAC" e: cold-junction compensation on (1) or off (0).
class EnableCjcCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const uint8_t* enable);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  const uint8_t* enable_ = nullptr;
};

// "$AA3": the cold-junction temperature, reply characters 1 to 7 (always parse).
class ReadCjcCommand final : public ModuleCommand {
 public:
  ReadCjcCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) { AddFlags(kFlagAlwaysParse); }
  void Set(float* value);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  float* value_ = nullptr;
};

// "$AA9" s hhhh "C" ch: a channel's cold-junction offset in hundredths,
// -4096..4096, sign and the low 16 bits.
class SetChannelCjcOffsetCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t channel, const float* offset);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t channel_ = 0;
  const float* offset_ = nullptr;
};

// "$AA9" s hhhh: the module's cold-junction offset in hundredths, -127..127,
// sign and the low 16 bits.
class SetCjcOffsetCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const float* offset);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  const float* offset_ = nullptr;
};

}  // namespace velmora::modules
