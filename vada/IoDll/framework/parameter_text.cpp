/*
 * Turns a parameter text into ModuleParameters in one pass from left to right.
 * ReadModuleParameters copies the text into Items, which cuts it up in place, while the variant
 * decides which items come before the scan mode and after the retries. Items carry no names, so
 * position alone gives them meaning. The first failure sets a single reason, which stops the later
 * stages and becomes both the error text and the false result.
 */
#include "parameter_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "system_commands.h"

namespace velmora::modules {
namespace {

// Items of the text: a run of commas is one separator, so empty items never
// count.
class Items {
 public:
  // The length must not exceed kMaxParameterText, which the caller checks first; the extra byte
  // holds the NUL.
  Items(const char* text, size_t length) {
    std::memcpy(buffer_, text, length);
    buffer_[length] = '\0';
    next_ = buffer_;
  }
  // The next item, NUL-terminated in the buffer, or null after the last.
  const char* Next() {
    while (*next_ == ',') ++next_;
    if (*next_ == '\0') return nullptr;
    char* item = next_;
    while (*next_ != '\0' && *next_ != ',') ++next_;
    // Steps past the comma it overwrites, so the next call does not stop at this NUL.
    if (*next_ == ',') *next_++ = '\0';
    return item;
  }

 private:
  char buffer_[kMaxParameterText + 1];
  char* next_;
};

// Leading blanks, a sign, for base 16 a "0x", digits up to the first other
// character; no digits give 0. Kept to the 32-bit range.
int32_t Number(const char* item, int base) {
  errno = 0;
  // strtoll itself stops at the long long limits, so "3000000000" and far longer numbers alike end
  // as 2147483647.
  const long long value = std::strtoll(item, nullptr, base);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Keeps the low eight bits: "1F" gives 31, and "1FF" gives 255.
uint8_t HexByte(const char* item) { return static_cast<uint8_t>(Number(item, 16)); }

}  // namespace

bool ReadModuleParameters(const char* text, size_t size, const SystemVariant& variant, ModuleParameters* out,
                          const char** error) {
  const char* reason = nullptr;
  *out = ModuleParameters{};
  const size_t length = text != nullptr ? strnlen(text, size) : 0;
  if (length > kMaxParameterText) {
    reason = "the parameter text is longer than 127 characters";
  } else {
    Items items(text != nullptr ? text : "", length);
    const char* item = nullptr;
    // Fetches the next item and keeps only the first reason. Next goes on returning null at the
    // end, so further calls after a missing item do no harm.
    const auto need = [&](const char* what) {
      item = items.Next();
      if (item == nullptr && reason == nullptr) reason = what;
      return item != nullptr;
    };
    for (const char* letter = variant.items_before; *letter != '\0' && reason == nullptr; ++letter) {
      if (!need("an item before the scan mode is missing")) break;
      switch (*letter) {
        case 'F':
          out->data_format = HexByte(item);
          break;
        case 'T':
          out->type_code = HexByte(item);
          // The same item is read in two bases: "45" gives type code 0x45 and setting 45 % 30 =
          // 15.
          if (variant.setting == SettingSource::kTypeDecimalModulo30) {
            out->setting_byte = static_cast<uint8_t>(Number(item, 10) % 30);
          }
          break;
        case 'X':
          out->format_bits = HexByte(item);
          break;
        case 'S':
          out->setting_byte = static_cast<uint8_t>(item[0]);
          break;
        case 'L':
          out->display_mode = item[0];
          break;
        // A letter not listed here still uses up its item.
        default:
          break;
      }
    }
    if (reason == nullptr && need("the scan mode is missing")) {
      if (strcasecmp(item, "Periodic") == 0) {
        out->scan_class = 2;
        if (need("the period is missing")) out->period_ms = Number(item, 10);
        if (need("the second number after Periodic is missing")) out->fail_interval_ms = Number(item, 10);
      } else {
        // Any word other than Periodic or On Call, in whatever letter case, selects the continuous
        // class.
        out->scan_class = strcasecmp(item, "On Call") == 0 ? 0 : 1;
      }
    }
    if (reason == nullptr && need("the time-out is missing")) out->timeout_ms = Number(item, 10);
    if (reason == nullptr && need("the retry count is missing")) out->retries = Number(item, 10);
    if (reason == nullptr && variant.item_after == 'I' && need("the fail interval is missing")) {
      // Replaces the number read after Periodic: with items_before "F", the text
      // 0,Periodic,500,2000,200,3,1000 ends with a fail interval of 1000, not 2000.
      out->fail_interval_ms = Number(item, 10);
    }
    if (reason == nullptr && variant.item_after == 'E' && need("the cold-junction item is missing")) {
      out->cjc = item[0];
    }
    // Zero is accepted for both; "-1" is refused.
    if (reason == nullptr && (out->timeout_ms < 0 || out->retries < 0)) {
      reason = "the time-out and the retry count must not be negative";
    }
  }
  // On success the caller's error pointer becomes null. On failure, except for an overlong text,
  // the output keeps the items read so far.
  if (error != nullptr) *error = reason;
  return reason == nullptr;
}

}  // namespace velmora::modules
