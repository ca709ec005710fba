#pragma once
// The module's parameter text: the comma-separated list after the fixed
// fields of its ModuleConfig (for example 0,Periodic,500,2000,200,3,1000), read
// by the system group into the scan settings and the configuration bytes.
// Which items a library reads is its SystemVariant.
#include <cstddef>
#include <cstdint>

#include "system_commands.h"

namespace velmora::modules {

enum class Series : uint8_t {
  kBrask,  // "Error code"; failed scans retried after the fail interval in every class
  kTolm,   // "Connect State"; on-call failures wait for the next edge
};

// Where the type code of the configuration write comes from.
enum class TypeCodeSource : uint8_t {
  kNone,      // no configuration commands (digital libraries)
  kText,      // the item T
  kReadBack,  // what "$AA2" has just read
  kZero,      // the constant 0
};

// What fills the second setting byte.
enum class SettingSource : uint8_t {
  kNone,
  kItemS,                // the character item S
  kTypeDecimalModulo30,  // the item T read again as a decimal number, modulo 30
};

// How one library's system group reads its text and what it sends.
struct SystemVariant {
  Series series;
  // The items before the scan-mode word, in order: F data format, T type
  // code, X format bits (hexadecimal), S setting, L display mode (characters).
  const char* items_before;
  // The item after the retries: 'I' fail interval, 'E' cold-junction
  // character, '\0' none.
  char item_after;
  TypeCodeSource type_code;  // kNone: only "~AA1", "~AA3", "$AAM"
  FormatLayout layout;
  SettingSource setting;
};

struct ModuleParameters {
  uint8_t data_format = 0;
  uint8_t type_code = 0;
  uint8_t format_bits = 0;
  uint8_t setting_byte = 0;
  char display_mode = '\0';
  char cjc = '\0';
  int32_t scan_class = 0;
  int32_t period_ms = 0;
  int32_t fail_interval_ms = 0;
  int32_t timeout_ms = 0;
  int32_t retries = 0;
};

// The text is read from at most `size` bytes (up to its NUL). The longest
// text that fits the module's 128-byte buffer with its NUL.
constexpr size_t kMaxParameterText = 127;

// Fills `out` from the text; false, with the reason in `error`, when the text
// is too long, an item the variant reads is missing, or the time-out or the
// retry count is negative.
bool ReadModuleParameters(const char* text, size_t size, const SystemVariant& variant, ModuleParameters* out,
                          const char** error);

}  // namespace velmora::modules
