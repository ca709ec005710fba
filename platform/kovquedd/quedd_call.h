#pragma once
// How every card library stand-in answers a call: an injected result when a
// rule of the backplane applies, else the work on the card in the slot (-1
// when none is in place); logged as "<function> <slot> <a> 0x<b>".
#include <cstdint>

#include "kovsdk/kovsdk_backplane.h"

namespace kovquedd {

constexpr int16_t kNoCard = -1;

// `work` (card slot, b to log) gives the result; Result is the library's
// result type.
template <class Result, class Work>
Result Call(const char* function, int32_t slot, uint32_t a, Work work) {
  int32_t answer = 0;
  uint32_t b = 0;
  if (kovsim_InjectedAnswer(function, slot, &answer) != 0) {
    kovsim_LogCall(function, slot, a, b, answer, 1);
    return static_cast<Result>(answer);
  }
  const auto card = static_cast<uint32_t>(slot);
  const Result result = slot >= 0 && kovsim_CardInPlace(card, nullptr) != 0 ? work(card, b) : Result{kNoCard};
  kovsim_LogCall(function, slot, a, b, result, 0);
  return result;
}

}  // namespace kovquedd
