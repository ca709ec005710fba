// Cycle timing of the running runtime at periods of 1, 2 and 10 ms, as a user
// of the controller sees it: how many cycles ran against the number the
// elapsed time allows (the drift against the clock on the wall), whether
// every missing cycle is one the schedule skipped after an overrun it
// counted, how late cycles start against the deadline they waited for, and
// how many start before it (early). The deadlines are those the cycle thread
// itself slept until: the benchmark hands it the monotonic clock through a
// wrapper that notes each one. Printed beside the scheduling latency that
// cyclictest measures on the same machine in the same run.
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
#include "foundation/os_clock.h"
#include "foundation/os_thread.h"
#include "kovsdk/kovsim_program_dir.h"
#include "supervisor/code_blocks.h"
#include "supervisor/cycle_clock.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/lifecycle.h"
#include "supervisor/runtime_main.h"
#include "supervisor/runtime_state.h"
#include "supervisor/vmdb_lock.h"
#include "vmasm/vm_assembler.h"

namespace {

using namespace velmora;

// Both written by the cycle thread only, into room reserved before the run;
// the counts tell the main thread how far they are filled.
std::vector<int64_t> starts;     // monotonic ns at the start of each cycle
std::vector<int64_t> deadlines;  // the deadline slept until after each cycle
std::atomic<size_t> start_count{0};
std::atomic<size_t> deadline_count{0};

// Called by the cycle thread at the start of every cycle, with the lock held.
int RecordStart(int flag) {
  const size_t n = start_count.load();
  if (n < starts.size()) {
    starts[n] = ClockMonotonicNs();
    start_count.store(n + 1);
  }
  return flag;
}

// The runtime's own cycle clock, noting every deadline the cycle thread
// sleeps until.
class RecordingClock final : public CycleClock {
 public:
  explicit RecordingClock(CycleClock& system) : system_(system) {}
  int64_t NowNs() override { return system_.NowNs(); }
  void SleepUntilNs(int64_t deadline_ns) override {
    const size_t n = deadline_count.load();
    if (n < deadlines.size()) {
      deadlines[n] = deadline_ns;
      deadline_count.store(n + 1);
    }
    system_.SleepUntilNs(deadline_ns);
  }
  void EndSleeps() override { system_.EndSleeps(); }
  void AllowSleeps() override { system_.AllowSleeps(); }

 private:
  CycleClock& system_;
};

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
  starts.assign(cycles + 1, 0);
  deadlines.assign(cycles + 1, 0);
  start_count = 0;
  deadline_count = 0;
  SetCycleClock(nullptr);
  RecordingClock clock(ActiveCycleClock());
  SetCycleClock(&clock);
  SetRetainHooks(&RecordStart, nullptr);
  if (ColdStartStored() != 0) {
    std::printf("%2u ms: the application did not start\n", period_ms);
    return;
  }
  while (start_count.load() < starts.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t overruns = 0;
  {
    VmdbLockGuard lock;
    overruns = GetVmdbStatus(Runtime().vmdb.load())->overruns;
  }
  StopApplication();
  SetRetainHooks(nullptr, nullptr);
  SetCycleClock(nullptr);

  // Start i waited for deadline i - 1; a gap of more than one period between
  // two deadlines is the schedule skipping slots after an overrun.
  const int64_t period = int64_t{period_ms} * 1000000;
  std::vector<double> late;
  size_t early = 0;
  int64_t skipped = 0;
  size_t skips = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    const int64_t off = starts[i] - deadlines[i - 1];
    late.push_back(static_cast<double>(off) / 1000.0);
    if (off < 0) ++early;
    if (i >= 2) {
      const int64_t gap = (deadlines[i - 1] - deadlines[i - 2]) / period - 1;
      skipped += gap;
      if (gap > 0) ++skips;
    }
  }
  const double span = static_cast<double>(starts.back() - starts.front());
  const double allowed = span / static_cast<double>(period);  // cycles the elapsed time gives room for
  const double ran = static_cast<double>(starts.size() - 1);
  const double unaccounted = allowed - ran - static_cast<double>(skipped);
  std::printf(
      "%2u ms: %zu cycles in %.3f s, the clock allows %.0f: ratio %.5f | missing %.0f = %lld slots skipped after %zu "
      "overruns (%u counted) + %.1f unaccounted (goal 0: %s) | early starts %zu (goal 0: %s) | late against the "
      "deadline: median %.0f us, p99 %.0f us, max %.0f us\n",
      period_ms, starts.size() - 1, span / 1e9, allowed, ran / allowed, allowed - ran, static_cast<long long>(skipped),
      skips, overruns, unaccounted, std::abs(unaccounted) < 1.0 ? "met" : "MISSED", early, early == 0 ? "met" : "MISSED",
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
