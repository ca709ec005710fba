#include "redundancy/simulation/simulated_pair.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "foundation/elapsed_time.h"
#include "redundancy/query_answer.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_thread.h"
#include "redundancy/simulation/sim_network.h"
#include "redundancy/simulation/sim_serial.h"

namespace velmora::sim {
namespace {

// A failure's report ends with this many of the pair's last lines.
constexpr size_t kReportLines = 150;
// What is judged over time is judged at this period.
constexpr uint32_t kCheckMs = 10;
// The rounds of passes one millisecond runs at most.
constexpr int kRoundsPerMs = 8;
// The units' address management moves the configured addresses to a unit
// that has been the only active one this long.
constexpr uint32_t kAddressMoveMs = 300;
// Data a passive unit holds are within its partner's reach when a LAN has
// carried between the two for this long: the partner has heard of them.
constexpr uint32_t kReachMs = kDataLeadWaitMs + 2 * kFollowerTimeoutMs;
// What the machine believes may trail what the unit holds by a few turns.
constexpr uint32_t kBeliefSlackMs = 200;
// A query's answer is compared with the truth once both have held this long.
constexpr uint32_t kQuerySteadyMs = 3 * kFollowerTimeoutMs;
// A unit runs the application while its cycles drive the outputs.
constexpr uint32_t kRunningMs = 60;
// The time the pair takes to recover from a fault: its follower connected
// again and its copy filled.
constexpr uint32_t kRecoverMs = 3000;

const char* ActionName(RoleAction a) {
  switch (a) {
    case RoleAction::kNone: return "nothing";
    case RoleAction::kFollow: return "follow";
    case RoleAction::kLeaveLinks: return "leave links";
    case RoleAction::kReleaseCopy: return "release copy";
    case RoleAction::kAskPartner: return "ask partner";
    case RoleAction::kTakeOver: return "take over";
    case RoleAction::kResumeKept: return "resume kept";
    case RoleAction::kColdStart: return "cold start";
    case RoleAction::kGiveUpKept: return "give up kept";
    case RoleAction::kHandOver: return "hand over";
    case RoleAction::kRefuseSwitch: return "refuse switch";
    case RoleAction::kYield: return "yield";
    case RoleAction::kHoldOutputs: return "hold outputs";
    case RoleAction::kReleaseOutputs: return "release outputs";
    case RoleAction::kBecomePassive: return "become passive";
  }
  return "?";
}

const char* HowName(OwnerRequest how) {
  switch (how) {
    case OwnerRequest::kTakeOver: return "takeover";
    case OwnerRequest::kResume: return "resume";
    case OwnerRequest::kColdStart: return "cold start";
    case OwnerRequest::kGiveUp: return "give-up";
    case OwnerRequest::kHandOver: return "hand-over";
    case OwnerRequest::kYield: return "yield";
  }
  return "?";
}

std::string Text(DataVersion d) {
  char text[48];
  std::snprintf(text, sizeof text, "(code %u, %u cycles)", d.epoch, d.cycles);
  return text;
}

// `a` older than `b` by more than the exchange's lag.
bool OlderThan(DataVersion a, DataVersion b) {
  return a.epoch != b.epoch ? a.epoch < b.epoch : a.cycles + kExchangeLagCycles < b.cycles;
}

}  // namespace

struct SimulatedPair::Impl : PairEvents {
  enum class Act : uint8_t {
    kStart, kStallOn, kStallOff, kKill, kCutOn, kCutOff, kFollowedOn, kFollowedOff, kStarveOn, kStarveOff, kSwitch,
    kDownload
  };
  struct Action {
    uint32_t at;
    Act act;
    int unit;
    uint8_t links;
    uint8_t pass;
    uint32_t until;
    int slot;
  };

  FaultSchedule schedule;
  uint32_t t = 0;  // ms since the start
  std::mt19937_64 rng;
  SimNetwork network;
  SimSerialCable cable{&t};
  std::unique_ptr<SimUnit> units[2];

  std::vector<Action> timeline;
  size_t next_action = 0;
  std::vector<uint8_t> followed_links;

  // Faults in effect.
  bool started[2] = {};
  uint32_t stalled_until[2] = {};  // a kill ends the stall with the process it held
  uint32_t stall_ended_at[2] = {};  // the last stall's end, once it has ended
  int starved[2][kUnitPasses] = {};
  uint32_t starve_ended_at[2][kUnitPasses] = {};
  int cut[3] = {};  // serial line, LAN 1, LAN 2
  uint32_t carried_since[3] = {};
  uint32_t alive_since[2] = {};
  uint32_t last_change = 0;
  uint32_t quiet_since = 0;
  bool was_quiet = true;
  bool one_runner_awaited = true;
  uint32_t epochs = 1;
  const bool verbose;
  uint32_t failed_until = 0;
  bool in_episode = false;
  int episode_max = 0;
  bool episode_clean = true;
  bool last_episode_strict = true;
  uint32_t episode_end = 0;

