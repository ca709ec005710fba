#pragma once
// The module-level commands of the system group: status reset, host watchdog,
// name check, configuration read and write, and the display requests of the
// modules with a display. Requests are named by their template, "AA" standing
// for the two address characters.
#include <cstdint>

#include "module_command.h"

namespace velmora::modules {

// The bits 2 to 5 of the configuration's format byte, by module layout.
enum class FormatLayout : int32_t {
  kBit5 = 0,      // setting bit 0 at bit 5
  kBits2To5 = 1,  // setting bits 0-3 at bits 2-5
  kBit2 = 2,      // setting bit 0 at bit 2
};

// The format byte's setting bits of a layout, and the setting they hold.
uint8_t FormatSettingBits(FormatLayout layout, uint8_t setting);
bool FormatSettingFromByte(FormatLayout layout, uint8_t format_byte, uint8_t* setting);

// "%AA" nn tt cc ff: the module's address, type, line and format. A pair
// whose values are not set ends the request before it.
class SetConfigurationCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const uint8_t* new_address, const uint8_t* type_code, const uint8_t* baud_code, const uint8_t* cc_high,
           const uint8_t* format_code, const uint8_t* format_setting, const uint8_t* format_high,
           FormatLayout layout);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  const uint8_t* new_address_ = nullptr;
  const uint8_t* type_code_ = nullptr;
  const uint8_t* baud_code_ = nullptr;
  const uint8_t* cc_high_ = nullptr;
  const uint8_t* format_code_ = nullptr;
  const uint8_t* format_setting_ = nullptr;
  const uint8_t* format_high_ = nullptr;
  FormatLayout layout_ = FormatLayout::kBit5;
};

// "$AA2": reply !AA tt cc ff into the values that are set (bit 6 of ff,
// the module's checksum setting, is not taken).
class ReadConfigurationCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint8_t* type_code, uint8_t* baud_code, uint8_t* cc_high, uint8_t* format_code, uint8_t* format_setting,
           uint8_t* format_high, FormatLayout layout);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint8_t* type_code_ = nullptr;
  uint8_t* baud_code_ = nullptr;
  uint8_t* cc_high_ = nullptr;
  uint8_t* format_code_ = nullptr;
  uint8_t* format_setting_ = nullptr;
  uint8_t* format_high_ = nullptr;
  FormatLayout layout_ = FormatLayout::kBit5;
};

// "$AAM": the reply !AA name must begin with the expected model id, else 1.
class ReadModuleNameCommand final : public ModuleCommand {
 public:
  static constexpr uint32_t kMaxId = 15;
  using ModuleCommand::ModuleCommand;
  // Keeps at most 15 characters of the id.
  void Set(const char* expected_id);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  char id_[kMaxId + 1] = {};
};

// "~AA1": resets the module's status.
class ResetWatchdogCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  ModuleResult Format(char* buffer, uint32_t size) override;
};

// "~AA3" e tt: the host watchdog, enabled when the time is not 0, in tenths
// of a second as two hex digits.
class SetHostWatchdogCommand final : public ModuleCommand {
 public:
  // The longest time two hex digits of tenths hold: 25.5 s.
  static constexpr uint32_t kMaxTimeMs = 25500;
  using ModuleCommand::ModuleCommand;
  // A longer time is sent as the longest, with a trace.
  void Set(uint32_t time_ms);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t time_ms_ = 0;
};

// "$AA8" m: the display's control mode, the first character of the text.
class SetLedControlCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const char* mode);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  char mode_ = '\0';
};

// "$AA" c v: the display value, c the command character ('9'), v seven
// characters of the REAL, kept to -99.99..99.99.
class WriteLedValueCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const char* command, const float* value);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  char command_ = '\0';
  const float* value_ = nullptr;
};

}  // namespace velmora::modules
