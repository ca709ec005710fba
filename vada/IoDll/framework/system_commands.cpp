/*
 * Builds the request texts of the system commands and takes apart the configuration and
 * module-name replies. Set stores what a command needs, Format writes it through RequestText, and
 * ParseData checks the reply or spreads it over the caller's bytes. The configuration write and
 * read share the layout helpers, so a setting is packed into and unpacked from the same bits.
 * Several commands hold pointers instead of values, so the data behind them must outlive the
 * command's use.
 */
#include "system_commands.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/driver_trace.h"
#include "request_text.h"

namespace velmora::modules {

// Moves the setting to its place in the format byte, dropping bits that do not fit: 5 gives 0x14
// with kBits2To5, but 0x20 with kBit5, which keeps only the lowest bit.
uint8_t FormatSettingBits(FormatLayout layout, uint8_t setting) {
  switch (layout) {
    case FormatLayout::kBit5:
      return static_cast<uint8_t>((setting & 1) << 5);
    case FormatLayout::kBits2To5:
      return static_cast<uint8_t>((setting & 0xF) << 2);
    case FormatLayout::kBit2:
      return static_cast<uint8_t>((setting & 1) << 2);
  }
  return 0;
}

// The inverse of FormatSettingBits: 0x14 with kBits2To5 gives 5 again. An unknown layout returns
// false and leaves the setting untouched.
bool FormatSettingFromByte(FormatLayout layout, uint8_t format_byte, uint8_t* setting) {
  switch (layout) {
    case FormatLayout::kBit5:
      *setting = (format_byte >> 5) & 1;
      return true;
    case FormatLayout::kBits2To5:
      *setting = (format_byte >> 2) & 0xF;
      return true;
    case FormatLayout::kBit2:
      *setting = (format_byte >> 2) & 1;
      return true;
  }
  return false;
}

// Only the addresses are kept, so Format sends what the bytes hold at that moment, including
// values a configuration read has stored there in the meantime.
void SetConfigurationCommand::Set(const uint8_t* new_address, const uint8_t* type_code, const uint8_t* baud_code,
                                  const uint8_t* cc_high, const uint8_t* format_code, const uint8_t* format_setting,
                                  const uint8_t* format_high, FormatLayout layout) {
  new_address_ = new_address;
  type_code_ = type_code;
  baud_code_ = baud_code;
  cc_high_ = cc_high;
  format_code_ = format_code;
  format_setting_ = format_setting;
  format_high_ = format_high;
  layout_ = layout;
}

// Lead, two address places and four hex pairs make 11 characters, 12 with the NUL. The first null
// pointer ends the request there, because a skipped field would shift the later ones out of place.
ModuleResult SetConfigurationCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '%', 12);
  if (new_address_ == nullptr) return text.Result();
  text.Hex2(*new_address_);
  if (type_code_ == nullptr) return text.Result();
  text.Hex2(*type_code_);
  if (baud_code_ == nullptr || cc_high_ == nullptr) return text.Result();
  // The baud code takes the low six bits and the high part the top two: 6 and 2 give 0x86.
  text.Hex2((*baud_code_ & 0x3F) | ((*cc_high_ & 3) << 6));
  if (format_code_ == nullptr || format_setting_ == nullptr || format_high_ == nullptr) return text.Result();
  // The checksum bit follows this command's own flags, not a stored byte. With format code 1,
  // kBit5, setting 1, checksum on and high bit 1, the byte is 0xE1.
  const uint32_t checksum_bit = (flags() & kFlagChecksum) != 0 ? 0x40 : 0;
  text.Hex2((*format_code_ & 3) | FormatSettingBits(layout_, *format_setting_) | checksum_bit |
            ((*format_high_ & 1) << 7));
  return text.Result();
}

void ReadConfigurationCommand::Set(uint8_t* type_code, uint8_t* baud_code, uint8_t* cc_high, uint8_t* format_code,
                                   uint8_t* format_setting, uint8_t* format_high, FormatLayout layout) {
  type_code_ = type_code;
  baud_code_ = baud_code;
  cc_high_ = cc_high;
  format_code_ = format_code;
  format_setting_ = format_setting;
  format_high_ = format_high;
  layout_ = layout;
}

ModuleResult ReadConfigurationCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '$', 5).Char('2').Result();
}