  // The checks' own.
  bool high_valid = false;
  DataVersion high;
  int last_driver = -1;  // the unit that drove the outputs last, since the checks hold
  DataVersion last_driven;
  int overlap_cycles[2] = {};
  uint32_t overlap_from[2] = {};
  bool takeover_awaited = false;
  bool takeover_of_kill = false;
  bool takeover_restarted = false;  // the killed unit started again meanwhile
  int takeover_by = 0;
  uint32_t takeover_from = 0, takeover_due = 0;
  DataVersion takeover_least;
  bool switch_awaited = false;
  bool switch_quiet = false;
  // Each unit's last switch request: when, whether the pair was quiet and
  // recovered, and whether the unit ran the application then.
  uint32_t switch_asked_at[2] = {};
  bool switch_asked_quiet[2] = {};
  bool switch_asked_running[2] = {};  // the one active unit, running the application
  // Each unit's last hand-over: when, and the data it kept aside.
  uint32_t handed_over_at[2] = {};
  DataVersion handed_over_data[2];
  // The partner of a unit that asked a switch was killed within the switch:
  // the unit runs again by resume_due.
  bool resume_awaited = false;
  int resume_by = 0;
  uint32_t resume_from = 0, resume_due = 0;
  // The partner of a unit that asked a switch was held up within the
  // switch: some unit drives by freeze_due.
  bool freeze_awaited = false;
  uint32_t freeze_from = 0, freeze_since = 0, freeze_due = 0;
  uint32_t sending_since[2] = {};  // active without a break since
  uint32_t active_at[2] = {};      // last seen active
  bool downloaded = false;
  uint32_t downloaded_at = 0;
  int switch_to = 0;
  uint32_t switch_stopped_at = 0;
  bool words[2] = {};
  uint32_t words_since[2] = {};
  bool start_amid_words[2] = {};  // the start under way was decided while the partner's words arrived
  uint32_t belief_wrong_since[2] = {};
  bool belief_wrong[2] = {};
  bool truth_following[2] = {}, shown_following[2] = {};
  uint32_t truth_since[2] = {}, shown_since[2] = {};
  int only_active = -1;
  uint32_t only_active_since = 0;
  int address_holder = 0;

  std::vector<std::string> log;
  std::vector<PairStart> starts;
  std::vector<DataVersion> handed_over;
  std::string failure;
  PairFigures figures;

  Impl(const FaultSchedule& s, const PairOptions& options)
      : schedule(s), rng(s.seed ^ 0x9E3779B97F4A7C15ull), network(&t, rng()), verbose(options.verbose) {
    for (int i = 0; i < 2; ++i) {
      units[i] = std::make_unique<SimUnit>(i, i == 0 ? 1 : 2, &network, &cable, &t, s.wiring.clock_start, this,
                                           rng(), s.wiring.grain_ms, options.rules);
    }
    if (!s.wiring.serial_cable) cable.SetCut(true);
    // The pair has recovered once B has followed A for a while.
    episode_end = s.wiring.b_starts_ms;
    for (int lan = 1; lan <= 2; ++lan) {
      network.SetHolder(LanAddress(lan, false), 0);
      network.SetHolder(LanAddress(lan, true), 1);
    }
    BuildTimeline();
  }

  ~Impl() override {
    for (auto& u : units) u->Kill();
  }

  SimUnit& U(int i) { return *units[i]; }
  const RoleView* View(int i) const { return units[i]->alive() ? &units[i]->unit()->view : nullptr; }

  void Note(int unit, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%7u %c ", t, unit < 0 ? '-' : unit == 0 ? 'A' : 'B');
    log.push_back(head + text);
  }

  void Fail(const std::string& what) {
    if (!failure.empty()) return;
    char head[64];
    std::snprintf(head, sizeof head, "at %u ms: ", t);
    failure = head + what + "\n" + Describe(schedule) + "last words:\n";
    const size_t from = log.size() > kReportLines ? log.size() - kReportLines : 0;
    for (size_t i = from; i < log.size(); ++i) failure += log[i] + "\n";
  }

  // ---- the faults in effect

  bool Stalled(int u) const { return t < stalled_until[u]; }
  bool Dead(int u) const { return started[u] && !units[u]->alive(); }
  bool Starved(int u) const {
    for (int p = 0; p < kUnitPasses; ++p) {
      if (starved[u][p] > 0) return true;
    }
    return false;
  }
  int LinksCut(bool cable_counts) const {
    return ((cut[0] > 0 || (cable_counts && !schedule.wiring.serial_cable)) ? 1 : 0) + (cut[1] > 0 ? 1 : 0) +
           (cut[2] > 0 ? 1 : 0);
  }
  // One unit stalled, dead or starved, or one or two of the three links cut,
  // is one fault; all three links cut are two. A missing serial cable is the
  // pair's wiring, not a fault, but counts as its line cut.
  //
  // Without the cable, a starved thread is two: a unit whose server thread
  // starves is silent on every link left, as one that is gone, while its
  // cycle still drives the outputs.
  int Faults() const {
    const int starving = schedule.wiring.serial_cable ? 1 : 2;
    int n = 0;
    // Each starved thread is a fault of its own: two of a unit (its serial
    // line's and its server's) leave it silent on every link.
    for (int u = 0; u < 2; ++u) {
      n += (Stalled(u) ? 1 : 0) + (Dead(u) ? 1 : 0);
      for (int p = 0; p < kUnitPasses; ++p) n += starved[u][p] > 0 ? starving : 0;
    }
    // A start that failed (its drivers did not open) is a fault until the
    // pair has recovered from it.
    if (t < failed_until) ++n;
    // Without the cable, both LANs cut part the units as all three links do.
    return n + (LinksCut(true) == 3 ? 2 : LinksCut(false) > 0 ? 1 : 0);
  }

  // A fault's effects outlast it: a follower connects again, a copy fills
  // again. The checks that hold for one fault at a time hold in an episode
  // of faults (from the first to the end of the last) that had at most one
  // fault at any time and began once the pair had recovered from the one
  // before; and after such an episode's end.
  void UpdateEpisode() {
    const int f = Faults();
    if (f > 0 && !in_episode) {
      in_episode = true;
      episode_max = f;
      episode_clean = t - episode_end >= kRecoverMs && (last_episode_strict || t - episode_end > kSettleMs);
    } else if (f > 0) {
      episode_max = std::max(episode_max, f);
    } else if (in_episode) {
      last_episode_strict = Strict();
      in_episode = false;
      episode_end = t;
    }
    // Data that went back while the checks did not hold set the mark anew.
    if (!Strict()) high_valid = false;
  }

