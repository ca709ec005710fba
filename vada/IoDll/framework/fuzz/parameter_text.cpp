// Fuzz target of the module parameter text, the comma-separated list a
// downloaded I/O configuration carries for every serial module: any bytes,
// read (without a NUL added) by the system group variants of the libraries.
// A text that reads must have given what the scan settings may hold: a
// scan class of 0, 1 or 2 and no negative time-out or retry count.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parameter_text.h"

using namespace velmora::modules;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SystemVariant kVariants[] = {
      {Series::kBrask, "F", 'I', TypeCodeSource::kReadBack, FormatLayout::kBit5, SettingSource::kNone},
      {Series::kBrask, "", '\0', TypeCodeSource::kNone, FormatLayout::kBit5, SettingSource::kNone},
      {Series::kTolm, "FTX", '\0', TypeCodeSource::kText, FormatLayout::kBits2To5,
       SettingSource::kTypeDecimalModulo30},
      {Series::kTolm, "FS", '\0', TypeCodeSource::kZero, FormatLayout::kBit5, SettingSource::kItemS},
      {Series::kTolm, "FTL", '\0', TypeCodeSource::kText, FormatLayout::kBit5, SettingSource::kNone},
      {Series::kTolm, "FT", 'E', TypeCodeSource::kText, FormatLayout::kBit5, SettingSource::kNone},
  };
  const std::vector<char> text(data, data + size);
  for (const SystemVariant& variant : kVariants) {
    ModuleParameters parameters;
    const char* error = nullptr;
    const bool read = ReadModuleParameters(text.empty() ? nullptr : text.data(), text.size(), variant, &parameters,
                                           &error);
    if (read != (error == nullptr)) __builtin_trap();
    if (read && (parameters.scan_class < 0 || parameters.scan_class > 2 || parameters.timeout_ms < 0 ||
                 parameters.retries < 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
