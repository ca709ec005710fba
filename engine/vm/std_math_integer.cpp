/*
 * Computes the integer functions on DINT operands. A handler fetches its arguments with Arg, works
 * out a value and stores it with Put, which also supplies the return value 1. Inputs without a
 * sensible answer give a fixed value instead of a failure. The random generator's state is the
 * only data kept between calls, and all VMDBs in the process share it.
 */
#include "vm/std_math_integer.h"

#include <atomic>

#include "vm/std_function_table.h"

namespace velmora {
namespace {

// The linear congruential generator of the C standard's example: 15 bits
// per number from the upper half of a 32-bit state that starts at 1.
constexpr uint32_t kRandomStart = 1;
// Atomic, so that callers on different threads each advance the sequence by one whole step.
std::atomic<uint32_t> random_state{kRandomStart};

int32_t Arg(Vmdb* vmdb, const uint16_t* operands, int k) { return StdReadDint(vmdb, operands[k]); }

uint8_t Put(Vmdb* vmdb, const uint16_t* operands, int32_t value) {
  StdWriteDint(vmdb, operands[0], value);
  return 1;
}

// Input k of a selection among `count` inputs that follow the selector.
uint8_t Select(Vmdb* vmdb, const uint16_t* operands, uint32_t count) {
  // As unsigned, a negative selector becomes huge (-1 is 4294967295) and fails the one range test
  // below, which gives 0.
  const auto k = static_cast<uint32_t>(Arg(vmdb, operands, 1));
  return Put(vmdb, operands, k < count ? Arg(vmdb, operands, 2 + static_cast<int>(k)) : 0);
}

}  // namespace

uint16_t NextRandom15() {
  uint32_t state = random_state.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = state * 1103515245u + 12345u;
  } while (!random_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
  // From the start state 1 the next state is 1103527590, and its upper half gives 16838. When the
  // exchange fails it reloads `state`, so the step is computed again from the newer value.
  return static_cast<uint16_t>((next >> 16) & 0x7FFF);
}

void ResetRandom15() { random_state.store(kRandomStart, std::memory_order_relaxed); }

int32_t DintToBcd(int32_t v) {
  if (v < 1) return 0;
  uint32_t sum = 0;
  uint32_t weight = 1;  // reaches 0 after eight digits: higher digits are dropped
  while (v != 0) {
    // Each decimal digit moves into its own nibble: 1234 becomes 0x1234. Unsigned arithmetic keeps
    // the wrap of the weight defined; 123456789 gives 0x23456789.
    sum += weight * static_cast<uint32_t>(v % 10);
    v /= 10;
    weight *= 16;
  }
  return static_cast<int32_t>(sum);
}

int32_t BcdToDint(int32_t v) {
  if (v < 1) return 0;
  uint32_t sum = 0;
  uint32_t weight = 1;
  while (v != 0) {
    const int32_t nibble = v % 16;
    // One nibble above 9 voids the whole value: 0x1234 gives 1234, but 0x1A gives 0.
    if (nibble >= 10) return 0;
    v /= 16;
    sum += weight * static_cast<uint32_t>(nibble);
    weight *= 10;
  }
  return static_cast<int32_t>(sum);
}

uint8_t StdMaxDint(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t a = Arg(vmdb, operands, 1);
  const int32_t b = Arg(vmdb, operands, 2);
  return Put(vmdb, operands, b < a ? a : b);
}

uint8_t StdMinDint(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t a = Arg(vmdb, operands, 1);
  const int32_t b = Arg(vmdb, operands, 2);
  return Put(vmdb, operands, a < b ? a : b);
}

// The order of the tests decides the result when min > max.
uint8_t StdLimitDint(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t min = Arg(vmdb, operands, 1);
  const int32_t x = Arg(vmdb, operands, 2);
  const int32_t max = Arg(vmdb, operands, 3);
  // With min 10 and max 5, x = 7 gives 10 and x = 12 gives 5.
  return Put(vmdb, operands, x < min ? min : (x <= max ? x : max));
}

uint8_t StdModDint(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t a = Arg(vmdb, operands, 1);
  const int32_t b = Arg(vmdb, operands, 2);
  // The test keeps a zero divisor away from the division. The remainder has the sign of a, so -7
  // and 3 also give -1.
  return Put(vmdb, operands, b > 0 ? a % b : -1);
}

uint8_t StdOddDint(Vmdb* vmdb, const uint16_t* operands) {
  // The low bit works for negative values too, where % 2 would give -1.
  StdWrite8(vmdb, operands[0], static_cast<uint8_t>(Arg(vmdb, operands, 1) & 1));
  return 1;
}

uint8_t StdRandom(Vmdb* vmdb, const uint16_t* operands) {
  const int32_t n = Arg(vmdb, operands, 1);
  if (n == 0) return Put(vmdb, operands, 0);
  // The drawn number is not negative, so the result runs from 0 to |n| - 1 and does not exceed
  // 32767. For n = 0 nothing is drawn and the sequence stays where it is.
  return Put(vmdb, operands, static_cast<int32_t>(NextRandom15()) % n);
}

uint8_t StdSelDint(Vmdb* vmdb, const uint16_t* operands) {
  const bool g = StdRead8(vmdb, operands[1]) != 0;
  return Put(vmdb, operands, Arg(vmdb, operands, g ? 3 : 2));
}

uint8_t StdMux4Dint(Vmdb* vmdb, const uint16_t* operands) { return Select(vmdb, operands, 4); }
uint8_t StdMux8Dint(Vmdb* vmdb, const uint16_t* operands) { return Select(vmdb, operands, 8); }

uint8_t StdDintToBcd(Vmdb* vmdb, const uint16_t* operands) {
  return Put(vmdb, operands, DintToBcd(Arg(vmdb, operands, 1)));
}

uint8_t StdBcdToDint(Vmdb* vmdb, const uint16_t* operands) {
  return Put(vmdb, operands, BcdToDint(Arg(vmdb, operands, 1)));
}

}  // namespace velmora