  // The newest data a living unit holds: a kill loses what the killed unit
  // alone held, and what a unit runs after the loss is judged against that.
  void DataLost() {
    bool any = false;
    DataVersion newest;
    for (const auto& u : units) {
      if (!u->alive()) continue;
      for (const SimApplication* a : u->applications()) {
        if (a->lost()) continue;
        newest = std::max(newest, a->version());
        any = true;
      }
    }
    if (!any) {
      high_valid = false;
    } else if (high_valid && newest < high) {
      high = newest;
    }
    if (last_driver >= 0 && (!units[last_driver]->alive() || (any && newest < last_driven))) last_driver = -1;
  }
  bool Strict() const {
    if (in_episode) return episode_max <= 1 && episode_clean;
    return last_episode_strict || t - episode_end > kSettleMs;
  }
  // Faults the schedule made (not the missing cable).
  bool Disturbed() const {
    for (int u = 0; u < 2; ++u) {
      if (Stalled(u) || Dead(u) || Starved(u)) return true;
    }
    return LinksCut(false) > 0 || t < failed_until;
  }

  bool Runs(int u) const {
    const SimUnit& s = *units[u];
    return s.alive() && !Stalled(u) && s.runs_cycle() && s.drove_ever() && t - s.last_drove() <= kRunningMs;
  }

  // ---- the schedule

  void Push(uint32_t at, Act act, int unit, uint8_t links = 0, uint8_t pass = 0, uint32_t until = 0, int slot = 0) {
    timeline.push_back(Action{at, act, unit, links, pass, until, slot});
  }

