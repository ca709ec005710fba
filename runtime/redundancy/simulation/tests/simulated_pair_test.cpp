#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "redundancy/simulation/fault_schedule.h"
#include "redundancy/simulation/simulated_pair.h"

namespace velmora::sim {
namespace {

TEST(SimulatedPair, EverySeededScheduleHoldsTheChecks) {
  const uint64_t first = getenv("SIM_FIRST") ? atoll(getenv("SIM_FIRST")) : 1;
  const uint64_t n = getenv("SIM_SCHEDULES") ? atoll(getenv("SIM_SCHEDULES")) : 200;
  PairFigures worst;
  int failed = 0;
  for (uint64_t seed = first; seed < first + n; ++seed) {
    PairFigures figures;
    std::string failure;
    if (!RunSchedule(DrawSchedule(seed), &figures, &failure)) {
      ADD_FAILURE() << failure;
      if (++failed >= 3) break;
    }
    worst.longest_takeover_ms = std::max(worst.longest_takeover_ms, figures.longest_takeover_ms);
    worst.longest_overlap_ms = std::max(worst.longest_overlap_ms, figures.longest_overlap_ms);
    worst.longest_standstill_ms = std::max(worst.longest_standstill_ms, figures.longest_standstill_ms);
    worst.longest_settle_ms = std::max(worst.longest_settle_ms, figures.longest_settle_ms);
    worst.takeovers += figures.takeovers;
    worst.kills_taken_over += figures.kills_taken_over;
    worst.yields += figures.yields;
    worst.switches += figures.switches;
    worst.resumes += figures.resumes;
    worst.cold_starts += figures.cold_starts;
  }
  printf("takeover %u overlap %u standstill %u settle %u | takeovers %u kills %u yields %u switches %u resumes %u cold %u\n",
         worst.longest_takeover_ms, worst.longest_overlap_ms, worst.longest_standstill_ms, worst.longest_settle_ms,
         worst.takeovers, worst.kills_taken_over, worst.yields, worst.switches, worst.resumes, worst.cold_starts);
}

}  // namespace
}  // namespace velmora::sim
namespace velmora::sim {
TEST(SimDebug, Log) {
  const char* seed = getenv("SIM_SEED");
  const char* until = getenv("SIM_UNTIL");
  if (seed == nullptr) GTEST_SKIP();
  PairOptions options;
  options.verbose = true;
  SimulatedPair p(DrawSchedule(atoi(seed)), options);
  p.RunUntil(until ? atoi(until) : 3000);
  for (auto& l : p.log()) printf("%s\n", l.c_str());
  printf("FAIL: %s\n", p.failure().c_str());
}
}
#include "redundancy/simulation/sim_network.h"
namespace velmora::sim {
TEST(SimDebug, Net) {
  uint32_t now = 0;
  SimNetwork n(&now);
  n.SetHolder(LanAddress(1, false), 0);
  n.SetHolder(LanAddress(1, true), 1);
  Socket l = n.Listen(0, 9001, 2);
  Socket c = n.Connect(1, LanAddress(1, true), 9003, LanAddress(1, false), 9001);
  printf("l=%d c=%d\n", l, c);
  uint8_t e = 0;
  for (int i = 0; i < 5; ++i) {
    ++now;
    n.Deliver();
    printf("poll %d err %d accept %d\n", n.ConnectPoll(1, c, &e), e, n.Accept(0, l));
  }
}
}
