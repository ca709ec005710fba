/*
 * Does the register work behind the analog input calls. The entry functions hand their name, the
 * slot and the channel, or 0, to Call with a callback that works on the card. The callbacks test
 * their arguments before touching a register and set b for the log. Raw and engineering values
 * come from separate words with no conversion between them, and no read depends on an earlier
 * Init.
 */
#include "quedd_ai_core.h"

#include "kovquedd/quedd_ai_registers.h"
#include "quedd_call.h"

namespace kovquedd {
namespace {

// The range bound also keeps range + 1 at 5 or less, which fits the nibble SetLastRange stores.
bool ChannelUsable(int32_t channel, int32_t range, int32_t channels) {
  return channel >= 0 && channel < channels && range >= 0 && range < kRangeCount;
}

}  // namespace

int16_t Init(const char* function, int32_t slot) {
  return Call<int16_t>(function, slot, 0, [](uint32_t card, uint32_t& b) {
    b = InitCount(card) + 1;
    kovsim_SetSlotWord(card, kInitCountWord, b);
    return kDone;
  });
}

int16_t ReadFirmware(const char* function, int32_t slot, uint32_t* version) {
  return Call<int16_t>(function, slot, 0, [&](uint32_t card, uint32_t& b) {
    if (version == nullptr) return kBadArgument;
    b = *version = kovsim_GetSlotWord(card, kFirmwareWord);
    return kDone;
  });
}

int16_t ReadJumper(const char* function, int32_t slot, int16_t* jumper) {
  return Call<int16_t>(function, slot, 0, [&](uint32_t card, uint32_t& b) {
    if (jumper == nullptr) return kBadArgument;
    *jumper = static_cast<int16_t>(kovsim_GetSlotWord(card, kJumperWord));
    // Going through 16 bits logs a jumper of -1 as 0xFFFF, without sign extension.
    b = static_cast<uint16_t>(*jumper);
    return kDone;
  });
}

int16_t ReadRaw(const char* function, int32_t slot, int32_t channel, int32_t range, int16_t* raw, int32_t channels) {
  return Call<int16_t>(function, slot, static_cast<uint32_t>(channel), [&](uint32_t card, uint32_t& b) {
    if (raw == nullptr || !ChannelUsable(channel, range, channels)) return kBadArgument;
    // The range does not scale the result; it is only recorded for LastRange.
    SetLastRange(card, static_cast<uint32_t>(channel), range);
    *raw = AiRaw(card, static_cast<uint32_t>(channel));
    b = static_cast<uint16_t>(*raw);
    return kDone;
  });
}

int16_t ReadValue(const char* function, int32_t slot, int32_t channel, int32_t range, float* value,
                  int32_t channels) {
  return Call<int16_t>(function, slot, static_cast<uint32_t>(channel), [&](uint32_t card, uint32_t& b) {
    if (value == nullptr || !ChannelUsable(channel, range, channels)) return kBadArgument;
    SetLastRange(card, static_cast<uint32_t>(channel), range);
    *value = AiValue(card, static_cast<uint32_t>(channel));
    // Logs the float's bit pattern, so 1.0 appears as 0x3F800000.
    b = kovsim_GetSlotWord(card, kValueWords + static_cast<uint32_t>(channel));
    return kDone;
  });
}

}  // namespace kovquedd
