// The simulated pair of redundant units (redundancy/simulation) over many
// seeded fault schedules: how many held every check, the longest settle time
// and the longest time until exactly one unit ran the application, and what
// a schedule costs. The first failing seed is printed with its report; it
// replays exactly with that seed as the first.
//
// A plain program: bench_role_simulation [schedules, default 100000] [first seed, default 1]
// bench_role_simulation 1 <seed> --log prints the whole run of that seed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "redundancy/role_machine.h"
#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/simulated_pair.h"

int main(int argc, char** argv) {
  using namespace velmora;
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  if (argc > 3 && std::string(argv[3]) == "--log") {
    sim::SimulatedPair pair(sim::DrawSchedule(first));
    const bool ok = pair.Run();
    std::printf("%s", sim::Describe(sim::DrawSchedule(first)).c_str());
    for (const std::string& line : pair.log()) std::printf("%s\n", line.c_str());
    std::printf("%s\n", ok ? "every check held" : pair.failure().c_str());
    return ok ? 0 : 1;
  }
  sim::PairFigures worst;
  uint64_t passed = 0, simulated_ms = 0;
  uint64_t settle_seed = 0, runner_seed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const sim::FaultSchedule schedule = sim::DrawSchedule(seed);
    sim::PairFigures figures;
    std::string failure;
    if (!sim::RunSchedule(schedule, &figures, &failure)) {
      std::printf("seed %llu FAILED %s\n", static_cast<unsigned long long>(seed), failure.c_str());
      break;
    }
    ++passed;
    simulated_ms += schedule.end_ms;
    if (figures.longest_settle_ms > worst.longest_settle_ms) settle_seed = seed;
    if (figures.longest_one_runner_ms > worst.longest_one_runner_ms) runner_seed = seed;
    worst.longest_settle_ms = std::max(worst.longest_settle_ms, figures.longest_settle_ms);
    worst.longest_one_runner_ms = std::max(worst.longest_one_runner_ms, figures.longest_one_runner_ms);
    worst.longest_takeover_ms = std::max(worst.longest_takeover_ms, figures.longest_takeover_ms);
    worst.takeovers += figures.takeovers;
    worst.resumes += figures.resumes;
    worst.cold_starts += figures.cold_starts;
    worst.yields += figures.yields;
    worst.switches += figures.switches;
    worst.refusals += figures.refusals;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu of %llu schedules held every check (seeds %llu..), %.1f h simulated in %.1f s (%.2f ms a schedule)\n",
              static_cast<unsigned long long>(passed), static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(first), simulated_ms / 3.6e6, seconds,
              passed != 0 ? 1000.0 * seconds / passed : 0.0);
  std::printf("longest settle %u ms (seed %llu; bound %u ms); longest until one unit runs %u ms (seed %llu; bound %u ms)\n",
              worst.longest_settle_ms, static_cast<unsigned long long>(settle_seed), kSettleMs,
              worst.longest_one_runner_ms, static_cast<unsigned long long>(runner_seed), sim::kLivenessMs);
  std::printf("longest takeover %u ms (bound %u ms)\n", worst.longest_takeover_ms, kTakeOverMs);
  std::printf("takeovers %u, resumes %u, cold starts %u, yields %u, switches %u, refused switches %u\n", worst.takeovers,
              worst.resumes, worst.cold_starts, worst.yields, worst.switches, worst.refusals);
  return passed == count ? 0 : 1;
}