// The three bytes are read at offsets 3, 5 and 7, behind the lead and address, and split the way
// the write command joins them. The checksum bit of the format byte is not stored, and null
// targets are skipped.
ModuleResult ReadConfigurationCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  const auto tt = static_cast<uint8_t>(HexField(reply, length, 3, 2));
  const auto cc = static_cast<uint8_t>(HexField(reply, length, 5, 2));
  const auto ff = static_cast<uint8_t>(HexField(reply, length, 7, 2));
  if (type_code_ != nullptr) *type_code_ = tt;
  if (baud_code_ != nullptr) *baud_code_ = cc & 0x3F;
  if (cc_high_ != nullptr) *cc_high_ = cc >> 6;
  if (format_code_ != nullptr) *format_code_ = ff & 3;
  if (format_high_ != nullptr) *format_high_ = ff >> 7;
  if (format_setting_ != nullptr) FormatSettingFromByte(layout_, ff, format_setting_);
  return kResultOk;
}

void ReadModuleNameCommand::Set(const char* expected_id) {
  // Clearing first supplies the end of a short id and leaves an empty one when the expected id is
  // null.
  std::memset(id_, 0, sizeof id_);
  if (expected_id != nullptr) std::strncpy(id_, expected_id, kMaxId);
}

ModuleResult ReadModuleNameCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '$', 5).Char('M').Result();
}

ModuleResult ReadModuleNameCommand::ParseData(const char* reply, uint32_t size) {
  const uint32_t length = ReplyDataLength(reply, size, flags());
  const uint32_t id_length = static_cast<uint32_t>(std::strlen(id_));
  // The test for three characters comes first because length - 3 is unsigned and would wrap. Only
  // the beginning is compared, so an expected "AB12" also accepts "AB12C".
  if (length < 3 || length - 3 < id_length) return kResultMismatch;
  return std::memcmp(reply + 3, id_, id_length) == 0 ? kResultOk : kResultMismatch;
}

ModuleResult ResetWatchdogCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '~', 5).Char('1').Result();
}

// Longer times are traced and cut to the limit, which keeps the count of 100 ms steps in Format
// within its two hex digits.
void SetHostWatchdogCommand::Set(uint32_t time_ms) {
  time_ms_ = time_ms;
  if (time_ms > kMaxTimeMs) {
    vada::DriverTracePrintf("Host watchdog of %u ms is longer than the modules keep: %u ms is sent\n", time_ms,
                            kMaxTimeMs);
    time_ms_ = kMaxTimeMs;
  }
}

// The time goes out in steps of 100 ms: 5000 ms gives 50, hex 32, so the request is "~AA3132";
// zero gives "~AA3000" and switches the watchdog off.
ModuleResult SetHostWatchdogCommand::Format(char* buffer, uint32_t size) {
  return RequestText(buffer, size, '~', 8).Char('3').Char(time_ms_ != 0 ? '1' : '0').Hex2(time_ms_ / 100).Result();
}

void SetLedControlCommand::Set(const char* mode) { mode_ = mode != nullptr ? mode[0] : '\0'; }

ModuleResult SetLedControlCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', 6);
  text.Char('8');
  if (mode_ != '\0') text.Char(mode_);
  return text.Result();
}

// Keeps the first character of the command and the address of the value, which Format reads anew
// for each request.
void WriteLedValueCommand::Set(const char* command, const float* value) {
  command_ = command != nullptr ? command[0] : '\0';
  value_ = value;
}

// Lead, address, command character and seven value characters make 11, plus the NUL. Without a
// command character the request ends after the address.
ModuleResult WriteLedValueCommand::Format(char* buffer, uint32_t size) {
  RequestText text(buffer, size, '$', 12);
  if (command_ == '\0') return text.Result();
  text.Char(command_);
  double value = value_ != nullptr ? *value_ : 0.0;
  // Values beyond 100 either way are replaced so that the text keeps two digits before the point.
  if (value > 100.0) value = 99.99;
  if (value < -100.0) value = -99.99;
  char digits[48];
  // Both forms aim at seven characters, with four decimals for small values: 1.5 gives "+1.5000"
  // and 25.5 gives "+25.500". Exactly 100 gives eight, which the cut below shortens to "+100.00".
  std::snprintf(digits, sizeof digits, value >= -2.0 && value <= 2.0 ? "%+07.4f" : "%+07.3f", value);
  return text.Text(std::string_view(digits, strnlen(digits, 7))).Result();
}

}  // namespace velmora::modules
