#pragma once
// The work shared by the analog input card library stand-ins. Every call
// answers an injected result when a rule of the backplane applies, else works
// on the card in the slot, and is logged as "<function> <slot> <a> 0x<b>".
#include <cstdint>

#include "kovquedd/quedd_ai_registers.h"
#include "quedd_call.h"

namespace kovquedd {

constexpr int16_t kDone = 0;
constexpr int16_t kBadArgument = -2;  // channel, range or out-parameter unusable
constexpr int32_t kRangeCount = 5;    // +/-10V, +/-5V, +/-2.5V, +/-1.25V, +/-20mA

int16_t Init(const char* function, int32_t slot);
int16_t ReadFirmware(const char* function, int32_t slot, uint32_t* version);
int16_t ReadJumper(const char* function, int32_t slot, int16_t* jumper);
// Channels 0 to `channels` - 1 exist on the card.
int16_t ReadRaw(const char* function, int32_t slot, int32_t channel, int32_t range, int16_t* raw,
                int32_t channels = static_cast<int32_t>(kAiChannels));
int16_t ReadValue(const char* function, int32_t slot, int32_t channel, int32_t range, float* value,
                  int32_t channels = static_cast<int32_t>(kAiChannels));

}  // namespace kovquedd