  void BuildTimeline() {
    Push(0, Act::kStart, 0);
    Push(schedule.wiring.b_starts_ms, Act::kStart, 1);
    for (const FaultEvent& e : schedule.events) {
      const uint32_t end = e.at_ms + e.for_ms;
      switch (e.kind) {
        case FaultKind::kStall:
          Push(e.at_ms, Act::kStallOn, e.unit, 0, 0, end);
          Push(end, Act::kStallOff, e.unit);
          break;
        case FaultKind::kKill:
          Push(e.at_ms, Act::kKill, e.unit);
          Push(end, Act::kStart, e.unit);
          break;
        case FaultKind::kCut:
          Push(e.at_ms, Act::kCutOn, 0, e.links);
          Push(end, Act::kCutOff, 0, e.links);
          break;
        case FaultKind::kFlap: {
          const uint32_t period = std::max<uint32_t>(e.period_ms, 10);
          for (uint32_t at = e.at_ms; at < end; at += 2 * period) {
            Push(at, Act::kCutOn, 0, e.links);
            Push(std::min(at + period, end), Act::kCutOff, 0, e.links);
          }
          break;
        }
        case FaultKind::kCutFollowed: {
          const int slot = static_cast<int>(followed_links.size());
          followed_links.push_back(0);
          Push(e.at_ms, Act::kFollowedOn, 0, e.links, 0, 0, slot);
          Push(end, Act::kFollowedOff, 0, 0, 0, 0, slot);
          break;
        }
        case FaultKind::kStarve:
          Push(e.at_ms, Act::kStarveOn, e.unit, 0, e.pass, end);
          Push(end, Act::kStarveOff, e.unit, 0, e.pass);
          break;
        case FaultKind::kSwitch: Push(e.at_ms, Act::kSwitch, e.unit); break;
        case FaultKind::kDownload: Push(e.at_ms, Act::kDownload, e.unit); break;
      }
    }
    std::stable_sort(timeline.begin(), timeline.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  }

  void CutLinks(uint8_t links, bool on) {
    for (int k = 0; k < 3; ++k) {
      if ((links & (1 << k)) == 0) continue;
      cut[k] += on ? 1 : -1;
      if (k == 0) {
        cable.SetCut(on);
      } else {
        network.SetCut(k, on);
      }
      if (cut[k] == 0) carried_since[k] = t;
    }
  }

  // The active unit fails while its partner follows it with a filled copy
  // over a LAN that carries, and nothing else is or was lately wrong: the
  // partner runs the application within `bound` with its data.
  void AwaitTakeOver(int u, uint32_t bound) {
    const int p = 1 - u;
    const SimUnit& partner = *units[p];
    // A pair still recovering from a fault before may not have refreshed
    // its copy yet.
    UpdateEpisode();
    // So may one whose code was just downloaded: the copy goes with the old code.
    if (Disturbed() || in_episode || t - episode_end < kRecoverMs || (downloaded && t - downloaded_at < kRecoverMs) ||
        !Runs(u) || !partner.alive() || Stalled(p)) {
      return;
    }
    const RedundancyClient& client = partner.unit()->client;
    const int lan = client.session_lan();
    if (!client.holds_copy() || !client.copy_filled() || lan == 0 || cut[lan] > 0) return;
    takeover_awaited = true;
    takeover_of_kill = bound == kKillTakeOverMs;
    takeover_restarted = false;
    takeover_by = p;
    takeover_from = t;
    takeover_due = t + bound;
    takeover_least = units[u]->running()->version();
    takeover_least.cycles = takeover_least.cycles > kExchangeLagCycles ? takeover_least.cycles - kExchangeLagCycles : 0;
  }

  // A fault of the partner of a unit that asked a switch in a quiet pair,
  // within the switch, the unit that asked alive all along (a new process
  // holds nothing it handed over).
  bool InQuietSwitch(int s) {
    UpdateEpisode();
    return switch_asked_quiet[s] && switch_asked_running[s] && t - switch_asked_at[s] <= kSwitchKillWindowMs &&
           !Disturbed() && units[s]->alive() && !Stalled(s) && alive_since[s] <= switch_asked_at[s];
  }

  // The partner of a unit that asked a switch in a quiet pair is killed
  // within the switch: whether or not it took over first, the unit that
  // asked runs its data again within kSwitchKillStandstillMs of the request.
  void AwaitResume(int killed) {
    const int s = 1 - killed;
    if (!InQuietSwitch(s)) return;
    resume_awaited = true;
    resume_by = s;
    resume_from = switch_asked_at[s];
    resume_due = switch_asked_at[s] + kSwitchKillStandstillMs;
  }

  // Held up instead, before its takeover or just after it, for however
  // long: some unit drives within kSwitchFreezeStandstillMs of the request
  // (the unit that asked, once the partner has run nothing or been held up
  // since its takeover a moment ago; or the partner, woken soon).
  void AwaitFreezeEnd(int held) {
    const int s = 1 - held;
    if (!units[held]->alive() || !InQuietSwitch(s)) return;
    freeze_awaited = true;
    freeze_from = switch_asked_at[s];
    freeze_since = t;
    freeze_due = switch_asked_at[s] + kSwitchFreezeStandstillMs;
  }

  // A unit decided to take over from its partner while the partner was held
  // up: what the partner held is lost with its pause, as a kill's data are;
  // a resume of older data kept aside goes behind what the held-up unit ran,
  // which the plant gives up (the check then judges against what the others
  // hold).
  void DataLostWithPause(int held, OwnerRequest how) {
    for (const SimApplication* a : units[held]->applications()) a->MarkLost(true);
    if (how == OwnerRequest::kResume) DataLost();
  }

  void Apply(const Action& a) {
    const bool begins = a.act != Act::kStallOff && a.act != Act::kCutOff && a.act != Act::kFollowedOff &&
                        a.act != Act::kStarveOff;
    // A killed unit started again before it was taken over holds nothing:
    // the takeover is still owed, a little later.
    const bool restart_of_killed =
        a.act == Act::kStart && takeover_awaited && takeover_of_kill && a.unit == 1 - takeover_by;
    if (restart_of_killed) {
      takeover_restarted = true;
      takeover_due = takeover_from + kKillRestartTakeOverMs;
    } else if (begins) {
      takeover_awaited = false;
      switch_awaited = false;
      resume_awaited = false;
      freeze_awaited = false;
    }
    if (a.act == Act::kKill) {
      AwaitResume(a.unit);
      AwaitTakeOver(a.unit, kKillTakeOverMs);
    }
    if (a.act == Act::kStallOn) {
      AwaitFreezeEnd(a.unit);
      AwaitTakeOver(a.unit, kTakeOverMs);
    }
    last_change = t;
    one_runner_awaited = true;
    SimUnit& u = U(a.unit);
    struct AfterApply {
      Impl* pair;
      ~AfterApply() { pair->UpdateEpisode(); }
    } after{this};
    switch (a.act) {
      case Act::kStart:
        if (!u.alive()) {
          stalled_until[a.unit] = 0;
          u.Boot();
          started[a.unit] = true;
          alive_since[a.unit] = t;
          // What the query told of the process before is no word on this one.
          truth_since[a.unit] = shown_since[a.unit] = t;
          Note(a.unit, "starts");
        }
        break;
      case Act::kStallOn:
        // A stall holds the process there is: none while it is dead, and
        // not the one that starts afterwards.
        if (!u.alive()) break;
        stalled_until[a.unit] = std::max(stalled_until[a.unit], a.until);
        u.HoldUntil(a.until);
        Note(a.unit, "held");
        break;
      case Act::kStallOff:
        // A unit back before its partner took over is not taken over.
        if (takeover_awaited && takeover_by != a.unit) takeover_awaited = false;
        if (!Stalled(a.unit) && u.alive()) {
          stall_ended_at[a.unit] = t;
          truth_since[a.unit] = shown_since[a.unit] = t;
          Note(a.unit, "runs again");
        }
        break;
      case Act::kKill:
        stalled_until[a.unit] = 0;
        u.Kill();
        DataLost();
        Note(a.unit, "killed");
        break;
      case Act::kCutOn:
      case Act::kCutOff:
        CutLinks(a.links, a.act == Act::kCutOn);
        Note(-1, a.act == Act::kCutOn ? "links cut" : "links carry again");
        break;
      case Act::kFollowedOn: {
        int lan = 1;
        for (int i = 0; i < 2; ++i) {
          const RoleView* v = View(i);
          if (v != nullptr && v->passive.load() && U(i).unit()->client.session_lan() != 0) {
            lan = U(i).unit()->client.session_lan();
          }
        }
        const uint8_t links = static_cast<uint8_t>((lan == 1 ? kLan1 : kLan2) | (a.links & kSerialLine));
        followed_links[a.slot] = links;
        CutLinks(links, true);
        Note(-1, std::string("the followed LAN ") + (lan == 1 ? "1" : "2") + ((links & kSerialLine) ? " and the serial line" : "") + " cut");
        break;
      }
      case Act::kFollowedOff:
        CutLinks(followed_links[a.slot], false);
        Note(-1, "the followed LAN carries again");
        break;
      case Act::kStarveOn:
        ++starved[a.unit][a.pass];
        u.StarveUntil(static_cast<UnitPass>(a.pass), a.until);
        Note(a.unit, std::string("its ") + UnitPassName(static_cast<UnitPass>(a.pass)) + " thread starves");
        break;
      case Act::kStarveOff:
        --starved[a.unit][a.pass];
        starve_ended_at[a.unit][a.pass] = t;
        break;
      case Act::kSwitch:
        // The bound on the plant's standstill holds for a switch asked of a
        // pair that has recovered from its faults.
        switch_quiet = !Disturbed() && !in_episode && t - episode_end >= kRecoverMs;
        switch_asked_at[a.unit] = t;
        switch_asked_quiet[a.unit] = switch_quiet && (!downloaded || t - downloaded_at >= kRecoverMs);
        switch_asked_running[a.unit] =
            Runs(a.unit) && !(units[1 - a.unit]->alive() && units[1 - a.unit]->machine()->active());
        if (u.alive() && !Stalled(a.unit)) {
          Note(a.unit, "switch asked");
          u.AskSwitch();
        }
        break;
      case Act::kDownload: {
        // A passive unit's gateway hands a download to the partner it follows.
        int target = a.unit;
        const RoleView* v = View(a.unit);
        if (v != nullptr && v->passive.load()) target = v->following.load() ? 1 - a.unit : -1;
        if (target >= 0 && !Stalled(target) && U(target).Download(epochs + 1)) {
          ++epochs;
          downloaded = true;
          downloaded_at = t;
          Note(target, "download: new code started");
        }
        break;
      }
    }
  }

  // ---- what the units tell

  void Traced(int unit, const std::string& text) override {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("Switch to passive refused", 0) == 0) ++figures.refusals;
    Note(unit, line);
  }

