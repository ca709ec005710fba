// The x86 slot card library's output on an unchanged range, as a program
// writes it every cycle: one data command (three register writes and up to
// 200 status reads while the card is busy) after the card memory's record.
// One line per number of busy status reads the card shows after a command:
// microseconds per kov_quedd05U_WriteAO and window accesses per write.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "kov_quedd05U.h"
#include "kovwindow/kovwin_sim.h"

namespace {

constexpr int32_t kSlot = 3;

void WriteAoUnchangedRange(benchmark::State& state) {
  namespace sim = kovwin::sim;
  sim::Reset();
  sim::AoCardSetup setup;
  setup.busy_reads = static_cast<uint32_t>(state.range(0));
  sim::InsertAoCard(kSlot, setup);
  if (kov_quedd05U_Init(kSlot) != 0) {
    state.SkipWithError("no card");
    return;
  }
  kov_quedd05U_WriteAO(kSlot, 0, 1, 1.0f);  // the full sequence once: the range is set
  const uint64_t before = sim::Accesses();
  float value = 0.0f;
  for (auto _ : state) {
    value = value >= 9.0f ? 0.0f : value + 0.5f;
    benchmark::DoNotOptimize(kov_quedd05U_WriteAO(kSlot, 0, 1, value));
  }
  state.counters["accesses_per_write"] = benchmark::Counter(
      static_cast<double>(sim::Accesses() - before) / static_cast<double>(state.iterations()));
  state.counters["commands_sent"] = static_cast<double>(sim::CardCommands(kSlot).size());
}

}  // namespace

BENCHMARK(WriteAoUnchangedRange)->Arg(0)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
