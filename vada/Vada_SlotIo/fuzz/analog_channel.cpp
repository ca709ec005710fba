// Fuzz target of an analog channel's parameter text from a downloaded image:
// any bytes as the text, read as an input card with every range and as one
// that takes the current range only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analog_channel.h"

using velmora::vada::AnalogChannelParameters;
using velmora::vada::kAiRangeTexts;
using velmora::vada::ParseAnalogChannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr const char* kCurrentOnly[] = {nullptr, nullptr, nullptr, nullptr, "+/-20mA"};
  AnalogChannelParameters all{-1, velmora::vada::kValueRaw};
  AnalogChannelParameters current{-1, velmora::vada::kValueRaw};
  const bool any = ParseAnalogChannel(text, kAiRangeTexts, &all);
  const bool only = ParseAnalogChannel(text, kCurrentOnly, &current);
  if (any && (all.range < 0 || all.range > 4)) std::abort();
  // Refusing ranges only drops channels: what the narrow table takes, the
  // full one takes the same way.
  if (only && (!any || current.range != 4 || all.range != 4 || current.form != all.form)) std::abort();
  if (any && all.range == 4 && !only) std::abort();
  return 0;
}