  void Drove(int u, DataVersion data) override {
    if (verbose) Note(u, "drives " + Text(data));
    if (const SimApplication* running = U(u).running(); running != nullptr && running->lost()) {
      // Unless the partner that took over no longer runs, or the checks do
      // not hold: then they are the plant's data again.
      UpdateEpisode();
      if (Strict() && Runs(1 - u)) {
        Fail(std::string(u == 0 ? "A" : "B") + " drove the outputs with " + Text(data) +
             ", given up while it was held up and taken over");
      }
      running->MarkLost(false);
    }
    if (freeze_awaited && t > freeze_since) {
      figures.longest_switch_freeze_ms = std::max(figures.longest_switch_freeze_ms, t - freeze_from);
      ++figures.switch_freezes_ended;
      freeze_awaited = false;
    }
    UpdateEpisode();
    // The newest data the outputs were driven with, since the checks hold.
    // The unit that drives on never goes back; one that takes over may lag
    // by the data that were on their way.
    if (!Strict()) {
      high_valid = false;
      last_driver = -1;
    } else {
      const bool same = u == last_driver;
      // A unit that never received the newer code (its partner stopped
      // right after a download, before telling it) runs the newest data of
      // the code it has: the download is lost with its unit's stop, not the
      // data of the code that ran before it.
      const bool older_code_only = !same && data.epoch < high.epoch && U(u).code_epoch() < high.epoch;
      if (high_valid && !older_code_only && (same ? data < last_driven : OlderThan(data, high))) {
        Fail(std::string(u == 0 ? "A" : "B") + " drove the outputs with " + Text(data) + " after " +
             Text(same ? last_driven : high) + ": the plant's data went back");
      }
      if (!high_valid || high < data || older_code_only) high = data;
      high_valid = true;
      last_driver = u;
      last_driven = data;
    }
    if (resume_awaited && u == resume_by) {
      figures.longest_switch_kill_ms = std::max(figures.longest_switch_kill_ms, t - resume_from);
      ++figures.switch_kills_resumed;
      resume_awaited = false;
    }
    // Both units drive the outputs in the same cycle period.
    const SimUnit& p = *units[1 - u];
    const bool both = p.alive() && !Stalled(1 - u) && p.drove_ever() && t - p.last_drove() <= 10 + schedule.wiring.grain_ms;
    if (both) {
      if (overlap_cycles[u]++ == 0) overlap_from[u] = t;
      if (Strict()) {
        figures.longest_overlap_ms = std::max(figures.longest_overlap_ms, t - overlap_from[u]);
        if (overlap_cycles[u] > 2) {
          char why[160];
          std::snprintf(why, sizeof why, "both units drove the outputs for more than two cycles in a row (faults %d, episode %s max %d clean %d, ended at %u)",
                        Faults(), in_episode ? "on" : "off", episode_max, episode_clean ? 1 : 0, episode_end);
          Fail(why);
        }
      }
    } else {
      overlap_cycles[u] = 0;
    }
    if (switch_awaited && u == switch_to) {
      const uint32_t standstill = t - switch_stopped_at;
      figures.longest_standstill_ms = std::max(figures.longest_standstill_ms, standstill);
      if (standstill > kSwitchStandstillMs) Fail("a planned switch stopped the plant for longer than the bound");
      switch_awaited = false;
    }
  }

  // Data a partner it can reach holds, which a cold start here would go behind.
  bool PartnerDataWithinReach(int u) const {
    const int p = 1 - u;
    const SimUnit& partner = *units[p];
    if (!partner.alive() || Stalled(p)) return false;
    const RedundancyUnit* pu = partner.unit();
    // A partner handing its application over takes no connection at all.
    if (!pu->role->machine().passive() || (pu->server != nullptr && pu->server->partners_held_off.load())) return false;
    if (!pu->role->holds_kept() && !(pu->client.holds_copy() && pu->client.copy_filled())) return false;
    for (int lan = 1; lan <= 2; ++lan) {
      // A partner that lately started or woke has yet to answer.
      if (cut[lan] == 0 && t - carried_since[lan] > kReachMs && t - alive_since[p] > kReachMs &&
          t - alive_since[u] > kReachMs && t - stalled_until[p] > kReachMs) {
        return true;
      }
    }
    return false;
  }

