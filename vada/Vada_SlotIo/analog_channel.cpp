/*
 * Turns a channel's JSON text into a range code and value form by searching the card's range
 * texts, writing the result only on a match.
 */
#include "analog_channel.h"

#include <cstring>

#include "common/json_value.h"

namespace velmora::vada {

bool ParseAnalogChannel(std::string_view text, std::span<const char* const> ranges, AnalogChannelParameters* out) {
  JsonObject parameters;
  if (!JsonParseObjectText(text, parameters)) return false;
  const std::string* range = nullptr;
  const std::string* form = nullptr;
  if (const JsonValue* value = parameters.Find("rt")) range = value->Text();
  if (const JsonValue* value = parameters.Find("vf")) form = value->Text();
  if (range == nullptr || form == nullptr) return false;
  for (size_t code = 0; code < ranges.size(); ++code) {
    // The position is the code: "+/-5V" in kAiRangeTexts gives 1. The null test must come first,
    // as a string cannot be compared with a null pointer.
    if (ranges[code] != nullptr && *range == ranges[code]) {
      out->range = static_cast<int32_t>(code);
      out->form = *form == "ADC" ? kValueRaw : kValueEngineering;
      return true;
    }
  }
  return false;
}

}  // namespace velmora::vada
