// What the byte-image standard functions cost the cycle: nanoseconds per call
// of 104/105 (values to and from bytes) and 160/159 (a STRING to and from
// bytes) on a 64-byte telegram, beside memcpy of the same 64 bytes; and one
// call of 134 with 255 shifts over 64 KiB, the longest a single call of these
// functions holds the cycle. One summary line per case after the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/string_value.h"
#include "time_collector.h"
#include "vm/std_function_table.h"
#include "vm/tests/std_test_vmdb.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::ValueTable;

// Array operands are named by the index of their first element: the telegram takes 100..163 of the
// 8-bit table, clear of the BOOLs at 1..3, which Set8 writes in that same table.
constexpr uint16_t kTelegram = 100;   // USINT[64]
constexpr uint16_t kFields = 16;      // DINT fields of the telegram: 32-bit indexes 20 .. 35
// Occupies 32-bit indexes 64..16447, above the fields at 20..35 and within the 16499 variables
// that Image sizes. Moving or growing one of these ranges means checking the others and the
// sizing.
constexpr uint16_t kShiftArray = 64;  // DINT[16384]: 64 KiB
constexpr uint16_t kOffset = 1, kResult = 2, kZero = 3, kStart = 4, kBytes = 5, kShifts = 6;  // DINTs
constexpr uint16_t kTrue = 1, kFalse = 2, kFlag = 3;  // BOOLs
constexpr uint16_t kText = 1;                          // STRING[255] holding 63 characters
constexpr size_t kTelegramBytes = 64;

CodeImageBuilder Image() {
  CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(ValueTable::k8Bit, 200, 199, 0).SetSizing(ValueTable::k32Bit, 16500, 16499, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0).SetSizing(ValueTable::kString, 2, 1, 0).AddStringSize(255);
  b.AddProgram({68, 0});
  return b;
}

// One image with the operands the benchmarks share. vmdb is declared after built because members
// are initialised in that order and it takes its pointer from there.
struct Application {
  velmora::testing::TestVmdb built{Image()};
  velmora::Vmdb* vmdb = built.vmdb;
  Application() {
    if (!built.ok()) std::abort();
    Set8(kTrue, 1);
    // 16384 DINTs of 4 bytes: the call of 134 covers the whole array.
    Set32(kBytes, 65536);
    Set32(kShifts, 255);
    // Gives each field a value of its own, from 0x01020304 and 0x02040608 up to 0x10203040 for the
    // sixteenth, which still fits in 32 bits.
    for (uint16_t i = 0; i < kFields; ++i) Set32(20 + i, 0x01020304u * (i + 1));
    velmora::StringAssignText(vmdb, kText, std::string(63, 'T').c_str());
  }
  void Set8(uint16_t index, uint8_t v) { built.Set<uint8_t>(velmora::kTypeUsint, index, v); }
  void Set32(uint16_t index, uint32_t v) { built.Set<uint32_t>(velmora::kTypeUdint, index, v); }
};

// Built on first use and shared by all benchmarks, so what one writes stays for the next: 105
// reads the telegram 104 filled, and 159 the one from 160, when they run in the order main
// registers them.
Application& App() {
  static Application app;
  return app;
}

// One call as the interpreter makes it.
struct Call {
  std::vector<uint16_t> words;
  // Lays out the function number, the operand count, then the operands. The seven operands of a
  // 104 call make nine words starting 104, 7.
  Call(uint16_t number, std::vector<uint16_t> operands) : words{number, static_cast<uint16_t>(operands.size())} {
    words.insert(words.end(), operands.begin(), operands.end());
  }
  void Run() { velmora::CallStandardFunction(App().vmdb, words.data()); }
};

// A whole telegram of 16 big-endian DINT fields, one call per field.
void Fields(benchmark::State& state, uint16_t number) {
  // Built before the timed loop, so the allocations of the vectors are not measured.
  std::vector<Call> calls;
  for (uint16_t i = 0; i < kFields; ++i) {
    // All 16 calls name the same kOffset, so going from field to field rests on the call advancing
    // it: 16 steps of 4 bytes end at 64, the size of the telegram.
    calls.emplace_back(number, std::vector<uint16_t>{kOffset, 2, kTelegram, kTelegramBytes,
                                                     static_cast<uint16_t>(20 + i), kOffset, kTrue});
  }
  for (auto _ : state) {
    // Each iteration starts again at the first byte; without this the second pass would begin at
    // the end of the telegram. This one store is part of the measured time.
    App().Set32(kOffset, 0);
    for (Call& c : calls) c.Run();
    benchmark::ClobberMemory();
  }
}

