/*
 * Looks up a signal in the running code image and evaluates it at a time. Both lookups share one
 * bounds check and hand out a pointer into the image, not a copy. Evaluation does no bounds check
 * of its own and relies on that earlier one.
 */
#include "blocks/signal_table.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kPointBytes = 8;

// Point i starts at byte 4 + 8 * i, after the count: point 2 has its time at 20, its value at 24.
uint32_t TimeAt(const uint8_t* signal, uint32_t i) { return LoadU32(signal + 4 + kPointBytes * i); }

float ValueAt(const uint8_t* signal, uint32_t i) {
  float value = 0;
  std::memcpy(&value, signal + 8 + kPointBytes * i, sizeof value);
  return value;
}

// The signal at `offset` of the image when its count and all its points lie
// inside; null otherwise.
const uint8_t* WholeSignal(const CodeImage& image, uint64_t offset) {
  const uint8_t* head = CodeRange(image, offset, 4);
  if (head == nullptr) return nullptr;
  // The product must be 64-bit: 0x20000000 points would wrap to 0 bytes in 32 bits and pass.
  return CodeRange(image, offset, 4 + uint64_t{kPointBytes} * LoadU32(head));
}

CodeImage RunningCode(const Vmdb* vmdb) { return CodeImage{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)}; }

}  // namespace

const uint8_t* FindSignalTable(Vmdb* vmdb, int32_t number, uint32_t* last_time) {
  if (last_time != nullptr) *last_time = 0;
  const CodeImage image = RunningCode(vmdb);
  const uint8_t* start = number >= 1 ? CodeSignalTable(image, static_cast<uint32_t>(number)) : nullptr;
  const uint8_t* signal = start != nullptr ? WholeSignal(image, start - image.data) : nullptr;
  // With two points or more, the count minus one below cannot wrap.
  if (signal == nullptr || LoadU32(signal) < 2) return nullptr;
  if (last_time != nullptr) *last_time = TimeAt(signal, LoadU32(signal) - 1);
  return signal;
}

const uint8_t* SignalAtCode(Vmdb* vmdb, CodeAddr address) {
  if (address == 0) return nullptr;
  const uint8_t* signal = WholeSignal(RunningCode(vmdb), address);
  return signal != nullptr && LoadU32(signal) >= 2 ? signal : nullptr;
}

float SignalTableValueAt(const uint8_t* signal, uint32_t t) {
  if (signal == nullptr) return 0.0f;
  const uint32_t n = LoadU32(signal);
  if (n == 0) return 0.0f;
  // A step at the very first time gives its earlier value here.
  if (n == 1 || t <= TimeAt(signal, 0)) return ValueAt(signal, 0);
  // The last point at or before t: T[0] <= t, so it exists.
  uint32_t low = 0;
  uint32_t high = n;  // first point known to lie after t, or n
  while (high - low > 1) {
    const uint32_t mid = low + (high - low) / 2;
    if (TimeAt(signal, mid) <= t) {
      low = mid;
    } else {
      high = mid;
    }
  }
  uint32_t i = low;
  // On a later step the search ends at the last point of that time, so the value after the step
  // counts.
  if (TimeAt(signal, i) == t) return ValueAt(signal, i);
  while (i + 1 < n && TimeAt(signal, i + 1) == TimeAt(signal, i)) ++i;
  // The second test keeps the span below from being zero or wrapping.
  if (i + 1 >= n || TimeAt(signal, i + 1) <= TimeAt(signal, i)) return ValueAt(signal, i);
  const float from = ValueAt(signal, i);
  const float to = ValueAt(signal, i + 1);
  const auto done = static_cast<float>(t - TimeAt(signal, i));
  const auto span = static_cast<float>(TimeAt(signal, i + 1) - TimeAt(signal, i));
  // Points (100, 2.0) and (300, 6.0) at t = 150: 2 + 4 * 50 / 200 = 3.
  return from + (to - from) * done / span;
}

}  // namespace velmora
