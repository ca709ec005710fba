// Microseconds per cycle (the time of one run) of 1,000 RET_RETAINVARIA blocks, each keeping a DINT
// under a key of its own: the record of a key is found by a walk over the
// table, so a cycle costs about n² / 2 key comparisons. One run is one
// cycle after the first; the counters change every cycle, so each block also
// stores its four bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "block_bench/block_bench.h"
#include "foundation/type_code.h"
#include "hold/hold_library.h"

namespace {

using velmora::fb::HoldLibrary;
using velmora::fb::RetainMemory;

class VectorMemory final : public RetainMemory {
 public:
  uint32_t Size() override { return static_cast<uint32_t>(bytes.size()); }
  void Read(uint32_t address, void* buffer, uint32_t length) override {
    std::copy_n(bytes.begin() + address, length, static_cast<uint8_t*>(buffer));
  }
  void Write(uint32_t address, const void* buffer, uint32_t length) override {
    std::copy_n(static_cast<const uint8_t*>(buffer), length, bytes.begin() + address);
  }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20);
};

VectorMemory memory;
HoldLibrary library(memory);

int Varia(uint16_t command, velmora::Vmdb* vmdb, void*, void*, const uint16_t* params) {
  return library.RetainVariable(command, vmdb, params);
}

void BM_RetainVariaCycle(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  velmora::tools::BlockBench bench(Varia, velmora::tools::BlockBenchLayout{.slots = static_cast<uint16_t>(blocks + 1)});
  std::vector<std::vector<uint16_t>> calls;
  for (int i = 1; i <= blocks; ++i) {
    const auto index = static_cast<uint16_t>(i);
    bench.Set<uint16_t>(velmora::kTypeUint, index, index);  // key i
    calls.push_back({velmora::kTypeDint, index, index, index});
  }
  library.WarmStart(0);
  library.FirstCycle(1);
  for (const auto& call : calls) bench.Execute(call);
  library.FirstCycle(0);
  int32_t count = 0;
  for (auto _ : state) {
    ++count;
    for (int i = 1; i <= blocks; ++i) bench.SetDint(static_cast<uint16_t>(i), count);
    for (const auto& call : calls) bench.Execute(call);
  }
}
BENCHMARK(BM_RetainVariaCycle)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
