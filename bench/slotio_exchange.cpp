// The slot I/O driver's exchange (operation 5) as the cycle thread runs it:
// the engine's driver table calls the built library, which reads back, writes
// and reads every card on the simulated backplane and writes its status
// channels. One line per backplane: microseconds per operation 5 and heap
// allocations per operation 5 (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "codeimage/slot_config_writer.h"
#include "foundation/type_code.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Every operator new of the process, the driver library's included, counts.
// The pair lives on malloc and free, which GCC takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velmora::tools::SlotChannelPayload;
using velmora::tools::SlotModuleId;
using velmora::tools::SlotModulePayload;

// `cards` Q09 cards in slots 0.., each with its 16 inputs, 16 outputs and
// three status channels bound to variables of their own.
std::vector<uint8_t> Image(uint16_t cards) {
  velmora::tools::CodeImageBuilder b = velmora::IoImage();
  b.SetSizing(velmora::tools::ValueTable::k8Bit, 512, 511, 0).SetSizing(velmora::tools::ValueTable::k32Bit, 16, 15, 0);
  b.SetSizing(velmora::tools::ValueTable::kString, 16, 15, 0);
  for (int i = 0; i < 15; ++i) b.AddStringSize(15);
  velmora::tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  for (uint16_t card = 0; card < cards; ++card) {
    io.SubGroup(SlotModulePayload(card, "quedd", SlotModuleId(0xA0090000)));
    const auto first = static_cast<uint16_t>(1 + 40 * card);
    for (uint16_t i = 0; i < 16; ++i) {
      io.Channel(velmora::kTypeBool, static_cast<uint16_t>(first + i), 0, SlotChannelPayload(i));
      io.Channel(velmora::kTypeBool, static_cast<uint16_t>(first + 16 + i), 0, SlotChannelPayload(0x100 + i));
    }
    io.Channel(velmora::kTypeBool, static_cast<uint16_t>(first + 32), 0, SlotChannelPayload(0x400));
    io.Channel(velmora::kTypeString, static_cast<uint16_t>(1 + card), 0, SlotChannelPayload(0x401));
    io.Channel(velmora::kTypeUdint, static_cast<uint16_t>(1 + card), 0, SlotChannelPayload(0x402));
  }
  return io.BuildInto(b);
}

void SlotExchange(benchmark::State& state) {
  const auto cards = static_cast<uint16_t>(state.range(0));
  unsetenv("KOVSDK_BACKPLANE");
  kovsim_Reload();
  for (uint32_t slot = 0; slot < 9; ++slot) kovsim_SetCard(slot, "Q09");
  velmora::test_plugins::PluginLayout layout;
  layout.Install(VELMORA_SLOTIO_DRIVER, "VADA/Vada_SlotIo.dll");
  velmora::IoHooks hooks;
  velmora::IoBuilt built(Image(cards));
  if (built.result != 0) {
    state.SkipWithError("the image did not build");
    return;
  }
  uint32_t stamp = 0;
  velmora::IoDriversExchange(built.vmdb, stamp++);  // the first cycle settles the states
  const uint64_t before = allocations.load();
  for (auto _ : state) velmora::IoDriversExchange(built.vmdb, stamp++);
  const uint64_t made = allocations.load() - before;
  state.counters["allocations_per_op5"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(cards) + " Q09 card(s), 35 channels each; time is per operation 5");
  velmora::IoDriversClose(built.vmdb);
  kovsim_Reload();
}

BENCHMARK(SlotExchange)->Arg(1)->Arg(9)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
