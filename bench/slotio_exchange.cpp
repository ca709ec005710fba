// The slot I/O driver's exchange (operation 5) as the cycle thread runs it:
// the engine's driver table calls the built library, which reads back, writes
// and reads every card on the simulated backplane and writes its status
// channels. One line per backplane (Q09 cards alone, and a mixed nine-slot
// backplane of digital, analog and multi-function cards): microseconds per
// operation 5 and heap allocations per operation 5 (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "codeimage/slot_config_writer.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"
#include "kovquedd/quedd04_registers.h"
#include "kovquedd/quedd_ai_registers.h"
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

// The mixed backplane: Q08 (32 outputs) in slots 0-3, Q07 (32 inputs) in 4
// and 5, Q02H (16 analog inputs, raw and engineering) in 6 and 7, Q04 (two
// digital inputs and outputs, six analog inputs, two analog outputs) in 8;
// every card with its three status channels. 236 channels.
struct MixedCard {
  uint32_t module_id;
  const char* model;
};
constexpr MixedCard kMixed[] = {{0xA0080000, "Q08"}, {0xA0080000, "Q08"}, {0xA0080000, "Q08"},
                                {0xA0080000, "Q08"}, {0xA0070000, "Q07"}, {0xA0070000, "Q07"},
                                {0xA0020000, "Q02H"}, {0xA0020000, "Q02H"}, {0xA0040000, "Q04"}};

std::string AnalogParameters(const char* range, const char* form) {
  return std::string("{\"rt\": \"") + range + "\", \"vf\": \"" + form + "\"}";
}

std::vector<uint8_t> MixedImage() {
  velmora::tools::CodeImageBuilder b = velmora::IoImage();
  b.SetSizing(velmora::tools::ValueTable::k8Bit, 256, 255, 0).SetSizing(velmora::tools::ValueTable::k32Bit, 64, 63, 0);
  b.SetSizing(velmora::tools::ValueTable::kString, 10, 9, 0);
  for (int i = 0; i < 9; ++i) b.AddStringSize(15);
  velmora::tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  uint16_t next_bool = 1;
  uint16_t next_word = 10;  // 1-9: the card states
  const auto channel = [&](uint16_t type, uint16_t& next, uint32_t code, const std::string& parameters = "") {
    io.Channel(type, next++, 0, SlotChannelPayload(code, parameters));
  };
  for (uint16_t slot = 0; slot < 9; ++slot) {
    const std::string_view model = kMixed[slot].model;
    io.SubGroup(SlotModulePayload(slot, "quedd", SlotModuleId(kMixed[slot].module_id)));
    if (model == "Q08" || model == "Q07") {
      const uint32_t kind = model == "Q08" ? 0x100 : 0x000;
      for (uint32_t i = 0; i < 32; ++i) channel(velmora::kTypeBool, next_bool, kind + i);
    } else if (model == "Q02H") {
      for (uint32_t i = 0; i < 16; ++i) {
        const bool raw = i % 2 == 0;
        channel(raw ? velmora::kTypeDint : velmora::kTypeReal, next_word, 0x200 + i,
                AnalogParameters("+/-10V", raw ? "ADC" : "EU"));
      }
    } else {
      for (uint32_t i = 0; i < 2; ++i) {
        channel(velmora::kTypeBool, next_bool, i);
        channel(velmora::kTypeBool, next_bool, 0x100 + i);
        channel(velmora::kTypeReal, next_word, 0x300 + i, AnalogParameters("0~10V", "EU"));
      }
      for (uint32_t i = 0; i < 6; ++i) channel(velmora::kTypeDint, next_word, 0x200 + i, AnalogParameters("+/-5V", "ADC"));
    }
    channel(velmora::kTypeBool, next_bool, 0x400);
    io.Channel(velmora::kTypeString, static_cast<uint16_t>(1 + slot), 0, SlotChannelPayload(0x401));
    io.Channel(velmora::kTypeUdint, static_cast<uint16_t>(1 + slot), 0, SlotChannelPayload(0x402));
  }
  return io.BuildInto(b);
}

// Runs operation 5 on the image over the backplane as it stands; the states
// of the `cards` cards are UDINT 1 on, and every card must be in order.
void Measure(benchmark::State& state, const std::vector<uint8_t>& image, uint16_t cards, const std::string& label) {
  velmora::test_plugins::PluginLayout layout;
  layout.Install(VELMORA_SLOTIO_DRIVER, "VADA/Vada_SlotIo.dll");
  velmora::IoHooks hooks;
  velmora::IoBuilt built(image);
  if (built.result != 0) {
    state.SkipWithError("the image did not build");
    return;
  }
  uint32_t stamp = 0;
  velmora::IoDriversExchange(built.vmdb, stamp++);  // the first cycle settles the states
  for (uint16_t card = 1; card <= cards; ++card) {
    if (*static_cast<uint32_t*>(velmora::VarAddress(built.vmdb, velmora::kTypeUdint, card)) != 0) {
      state.SkipWithError("a card is not in order");
      velmora::IoDriversClose(built.vmdb);
      return;
    }
  }
  const uint64_t before = allocations.load();
  for (auto _ : state) velmora::IoDriversExchange(built.vmdb, stamp++);
  const uint64_t made = allocations.load() - before;
  state.counters["allocations_per_op5"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  state.SetLabel(label + "; time is per operation 5");
  velmora::IoDriversClose(built.vmdb);
  kovsim_Reload();
}

void SlotExchange(benchmark::State& state) {
  const auto cards = static_cast<uint16_t>(state.range(0));
  unsetenv("KOVSDK_BACKPLANE");
  kovsim_Reload();
  for (uint32_t slot = 0; slot < 9; ++slot) kovsim_SetCard(slot, "Q09");
  Measure(state, Image(cards), cards, std::to_string(cards) + " Q09 card(s), 35 channels each");
}

void MixedSlotExchange(benchmark::State& state) {
  unsetenv("KOVSDK_BACKPLANE");
  kovsim_Reload();
  for (uint32_t slot = 0; slot < 9; ++slot) kovsim_SetCard(slot, kMixed[slot].model);
  for (uint32_t slot : {6u, 7u}) kovquedd::SetJumper(slot, 1);  // all 16 channels
  kovquedd04::SetInputs(8, 3);
  Measure(state, MixedImage(), 9, "4 Q08, 2 Q07, 2 Q02H, 1 Q04: 236 channels and 27 status channels");
}

BENCHMARK(SlotExchange)->Arg(1)->Arg(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(MixedSlotExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
