#pragma once
// The parameter text of an analog channel: a JSON object whose string members
// "rt" (the range, one of the card's range texts) and "vf" (the value form)
// choose how the channel is exchanged.
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::vada {

enum AnalogValueForm : int32_t {
  kValueRaw = 0,          // "vf" is "ADC": the converter's 16-bit value as a DINT
  kValueEngineering = 1,  // any other "vf": the engineering value as a REAL
};

struct AnalogChannelParameters {
  int32_t range;  // the index of "rt" in the card's range texts
  AnalogValueForm form;
};

// The input cards' range texts, in the order of their codes.
inline constexpr const char* kAiRangeTexts[] = {"+/-10V", "+/-5V", "+/-2.5V", "+/-1.25V", "+/-20mA"};

// False, and the channel is dropped, when the text is not a JSON object,
// "rt" or "vf" is missing or not a string, or "rt" is none of `ranges`
// (compared exactly; a null entry matches nothing).
bool ParseAnalogChannel(std::string_view text, std::span<const char* const> ranges, AnalogChannelParameters* out);

}  // namespace velmora::vada
