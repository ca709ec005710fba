#include "quedd_ai_core.h"

#include "kovquedd/quedd_ai_registers.h"

namespace kovquedd {
namespace {

// One call: the injected answer, or `work` on the card when one is in the
// slot; logged with a and what `work` leaves in b.
template <class Work>
int16_t Call(const char* function, int32_t slot, uint32_t a, Work work) {
  int32_t answer = 0;
  uint32_t b = 0;
  if (kovsim_InjectedAnswer(function, slot, &answer) != 0) {
    kovsim_LogCall(function, slot, a, b, static_cast<int16_t>(answer), 1);
    return static_cast<int16_t>(answer);
  }
  const auto card = static_cast<uint32_t>(slot);
  const int16_t result = slot >= 0 && kovsim_CardInPlace(card, nullptr) != 0 ? work(card, b) : kNoCard;
  kovsim_LogCall(function, slot, a, b, result, 0);
  return result;
}

bool ChannelUsable(int32_t channel, int32_t range) {
  return channel >= 0 && channel < static_cast<int32_t>(kAiChannels) && range >= 0 && range < kRangeCount;
}

}  // namespace

int16_t Init(const char* function, int32_t slot) {
  return Call(function, slot, 0, [](uint32_t card, uint32_t& b) {
    b = InitCount(card) + 1;
    kovsim_SetSlotWord(card, kInitCountWord, b);
    return kDone;
  });
}

int16_t ReadFirmware(const char* function, int32_t slot, uint32_t* version) {
  return Call(function, slot, 0, [&](uint32_t card, uint32_t& b) {
    if (version == nullptr) return kBadArgument;
    b = *version = kovsim_GetSlotWord(card, kFirmwareWord);
    return kDone;
  });
}

int16_t ReadJumper(const char* function, int32_t slot, int16_t* jumper) {
  return Call(function, slot, 0, [&](uint32_t card, uint32_t& b) {
    if (jumper == nullptr) return kBadArgument;
    *jumper = static_cast<int16_t>(kovsim_GetSlotWord(card, kJumperWord));
    b = static_cast<uint16_t>(*jumper);
    return kDone;
  });
}

int16_t ReadRaw(const char* function, int32_t slot, int32_t channel, int32_t range, int16_t* raw) {
  return Call(function, slot, static_cast<uint32_t>(channel), [&](uint32_t card, uint32_t& b) {
    if (raw == nullptr || !ChannelUsable(channel, range)) return kBadArgument;
    SetLastRange(card, static_cast<uint32_t>(channel), range);
    *raw = AiRaw(card, static_cast<uint32_t>(channel));
    b = static_cast<uint16_t>(*raw);
    return kDone;
  });
}

int16_t ReadValue(const char* function, int32_t slot, int32_t channel, int32_t range, float* value) {
  return Call(function, slot, static_cast<uint32_t>(channel), [&](uint32_t card, uint32_t& b) {
    if (value == nullptr || !ChannelUsable(channel, range)) return kBadArgument;
    SetLastRange(card, static_cast<uint32_t>(channel), range);
    *value = AiValue(card, static_cast<uint32_t>(channel));
    b = kovsim_GetSlotWord(card, kValueWords + static_cast<uint32_t>(channel));
    return kDone;
  });
}

}  // namespace kovquedd