  void Began(int u, OwnerRequest how, DataVersion data, bool download) override {
    const char* name = u == 0 ? "A" : "B";
    Note(u, std::string("runs: ") + (download ? "download" : HowName(how)) + " with " + Text(data));
    if (download) return;
    if (how == OwnerRequest::kHandOver) return;  // ran on after a hand-over that was not taken
    starts.push_back(PairStart{t, u, how, data});
    switch (how) {
      case OwnerRequest::kTakeOver: ++figures.takeovers; break;
      case OwnerRequest::kResume: ++figures.resumes; break;
      case OwnerRequest::kColdStart: ++figures.cold_starts; break;
      default: break;
    }
    // Judged as decided: the owner may carry a start out well after (its
    // thread held up), when the partner has become active meanwhile.
    if (start_amid_words[u]) {
      Fail(std::string(name) + " began a " + HowName(how) + " while its active partner's words arrive");
    }
    if (how == OwnerRequest::kColdStart) {
      // Its own data: anything but what just began.
      for (const SimApplication* a : U(u).applications()) {
        if (a != U(u).running()) Fail(std::string(name) + " cold-started while it holds data");
      }
    }
    // With what it handed over, or with a copy of its partner's newer data.
    if (resume_awaited && u == resume_by && handed_over_at[u] >= resume_from &&
        ((how != OwnerRequest::kResume && how != OwnerRequest::kTakeOver) || data < handed_over_data[u])) {
      Fail(std::string(name) + " ran again after its partner died in a switch, but not with the data it handed over");
    }
    if (takeover_awaited && u == takeover_by) {
      if (how != OwnerRequest::kTakeOver || OlderThan(data, takeover_least)) {
        Fail(std::string(name) + " did not take over with the partner's data");
      }
      if (takeover_restarted) {
        figures.longest_restart_takeover_ms = std::max(figures.longest_restart_takeover_ms, t - takeover_from);
        ++figures.restarts_taken_over;
      } else if (takeover_of_kill) {
        figures.longest_takeover_ms = std::max(figures.longest_takeover_ms, t - takeover_from);
        ++figures.kills_taken_over;
      } else {
        figures.longest_frozen_takeover_ms = std::max(figures.longest_frozen_takeover_ms, t - takeover_from);
      }
      takeover_awaited = false;
    }
  }

  void Decided(int u, const RoleDecision& d) override {
    // Decided while the partner is held up, or woken so lately that no word
    // of it can have come (the decision stands on looks from its pause):
    // what it holds is lost with its pause from now on, whether it wakes
    // before the start has run or not.
    const int p = 1 - u;
    if (d.action == RoleAction::kTakeOver || d.action == RoleAction::kResumeKept || d.action == RoleAction::kColdStart) {
      // Words that still arrive now, and have for a whole silence time.
      start_amid_words[u] = WordsArrive(u) && words[u] && t - words_since[u] > kPartnerSilenceMs + 100;
    }
    const bool held = Stalled(p) || (stall_ended_at[p] != 0 && t - stall_ended_at[p] <= kAlivePeriodMs);
    if ((d.action == RoleAction::kResumeKept || d.action == RoleAction::kTakeOver) && units[p]->alive() && held) {
      DataLostWithPause(p, d.action == RoleAction::kResumeKept ? OwnerRequest::kResume : OwnerRequest::kTakeOver);
    }
    // Judged as decided: a start may run only after a stall of its own.
    if (d.action == RoleAction::kColdStart && PartnerDataWithinReach(u)) {
      Fail(std::string(u == 0 ? "A" : "B") + " decided to cold-start while the partner within reach holds data");
    }
    // One window without a frame is no silence: over a cable that carried
    // all along, the last frame of a partner that has lived and been
    // active all along came a whole silence before a start (of a unit that
    // did not send meanwhile, frames heard while sending being no word, and
    // whose serial thread read all along).
    const bool start = d.action == RoleAction::kTakeOver || d.action == RoleAction::kResumeKept ||
                       d.action == RoleAction::kColdStart;
    const uint32_t window = kPartnerSilenceMs + kAlivePeriodMs;
    if (start && schedule.wiring.serial_cable && cable.carries() && t - cable.carries_since() > window &&
        units[1 - u]->alive() && t - alive_since[1 - u] > window && t - sending_since[1 - u] > window &&
        t - active_at[u] > window && starved[u][static_cast<int>(UnitPass::kSerial)] == 0 &&
        t - starve_ended_at[u][static_cast<int>(UnitPass::kSerial)] > window &&
        cable.quiet_for(u, kAlivePeriodMs) + kAlivePeriodMs < kPartnerSilenceMs) {
      Fail(std::string(u == 0 ? "A" : "B") + " decided to " + ActionName(d.action) + " " +
           std::to_string(cable.quiet_for(u, kAlivePeriodMs)) + " ms after its partner's last serial frame");
    }
    if (!verbose) return;
    Note(u, std::string("decides ") + ActionName(d.action) + (d.link == 1 ? " 1" : d.link == 2 ? " 2" : ""));
  }

  void StartFailed(int u, OwnerRequest how) override {
    Note(u, std::string("its ") + HowName(how) + " does not start");
    // What did not start went with the failure.
    DataLost();
    failed_until = t + kRecoverMs;
    last_change = t;
    one_runner_awaited = true;
    UpdateEpisode();
    // A copy that cannot run is no takeover owed, nor is a switch's bound.
    if (takeover_awaited && takeover_by == u) takeover_awaited = false;
    if (switch_awaited && switch_to == u) switch_awaited = false;
    if (resume_awaited && resume_by == u) resume_awaited = false;
    freeze_awaited = false;
  }

  void KeptAside(int u, OwnerRequest why, DataVersion data) override {
    Note(u, std::string("keeps its application aside: ") + HowName(why) + " with " + Text(data));
    if (why == OwnerRequest::kHandOver) {
      handed_over.push_back(data);
      handed_over_at[u] = t;
      handed_over_data[u] = data;
      ++figures.switches;
      if (!Disturbed() && switch_quiet) {
        switch_awaited = true;
        switch_to = 1 - u;
        switch_stopped_at = U(u).last_drove();
      }
      return;
    }
    ++figures.yields;
    UpdateEpisode();
    const int p = 1 - u;
    // Data given up while their unit was held up are no claim on the plant.
    for (const SimApplication* a : U(u).applications()) {
      if (a->lost() && a->version() == data) return;
    }
    // Of the same code: data of two codes are no older or newer than each
    // other (a download starts from initial values).
    if (Strict() && Runs(p) && U(p).running()->version().epoch == data.epoch && OlderThan(U(p).running()->version(), data)) {
      Fail(std::string(u == 0 ? "A" : "B") + " yielded with " + Text(data) + " to a partner running the older " +
           Text(U(p).running()->version()));
    }
  }

