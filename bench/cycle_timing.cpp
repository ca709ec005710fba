// Cycle timing of the running runtime at periods of 1, 2 and 10 ms, as a user
// of the controller sees it: how many cycles ran against the number the
// elapsed time allows (the drift against the clock on the wall), whether
// every missing cycle is one the schedule skipped after an overrun it
// counted, how late cycles start against the deadline they waited for, and
// how many start before it (early). The deadlines are those the cycle thread
// itself slept until: the benchmark hands it the monotonic clock through a
// wrapper that notes each one. Beside each case, cyclictest runs at the same
// time, at the cycle thread's own policy and priority, at the case's period
// and for its duration; its wake-up latency is printed under the case with
// the ratio of the cycle's lateness to it, per percentile.
//
// A plain program: bench_cycle_timing [seconds per case, default 10].
#include <pthread.h>
#include <sched.h>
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
// The cycle thread's scheduling, noted at its first start.
std::atomic<int> cycle_policy{-1};
std::atomic<int> cycle_priority{0};

// Called by the cycle thread at the start of every cycle, with the lock held.
int RecordStart(int flag) {
  if (cycle_policy.load() < 0) {
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    cycle_priority.store(param.sched_priority);
    cycle_policy.store(policy);
  }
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

struct Latency {
  double median = 0, p99 = 0, max = 0;
};

// cyclictest, started beside a case and waited for once the case has run.
class Cyclictest {
 public:
  // At the policy and priority of the calling thread's choice, one thread,
  // the given interval and duration, a histogram of 1 us bins into `file`.
  Cyclictest(const std::string& file, int policy, int priority, uint32_t interval_us, int seconds) : file_(file) {
    policy_ = policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : "other";
    const std::string command = "cyclictest -q -m -t1 -D " + std::to_string(seconds) + " -i " +
                                std::to_string(interval_us) + " -p " + std::to_string(priority) + " --policy=" +
                                policy_ + " -h " + std::to_string(kBins) + " --histfile=" + file_ +
                                " >/dev/null 2>&1";
    pipe_ = popen(command.c_str(), "r");
  }
  ~Cyclictest() { Wait(); }
  Cyclictest(const Cyclictest&) = delete;
  Cyclictest& operator=(const Cyclictest&) = delete;

  void Wait() {
    if (pipe_ != nullptr) pclose(pipe_);
    pipe_ = nullptr;
  }
  const std::string& policy() const { return policy_; }

  // The percentiles of its histogram, nearest rank as for the cycles; false
  // when it wrote none (not installed, refused the policy).
  bool Read(Latency* out, uint64_t* loops) const {
    std::ifstream in(file_);
    std::vector<uint64_t> counts;
    uint64_t total = 0;
    double max = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("# Max Latencies:", 0) == 0) max = std::atof(line.c_str() + 16);
      if (line.empty() || line[0] == '#') continue;
      unsigned long bin = 0;
      unsigned long long count = 0;
      if (std::sscanf(line.c_str(), "%lu %llu", &bin, &count) != 2 || bin >= kBins) continue;
      if (counts.size() <= bin) counts.resize(bin + 1, 0);
      counts[bin] += count;
      total += count;
    }
    if (total == 0) return false;
    auto at = [&](double p) {
      const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(total - 1) + 0.5);
      uint64_t below = 0;
      for (size_t bin = 0; bin < counts.size(); ++bin) {
        below += counts[bin];
        if (below > rank) return static_cast<double>(bin);
      }
      return max;  // beyond the histogram: its overflow
    };
    *out = Latency{at(0.5), at(0.99), max};
    *loops = total;
    return true;
  }

 private:
  static constexpr unsigned long kBins = 200000;  // 200 ms
  std::string file_;
  std::string policy_;
  FILE* pipe_ = nullptr;
};

double Ratio(double cycle, double cyclictest) { return cyclictest > 0 ? cycle / cyclictest : 0; }

void RunCase(const std::string& dir, uint32_t period_ms, double seconds) {
  const size_t cycles = static_cast<size_t>(seconds * 1000.0 / period_ms);
  starts.assign(cycles + 1, 0);
  deadlines.assign(cycles + 1, 0);
  start_count = 0;
  deadline_count = 0;
  SetCycleClock(nullptr);
  RecordingClock clock(ActiveCycleClock());
  SetCycleClock(&clock);
  SetRetainHooks(&RecordStart, nullptr);
  cycle_policy = -1;
  if (ColdStartStored() != 0) {
    std::printf("%2u ms: the application did not start\n", period_ms);
    return;
  }
  // cyclictest from the first cycle on, as the cycle thread is scheduled.
  while (start_count.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int whole_seconds = std::max(1, static_cast<int>(std::lround(seconds)));
  Cyclictest beside(dir + "/cyclictest-" + std::to_string(period_ms) + ".txt", cycle_policy.load(),
                    cycle_priority.load(), period_ms * 1000, whole_seconds);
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
  const Latency cycle{Percentile(late, 0.5), Percentile(late, 0.99),
                      late.empty() ? 0.0 : *std::max_element(late.begin(), late.end())};
  std::printf(
      "%2u ms: %zu cycles in %.3f s, the clock allows %.0f: ratio %.5f | missing %.0f = %lld slots skipped after %zu "
      "overruns (%u counted) + %.1f unaccounted (goal 0: %s) | early starts %zu (goal 0: %s) | late against the "
      "deadline: median %.0f us, p99 %.0f us, max %.0f us\n",
      period_ms, starts.size() - 1, span / 1e9, allowed, ran / allowed, allowed - ran, static_cast<long long>(skipped),
      skips, overruns, unaccounted, std::abs(unaccounted) < 1.0 ? "met" : "MISSED", early, early == 0 ? "met" : "MISSED",
      cycle.median, cycle.p99, cycle.max);

  beside.Wait();
  Latency machine;
  uint64_t loops = 0;
  if (!beside.Read(&machine, &loops)) {
    std::printf("    cyclictest beside it: not available\n");
    return;
  }
  std::printf(
      "    cyclictest beside it (policy %s, priority %d, interval %u us, %d s, %llu loops): median %.0f us, p99 %.0f "
      "us, max %.0f us | cycle/cyclictest: median %.2f, p99 %.2f, max %.2f\n",
      beside.policy().c_str(), cycle_priority.load(), period_ms * 1000, whole_seconds,
      static_cast<unsigned long long>(loops), machine.median, machine.p99, machine.max, Ratio(cycle.median, machine.median),
      Ratio(cycle.p99, machine.p99), Ratio(cycle.max, machine.max));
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
    RunCase(dir, period_ms, seconds);
  }
  KernelExit(0);
  ResetProgramDirectory();
  std::filesystem::remove_all(dir);
  return 0;
}
