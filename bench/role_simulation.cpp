// The simulated pair of redundant units (redundancy/simulation) over many
// seeded fault schedules, each unit running the layer's own code: how many
// held every check, and the worst of what the plant saw in them (the longest
// overlap of two units driving the outputs, the longest takeover of a
// killed active unit, the longest standstill of a planned switch, the
// longest settle time), and what a schedule costs. Failing seeds are
// printed with their reports; each replays exactly with that seed.
//
// A plain program:
//   bench_role_simulation [schedules, default 200000] [first seed, default 1] [--threads N]
//   bench_role_simulation 1 <seed> --log     prints the whole run of that seed, every decision in it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/simulated_pair.h"

namespace {

using namespace velmora;

// The largest value given to Take and the seed it came from. The comparison is strict, so of equal
// values the first one taken keeps its seed: Take(12, 7), Take(12, 9), Take(15, 4) goes 12 with
// seed 7, unchanged, then 15 with seed 4. A figure that was 0 throughout keeps seed 0, which then
// names no schedule.
struct Worst {
  uint32_t value = 0;
  uint64_t seed = 0;
  void Take(uint32_t v, uint64_t s) {
    if (v > value) {
      value = v;
      seed = s;
    }
  }
};

// Shared by the worker threads. While they run, every field is touched only with lock held; main
// reads them without it, after the workers have been joined.
struct Totals {
  std::mutex lock;
  uint64_t passed = 0, failed = 0, simulated_ms = 0;
  Worst overlap, takeover, restart_takeover, frozen, standstill, switch_kill, switch_freeze, settle, one_runner;
  uint64_t takeovers = 0, kills = 0, restarts = 0, switch_kills = 0, switch_freezes = 0, resumes = 0, cold_starts = 0, yields = 0,
           switches = 0, refusals = 0;
  std::vector<std::string> reports;
  // Holds every failing seed, while reports stops at five texts, so a run with thousands of
  // failures still lists all that is needed to replay them.
  std::vector<uint64_t> failed_seeds;
};

// The body of each worker. Threads draw their work from the shared counter instead of getting
// fixed ranges, so one that meets long schedules simply takes fewer of them, and no index is
// handed out twice.
void Run(uint64_t first, uint64_t count, std::atomic<uint64_t>* next, Totals* totals) {
  for (;;) {
    // fetch_add returns the value before the addition. With first 1 and count 3 the workers get 0,
    // 1 and 2, thus seeds 1, 2 and 3; each thread then draws one index of 3 or more and ends.
    const uint64_t i = next->fetch_add(1);
    if (i >= count) return;
    const uint64_t seed = first + i;
    // Drawing and running the schedule use only locals and stay outside the lock. Moving them
    // below it would make the threads run one after another.
    const sim::FaultSchedule schedule = sim::DrawSchedule(seed);
    sim::PairFigures f;
    std::string failure;
    const bool ok = sim::RunSchedule(schedule, &f, &failure);
    // Held to the end of this pass of the loop; the continue of the failure branch releases it as
    // well.
    std::lock_guard<std::mutex> hold(totals->lock);
    if (!ok) {
      ++totals->failed;
      totals->failed_seeds.push_back(seed);
      // Which five reports are kept depends on which threads finish first, so two runs over the
      // same seeds can print different ones.
      if (totals->reports.size() < 5) totals->reports.push_back(failure);
      // A failed schedule adds nothing below: the worst figures, the event counts and the
      // simulated time describe passed schedules only.
      continue;
    }
    ++totals->passed;
    totals->simulated_ms += schedule.end_ms;
    totals->overlap.Take(f.longest_overlap_ms, seed);
    totals->takeover.Take(f.longest_takeover_ms, seed);
    totals->restart_takeover.Take(f.longest_restart_takeover_ms, seed);
    totals->switch_kill.Take(f.longest_switch_kill_ms, seed);
    totals->switch_freeze.Take(f.longest_switch_freeze_ms, seed);
    totals->frozen.Take(f.longest_frozen_takeover_ms, seed);
    totals->standstill.Take(f.longest_standstill_ms, seed);
    totals->settle.Take(f.longest_settle_ms, seed);
    totals->one_runner.Take(f.longest_one_runner_ms, seed);
    totals->takeovers += f.takeovers;
    totals->kills += f.kills_taken_over;
    totals->restarts += f.restarts_taken_over;
    totals->switch_kills += f.switch_kills_resumed;
    totals->switch_freezes += f.switch_freezes_ended;
    totals->resumes += f.resumes;
    totals->cold_starts += f.cold_starts;
    totals->yields += f.yields;
    totals->switches += f.switches;
    totals->refusals += f.refusals;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // hardware_concurrency may return 0 when the number is unknown; one worker is then started.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool log = false;
  std::vector<std::string> numbers;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--threads" && i + 1 < args.size()) {
      // The increment also consumes the value, so it does not end up among the positional numbers.
      threads = static_cast<unsigned>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == "--log") {
      log = true;
    } else {
      // What is not an option counts by position, so options may stand before, between or after
      // the two numbers.
      numbers.push_back(args[i]);
    }
  }
  const uint64_t count = numbers.size() > 0 ? std::strtoull(numbers[0].c_str(), nullptr, 10) : 200000;
  const uint64_t first = numbers.size() > 1 ? std::strtoull(numbers[1].c_str(), nullptr, 10) : 1;
  // The seed is the second number, so a schedule count must precede it, though this mode runs a
  // single schedule and ignores the count. The schedule is drawn twice from the same seed, once to
  // run and once to describe.
  if (log) {
    sim::PairOptions options;
    options.verbose = true;
    sim::SimulatedPair pair(sim::DrawSchedule(first), options);
    const bool ok = pair.Run();
    std::printf("%s", sim::Describe(sim::DrawSchedule(first)).c_str());
    for (const std::string& line : pair.log()) std::printf("%s\n", line.c_str());
    std::printf("%s\n", ok ? "every check held" : pair.failure().c_str());
    return ok ? 0 : 1;
  }
  Totals totals;
  // Counts indexes from 0, not seeds; Run adds the first seed.
  std::atomic<uint64_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  // The threads get pointers to next and totals, which live on this stack frame, so the frame must
  // not be left before the joins below.
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(Run, first, count, &next, &totals);
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& r : totals.reports) std::printf("FAILED %s\n", r.c_str());
  if (!totals.failed_seeds.empty()) {
    // The workers append in the order they finish; sorting makes the list the same for every run.
    std::sort(totals.failed_seeds.begin(), totals.failed_seeds.end());
    std::printf("failing seeds:");
    for (const uint64_t seed : totals.failed_seeds) std::printf(" %llu", static_cast<unsigned long long>(seed));
    std::printf("\n");
  }
  // The last seed is first + count - 1: seeds 1..200000 for the defaults. 3.6e6 is the
  // milliseconds in an hour, so 7,200,000 ms print as 2.0 h.
  std::printf("%llu of %llu schedules held every check (seeds %llu..%llu), %.1f h simulated in %.1f s on %u threads\n",
              static_cast<unsigned long long>(totals.passed), static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1),
              totals.simulated_ms / 3.6e6, seconds, threads);
  // The bound is only printed beside the figure, not compared with it here. The verdict on a
  // schedule comes from RunSchedule alone.
  const auto line = [](const char* what, const Worst& w, uint32_t bound) {
    std::printf("longest %-40s %5u ms (seed %llu; bound %u ms)\n", what, w.value, static_cast<unsigned long long>(w.seed),
                bound);
  };
  line("overlap of two units driving the outputs", totals.overlap, 20);
  line("takeover of a killed active unit", totals.takeover, sim::kKillTakeOverMs);
  line("takeover of one killed and started again", totals.restart_takeover, sim::kKillRestartTakeOverMs);
  line("takeover of a frozen active unit", totals.frozen, kTakeOverMs);
  line("standstill of a planned switch", totals.standstill, sim::kSwitchStandstillMs);
  line("switch until it runs on, partner killed", totals.switch_kill, sim::kSwitchKillStandstillMs);
  line("switch until a unit drives, partner held up", totals.switch_freeze, sim::kSwitchFreezeStandstillMs);
  line("settle time after the faults", totals.settle, kSettleMs);
  line("time until one unit runs", totals.one_runner, sim::kLivenessMs);
  std::printf("takeovers %llu (of killed units %llu, of killed units started again %llu), resumes %llu (after a "
              "partner killed in a switch %llu), switches whose partner was held up in them %llu, cold starts %llu, "
              "yields %llu, switches %llu, refused switches %llu\n",
              static_cast<unsigned long long>(totals.takeovers), static_cast<unsigned long long>(totals.kills),
              static_cast<unsigned long long>(totals.restarts), static_cast<unsigned long long>(totals.resumes),
              static_cast<unsigned long long>(totals.switch_kills), static_cast<unsigned long long>(totals.switch_freezes),
              static_cast<unsigned long long>(totals.cold_starts),
              static_cast<unsigned long long>(totals.yields), static_cast<unsigned long long>(totals.switches),
              static_cast<unsigned long long>(totals.refusals));
  // The exit status tells a calling script whether any schedule failed.
  return totals.failed == 0 ? 0 : 1;
}