  void ThreadFault(int u, const std::string& what) override {
    Fail(std::string(u == 0 ? "A: " : "B: ") + what);
  }

  // ---- the checks over time


  // The partner is active and its words reach the unit on some link.
  bool WordsArrive(int u) const {
    const int p = 1 - u;
    const SimUnit& partner = *units[p];
    if (!units[u]->alive() || !partner.alive() || Stalled(p) || Stalled(u)) return false;
    if (partner.machine()->role() != UnitRole::kActive) return false;
    if (cut[0] == 0 && schedule.wiring.serial_cable && starved[p][static_cast<int>(UnitPass::kSerial)] == 0 &&
        starved[u][static_cast<int>(UnitPass::kSerial)] == 0) {
      return true;
    }
    if (starved[p][static_cast<int>(UnitPass::kServer)] > 0 || starved[u][static_cast<int>(UnitPass::kFollower)] > 0) {
      return false;
    }
    return network.Linked(u, p, 1) || network.Linked(u, p, 2);
  }

  void CheckBeliefs(int u) {
    const SimUnit& s = *units[u];
    if (!s.alive() || Stalled(u)) {
      belief_wrong[u] = false;
      return;
    }
    const RedundancyUnit* ru = s.unit();
    const RoleMachine& m = ru->role->machine();
    const char* wrong = nullptr;
    // A machine whose thread gets no turn learns nothing; it is judged once
    // its thread runs again.
    if (s.request_under_way() || ru->role->request_under_way() || ru->role->starting() ||
        starved[u][static_cast<int>(UnitPass::kRole)] > 0) {
      wrong = nullptr;
    } else if (m.holds_copy() != ru->client.holds_copy()) {
      wrong = "the machine's word on the copy is not what the unit holds";
    } else if (m.holds_kept() != ru->role->holds_kept()) {
      wrong = "the machine's word on the kept application is not what the unit holds";
    } else if (m.runs_application() != (s.running() != nullptr)) {
      wrong = "the machine's word on the running application is not what runs";
    } else if (s.running() != nullptr && !m.active()) {
      wrong = "an application runs on a unit that is not active";
    }
    if (wrong == nullptr) {
      belief_wrong[u] = false;
      return;
    }
    if (!belief_wrong[u]) {
      belief_wrong[u] = true;
      belief_wrong_since[u] = t;
    } else if (t - belief_wrong_since[u] > kBeliefSlackMs) {
      Fail(std::string(u == 0 ? "A: " : "B: ") + wrong);
    }
  }

  void CheckQuery(int u) {
    const SimUnit& s = *units[u];
    if (!s.alive() || Stalled(u)) return;
    // What the query tells, the role thread publishes: judged once it runs.
    if (starved[u][static_cast<int>(UnitPass::kRole)] > 0) {
      truth_since[u] = shown_since[u] = t;
      return;
    }
    const RedundancyUnit* ru = s.unit();
    const int p = 1 - u;
    // Following, truly: the session's link carries to a partner that runs,
    // and the follower and the partner's server run to carry its words.
    const int lan = ru->client.session_lan();
    const bool truth = ru->role->machine().role() == UnitRole::kPassive && lan != 0 && units[p]->alive() &&
                       !Stalled(p) && network.Linked(u, p, lan) &&
                       starved[u][static_cast<int>(UnitPass::kFollower)] == 0 &&
                       starved[p][static_cast<int>(UnitPass::kServer)] == 0;
    if (truth != truth_following[u]) {
      truth_following[u] = truth;
      truth_since[u] = t;
    }
    const bool shown = UnitFollows(*ru, schedule.wiring.clock_start + t);
    if (shown != shown_following[u]) {
      shown_following[u] = shown;
      shown_since[u] = t;
    }
    if (t - truth_since[u] <= kQuerySteadyMs || t - shown_since[u] <= kQuerySteadyMs || shown == truth) return;
    Fail(std::string(u == 0 ? "A" : "B") + ": the query answers " + s.query() + " though the unit " +
         (truth ? "follows" : "does not follow"));
  }

  void MoveAddresses() {
    int active = -1, count = 0;
    for (int u = 0; u < 2; ++u) {
      const RoleView* v = View(u);
      if (v != nullptr && v->active.load() && Runs(u)) {
        active = u;
        ++count;
      }
    }
    if (count != 1) active = -1;
    if (active != only_active) {
      only_active = active;
      only_active_since = t;
    }
    if (!schedule.wiring.addresses_move || active < 0 || active == address_holder || t - only_active_since < kAddressMoveMs) {
      return;
    }
    address_holder = active;
    for (int lan = 1; lan <= 2; ++lan) {
      network.SetHolder(LanAddress(lan, false), active);
      network.SetHolder(LanAddress(lan, true), 1 - active);
    }
    Note(active, "the configured addresses move here");
  }

