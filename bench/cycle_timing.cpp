// Cycle timing of the running runtime at periods of 1, 2 and 10 ms, as a user
// of the controller sees it: how many cycles ran against the number the
// elapsed time allows (the drift against the clock on the wall), how late
// cycles start against their place on the period grid, and how many start
// early, before the place the grid gives them. Printed beside the scheduling
// latency that cyclictest measures on the same machine in the same run.
//
// A plain program: bench_cycle_timing [seconds per case, default 10].
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "supervisor/vmdb_lock.h"
#include "vmasm/vm_assembler.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora;

// A start earlier than this before its place on the grid counts as early.
constexpr double kEarlyUs = 100;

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

void RunCase(uint32_t period_ms, double seconds) {
  const size_t cycles = static_cast<size_t>(seconds * 1000.0 / period_ms);
  starts.clear();
  starts.reserve(cycles + 1);
  wanted = cycles + 1;
  SetRetainHooks(&RecordStart, nullptr);
  if (ColdStartStored() != 0) {
    std::printf("%2u ms: the application did not start\n", period_ms);
    return;
  }
  while (starts.size() < wanted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t overruns = 0;
  {
    VmdbLockGuard lock;
    overruns = GetVmdbStatus(Runtime().vmdb.load())->overruns;
  }
  StopApplication();
  SetRetainHooks(nullptr, nullptr);

  // Every start against the grid of the first: its place is the nearest
  // boundary, so a skipped slot after an overrun is no lateness.
  const double period_us = period_ms * 1000.0;
  std::vector<double> late;
  size_t early = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    const double at = std::chrono::duration<double, std::micro>(starts[i] - starts[0]).count();
    const double slot = std::max(1.0, std::round(at / period_us));
    const double off = at - slot * period_us;
    late.push_back(off);
    if (off < -kEarlyUs) ++early;
  }
  const double span_us = std::chrono::duration<double, std::micro>(starts.back() - starts.front()).count();
  const double allowed = span_us / period_us;  // cycles the elapsed time gives room for
  const double ran = static_cast<double>(starts.size() - 1);
  const double missing = allowed - ran;
  std::printf(
      "%2u ms: %zu cycles in %.3f s; the clock allows %.0f: ratio %.5f, %.1f missing against %u overruns counted "
      "(goal: missing = overruns); %zu early starts (> %.0f us before the grid); late against the grid: "
      "median %.0f us, p99 %.0f us, max %.0f us\n",
      period_ms, starts.size() - 1, span_us / 1e6, allowed, ran / allowed, missing, overruns, early, kEarlyUs,
      Percentile(late, 0.5), Percentile(late, 0.99), late.empty() ? 0.0 : *std::max_element(late.begin(), late.end()));
}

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
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  SetProgramDirectory(dir.c_str());
  SetTraceOutput(nullptr);
  KernelInit();
  InitBlockManager(&SupervisorBlocks(), 0);
  for (const uint32_t period_ms : {1u, 2u, 10u}) {
    const std::vector<uint8_t> image = CounterImage(period_ms * 1000);
    std::ofstream(dir + "/j8.cod", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    RunCase(period_ms, seconds);
  }
  KernelExit(0);
  ResetProgramDirectory();
  std::filesystem::remove_all(dir);
  PrintCyclictest();
  return 0;
}
