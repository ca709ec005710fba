// The per-cycle collection of the application heap (32 compaction steps, as
// the cycle thread runs them) with 1,000 and 10,000 handles, in the layout
// that costs most: every other block freed, the blocks behind the holes
// locked, so each step passes every hole before it finds one it can close.
// One line per count, then the ratio: about 10 when the collection grows
// with the handle count, about 100 when it grows with its square.
#include <chrono>
#include <cstdio>
#include <vector>

#include "foundation/handle_heap.h"

namespace {

double MicrosecondsPerCollection(uint32_t handles) {
  const uint32_t bytes = handles * 32 + 4096;
  std::vector<uint8_t> block(bytes);
  velmora::HandleHeap* heap = velmora::FormatHandleHeap(block.data(), bytes, 0);
  std::vector<uint32_t> h(handles);
  for (uint32_t i = 0; i < handles; ++i) h[i] = velmora::HandleHeapAlloc(heap, 8);
  for (uint32_t i = 0; i + 2 < handles; i += 2) {
    velmora::HandleHeapFree(heap, h[i]);
    velmora::HandleHeapLock(heap, h[i + 1]);
  }
  velmora::HandleHeapFree(heap, h[handles - 2]);  // the one hole that can travel
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) velmora::HandleHeapCollect(heap, 32);
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

}  // namespace

int main() {
  const double small = MicrosecondsPerCollection(1000);
  const double large = MicrosecondsPerCollection(10000);
  std::printf("heap collection, 1000 handles: %.1f us per cycle\n", small);
  std::printf("heap collection, 10000 handles: %.1f us per cycle\n", large);
  std::printf("heap collection, ratio 10000/1000 handles: %.1f (10 linear, 100 quadratic)\n", large / small);
  return 0;
}