  void Check() {
    UpdateEpisode();
    // A fault that comes while the switch is under way lifts its bound.
    if (Disturbed()) switch_quiet = switch_awaited = false;
    for (int u = 0; u < 2; ++u) {
      const bool w = WordsArrive(u);
      if (w && !words[u]) words_since[u] = t;
      words[u] = w;
      CheckBeliefs(u);
      CheckQuery(u);
    }
    if (takeover_awaited && t > takeover_due) Fail("the partner did not take over within the takeover time");
    if (resume_awaited && t > resume_due) {
      Fail("the unit that asked a switch did not run again within the bound after its partner died in it");
    }
    if (freeze_awaited && t > freeze_due) {
      Fail("a partner held up in a switch stopped the plant for longer than the bound");
    }
    if (switch_awaited && t - switch_stopped_at > kSwitchStandstillMs) {
      Fail("a planned switch stopped the plant for longer than the bound");
    }
    const bool quiet = !Disturbed();
    if (quiet && !was_quiet) quiet_since = t;
    was_quiet = quiet;
    int active = 0, alive = 0, runners = 0;
    for (int u = 0; u < 2; ++u) {
      if (!units[u]->alive()) continue;
      ++alive;
      if (units[u]->machine()->active()) ++active;
      if (Runs(u)) ++runners;
    }
    if (quiet && active > 1) {
      const uint32_t settle = t - quiet_since;
      figures.longest_settle_ms = std::max(figures.longest_settle_ms, settle);
      if (settle > kSettleMs) Fail("two active units after the settle time");
    }
    if (quiet && alive > 0) {
      if (runners == 1 && one_runner_awaited) {
        figures.longest_one_runner_ms = std::max(figures.longest_one_runner_ms, t - last_change);
        one_runner_awaited = false;
      }
      if (runners != 1 && t - last_change > kLivenessMs) {
        Fail(runners == 0 ? "no unit runs the application" : "both units run the application");
      }
      if (runners == 1 && alive == 2 && t - last_change > kLivenessMs) CheckFollows();
    }
  }

  // Once the pair has settled, the unit that does not run follows the one
  // that does with a filled copy, on a LAN where the active unit holds the
  // configured address (from the other one a follower cannot reach it): a
  // unit that resumed and holds its partner off, or a follower that never
  // takes the data again, fails here.
  void CheckFollows() {
    const int runner = Runs(0) ? 0 : 1;
    const int p = 1 - runner;
    if (Stalled(p)) return;
    bool reachable = false;
    for (int lan = 1; lan <= 2; ++lan) reachable = reachable || network.HolderOf(LanAddress(lan, false)) == runner;
    if (!reachable) return;
    const RedundancyClient& client = U(p).unit()->client;
    if (client.session_lan() == 0 || !client.holds_copy() || !client.copy_filled()) {
      Fail(std::string(p == 0 ? "A" : "B") + " does not follow the active unit with a filled copy after the settle");
    }
  }

  bool Step() {
    while (next_action < timeline.size() && timeline[next_action].at <= t) Apply(timeline[next_action++]);
    network.Deliver();
    cable.Deliver();
    // The passes due now, in an order drawn for this millisecond; a pass
    // that asks to go on at once runs again within it, a few times at most
    // (the pair counts a thread that spins).
    const uint32_t first = static_cast<uint32_t>(rng() % (2 * kUnitPasses));
    for (int round = 0; round < kRoundsPerMs; ++round) {
      bool ran = false;
      for (uint32_t k = 0; k < 2 * kUnitPasses; ++k) {
        const uint32_t i = (first + k) % (2 * kUnitPasses);
        SimUnit& u = *units[i / kUnitPasses];
        const auto pass = static_cast<UnitPass>(i % kUnitPasses);
        if (u.alive() && u.due(pass) <= t) {
          u.RunPass(pass);
          ran = true;
        }
      }
      if (!ran) break;
    }
    MoveAddresses();
    for (int i = 0; i < 2; ++i) {
      if (!units[i]->alive() || units[i]->machine()->role() != UnitRole::kActive) {
        sending_since[i] = t;
      } else {
        active_at[i] = t;
      }
    }
    if (t % kCheckMs == 0) Check();
    ++t;
    return failure.empty();
  }
};

SimulatedPair::SimulatedPair(const FaultSchedule& schedule, const PairOptions& options)
    : impl_(std::make_unique<Impl>(schedule, options)) {}

SimulatedPair::~SimulatedPair() = default;

bool SimulatedPair::Step() { return impl_->Step(); }

bool SimulatedPair::RunUntil(uint32_t ms) {
  while (impl_->t < ms) {
    if (!impl_->Step()) return false;
  }
  return impl_->failure.empty();
}

bool SimulatedPair::Run() { return RunUntil(impl_->schedule.end_ms); }

uint32_t SimulatedPair::elapsed_ms() const { return impl_->t; }

const std::string& SimulatedPair::failure() const { return impl_->failure; }

const PairFigures& SimulatedPair::figures() const { return impl_->figures; }

const RoleMachine* SimulatedPair::machine(int unit) const { return impl_->units[unit]->machine(); }

bool SimulatedPair::runs_application(int unit) const { return impl_->Runs(unit); }

DataVersion SimulatedPair::data_version(int unit) const {
  const SimApplication* a = impl_->units[unit]->running();
  return a != nullptr ? a->version() : DataVersion{};
}

std::string SimulatedPair::query(int unit) const { return impl_->units[unit]->query(); }

const std::vector<std::string>& SimulatedPair::log() const { return impl_->log; }

const std::vector<PairStart>& SimulatedPair::starts() const { return impl_->starts; }

const std::vector<DataVersion>& SimulatedPair::handed_over() const { return impl_->handed_over; }

size_t SimulatedPair::count_in_log(const std::string& text) const {
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                           [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool RunSchedule(const FaultSchedule& schedule, PairFigures* figures, std::string* failure,
                 const PairOptions& options) {
  SimulatedPair pair(schedule, options);
  const bool ok = pair.Run();
  if (figures != nullptr) *figures = pair.figures();
  if (failure != nullptr) *failure = pair.failure();
  return ok;
}

}  // namespace velmora::sim