void BM_ValueToBytes(benchmark::State& state) { Fields(state, 104); }
void BM_BytesToValue(benchmark::State& state) { Fields(state, 105); }

// The 63 characters and their length byte fill the telegram.
void BM_StringToBytes(benchmark::State& state) {
  Call call(160, {kResult, kTelegram, kTelegramBytes, kText, kZero, kZero, kFalse, kTrue});
  for (auto _ : state) {
    call.Run();
    benchmark::ClobberMemory();
  }
}

void BM_BytesToString(benchmark::State& state) {
  Call call(159, {kResult, kTelegram, kTelegramBytes, kText, kZero, kZero, kFalse, kTrue});
  for (auto _ : state) {
    call.Run();
    benchmark::ClobberMemory();
  }
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kTelegramBytes, 7), to(kTelegramBytes);
  for (auto _ : state) {
    // Lets the pointer escape, so the compiler cannot treat the source bytes as known;
    // ClobberMemory then keeps the copy from being dropped as unused.
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), kTelegramBytes);
    benchmark::ClobberMemory();
  }
}

void BM_Shift64K(benchmark::State& state) {
  Call call(134, {kFlag, 2, kShiftArray, 16384, kStart, kBytes, kShifts, kTrue, kTrue, kFalse});
  for (auto _ : state) {
    call.Run();
    benchmark::ClobberMemory();
  }
}

void BM_Memcpy64K(benchmark::State& state) {
  // The same 65536 bytes as kBytes, so the ratio printed for 134 compares equal amounts of memory.
  std::vector<uint8_t> from(65536, 7), to(65536);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // These names are also the keys of the lookups below; a name changed in one place only makes its
  // summary figure 0.
  benchmark::RegisterBenchmark("104 value to bytes, 16 fields", BM_ValueToBytes);
  benchmark::RegisterBenchmark("105 bytes to value, 16 fields", BM_BytesToValue);
  benchmark::RegisterBenchmark("160 string to bytes", BM_StringToBytes);
  benchmark::RegisterBenchmark("159 bytes to string", BM_BytesToString);
  benchmark::RegisterBenchmark("memcpy 64 B", BM_Memcpy);
  benchmark::RegisterBenchmark("134 255 shifts over 64 KiB", BM_Shift64K);
  benchmark::RegisterBenchmark("memcpy 64 KiB", BM_Memcpy64K);
  benchmark::Initialize(&argc, argv);
  TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // A benchmark left out by a filter on the command line has no entry and gives 0.0. No benchmark
  // sets a time unit, so the times are in the default, nanoseconds.
  auto ns = [&](const char* name) { return collector.times.count(name) != 0 ? collector.times[name] : 0.0; };
  const double copy = ns("memcpy 64 B");
  // telegram is the time of one iteration, which makes `calls` calls: 800 ns with 16 calls print
  // as 50 ns/call. The memcpy ratio uses the whole telegram.
  auto line = [&](const char* label, double telegram, double calls) {
    std::printf("%-34s %10.1f ns/call %10.1f ns/telegram %8.1f x memcpy of 64 B\n", label, telegram / calls,
                telegram, copy > 0 ? telegram / copy : 0.0);
  };
  std::printf("\n");
  line("104 value to bytes (16 DINT)", ns("104 value to bytes, 16 fields"), kFields);
  line("105 bytes to value (16 DINT)", ns("105 bytes to value, 16 fields"), kFields);
  line("160 string to bytes (counted)", ns("160 string to bytes"), 1);
  line("159 bytes to string (counted)", ns("159 bytes to string"), 1);
  const double shift = ns("134 255 shifts over 64 KiB"), copy64k = ns("memcpy 64 KiB");
  std::printf("%-34s %10.1f us/call (the longest one call holds the cycle) %8.1f x memcpy of 64 KiB\n",
              "134 255 shifts over 64 KiB", shift / 1000, copy64k > 0 ? shift / copy64k : 0.0);
  benchmark::Shutdown();
  return 0;
}
