// Cycle timing of the runtime: how late each cycle starts against its due
// time (the previous start plus the period), at periods of 1, 2 and 10 ms,
// printed beside the scheduling latency that cyclictest measures on the same
// machine in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "supervisor/code_blocks.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle.h"
#include "supervisor/runtime_main.h"
#include "supervisor/runtime_state.h"
#include "vmasm/vm_assembler.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora;

std::vector<Clock::time_point> starts;
std::atomic<size_t> wanted{0};

// Called by the cycle thread at the start of every cycle, with the lock held.
int RecordStart(int flag) {
  if (starts.size() < wanted.load()) starts.push_back(Clock::now());
  return flag;
}

std::vector<uint8_t> CounterImage(uint32_t period_us) {
  tools::CodeImageBuilder b;
  tools::SymbolSectionWriter symbols;
  b.SetSymbolSection(symbols.SetCapacity(2).Bytes());
  b.SetName("Timing").SetPeriodUs(period_us);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 3, 2, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  return b.Build();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void CycleLateness(benchmark::State& state) {
  const uint32_t period_ms = static_cast<uint32_t>(state.range(0));
  const size_t cycles = period_ms >= 10 ? 1000 : 2000;
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::vector<uint8_t> image = CounterImage(period_ms * 1000);
  std::ofstream(dir + "/j8.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  SetProgramDirectory(dir.c_str());
  SetTraceOutput(nullptr);
  KernelInit();
  InitBlockManager(&SupervisorBlocks(), 0);

  for (auto _ : state) {
    starts.clear();
    starts.reserve(cycles);
    wanted = cycles;
    SetRetainHooks(&RecordStart, nullptr);
    if (ColdStartStored() != 0) {
      state.SkipWithError("the application did not start");
      break;
    }
    while (starts.size() < cycles) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t overruns = GetVmdbStatus(Runtime().vmdb.load())->overruns;
    StopApplication();
    SetRetainHooks(nullptr, nullptr);

    std::vector<double> late;
    for (size_t i = 1; i < starts.size(); ++i) {
      const auto due = starts[i - 1] + std::chrono::milliseconds(period_ms);
      late.push_back(std::chrono::duration<double, std::micro>(starts[i] - due).count());
    }
    state.counters["median_us"] = Percentile(late, 0.5);
    state.counters["p99_us"] = Percentile(late, 0.99);
    state.counters["max_us"] = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
    state.counters["overruns"] = overruns;
    state.counters["cycles"] = static_cast<double>(starts.size());
  }
  KernelExit(0);
  ResetProgramDirectory();
  std::filesystem::remove_all(dir);
}
BENCHMARK(CycleLateness)->Arg(1)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's own scheduling latency at a 1 ms interval, as cyclictest
// measures it with a real-time thread (when the package is installed).
void PrintCyclictest() {
  FILE* pipe = popen("cyclictest -q -D 5 -i 1000 -t1 -p 80 -m 2>/dev/null | tail -n 1", "r");
  char line[512] = {0};
  const bool got = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) pclose(pipe);
  std::printf("cyclictest (1 ms interval, 5 s, priority 80, us): %s", got ? line : "not available\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintCyclictest();
  return 0;
}
