// The life-cycle owner's rules driven through seeded schedules on a
// simulated clock: callers that post at any moment (the runtime main thread
// that looks without waiting, the window that waits, the role thread's
// takeovers, the end's stop once the runtime is to end), an owner whose
// requests take a moment, seconds, or hang until a random release, stops that
// give up on their cycle, connections that go. After every step the checks
// hold; a failure prints its seed and what happened, and the seed replays it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "supervisor/lifecycle_requests.h"

namespace velmora {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kAnswerNs = 10000 * kMs;

const char* KindName(LifeCycleKind kind) {
  switch (kind) {
    case LifeCycleKind::kStart: return "start";
    case LifeCycleKind::kStop: return "stop";
    case LifeCycleKind::kTakeOver: return "takeover";
    case LifeCycleKind::kEnd: return "end";
    default: return "release";
  }
}

// One caller's request as the simulation follows it.
struct Call {
  LifeCycleTicket ticket = 0;
  LifeCycleKind kind = LifeCycleKind::kStart;
  int64_t came = 0;
  int64_t due = 0;  // 0: none
  bool looks = true;  // false once its connection went
  bool answered = false;
};

// What the owner does with a request: how long it takes (or that it hangs
// until `release`), and its status.
struct Run {
  LifeCycleTicket ticket = 0;
  LifeCycleKind kind = LifeCycleKind::kStart;
  int64_t ends_at = 0;
  uint16_t status = 0;
  bool cycle_gives_up = false;  // a stop that leaves the cycle out
};

class Simulation {
 public:
  // `logged`: what happens is written down, for the report of a seed that
  // failed (run again with it: the same seed replays exactly).
  Simulation(uint32_t seed, bool logged) : random_(seed), logged_(logged) { Note() << "seed " << seed << "\n"; }

  void Step() {
    const int64_t jump = Pick(0, 9) < 7 ? Pick(1, 400) * kMs : Pick(400, 12000) * kMs;
    now_ += jump;
    MaybeReleaseTheCycle();
    OwnerStep();
    CallersPost();
    CallersLook();
    Check();
  }

  bool failed() const { return !failure_.empty(); }
  std::string Report() const { return failure_ + "\n" + log_.str(); }

  // Everything asked has had its answer once the owner has nothing left.
  void Drain() {
    for (int i = 0; i < 2000 && !failed(); ++i) {
      hang_until_ = 0;
      now_ += 500 * kMs;
      cycle_out_ = false;
      OwnerStep();
      CallersLook();
      Check();
      if (running_.ticket == 0 && requests_.Unanswered() == 0) break;
    }
    if (failed()) return;
    for (const Call& c : calls_) {
      if (c.looks && !c.answered) Fail("a caller never had its answer (ticket " + std::to_string(c.ticket) + ")");
    }
    if (running_.ticket != 0) Fail("the owner never came back");
    if (requests_.Unanswered() != 0) Fail("requests left over: " + std::to_string(requests_.Unanswered()));
    if (!kept_.empty()) Fail("the owner keeps the work of " + std::to_string(kept_.size()) + " forgotten requests");
  }

 private:
  std::ostream& Note() {
    if (logged_) return log_;
    discard_.clear(std::ios::badbit);  // formats nothing
    return discard_;
  }

  int64_t Pick(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random_); }

  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = "at " + std::to_string(now_ / kMs) + " ms: " + why;
  }

  void MaybeReleaseTheCycle() {
    if (cycle_out_ && Pick(0, 5) == 0) {
      cycle_out_ = false;
      Note() << now_ / kMs << " the cycle came back\n";
    }
  }

  void OwnerStep() {
    for (;;) {
      if (running_.ticket != 0) {
        const bool hung = hang_until_ != 0 && now_ < hang_until_;
        if (hung || now_ < running_.ends_at) return;
        if (running_.cycle_gives_up) cycle_out_ = true;
        Note() << now_ / kMs << " owner ends " << running_.ticket << " -> " << running_.status << "\n";
        ended_[running_.ticket] = running_.status;
        requests_.End(running_.ticket, running_.status);
        kept_.erase(running_.ticket);  // the owner lets go of a work that ran
        running_ = Run{};
        hang_until_ = 0;
      }
      const LifeCycleTurn turn = requests_.Begin(now_, ending_);
      if (turn.ticket == 0) return;
      if (begun_.count(turn.ticket) != 0) Fail("a request began twice");
      if (dropped_.count(turn.ticket) != 0) Fail("a request that had been dropped began");
      if (const auto due = due_.find(turn.ticket); due != due_.end() && due->second != 0 && now_ >= due->second) {
        Fail("a request began after its bound had passed");
      }
      begun_.insert({turn.ticket, turn.kind});
      const bool start = turn.kind == LifeCycleKind::kStart || turn.kind == LifeCycleKind::kTakeOver;
      if (ending_ && start && turn.refusal != LifeCycleRefusal::kEnding) Fail("a start began once the runtime was ending");
      running_ = Run{turn.ticket, turn.kind, now_, 1, false};
      Note() << now_ / kMs << " owner begins " << turn.ticket << " " << KindName(turn.kind)
           << (turn.refusal != LifeCycleRefusal::kNone ? " refused" : "") << "\n";
      if (turn.refusal == LifeCycleRefusal::kNone) {
        const int64_t shape = Pick(0, 19);
        if (shape < 12) {
          running_.ends_at = now_ + Pick(0, 50) * kMs;
        } else if (shape < 17) {
          running_.ends_at = now_ + Pick(50, 15000) * kMs;
        } else {
          hang_until_ = now_ + Pick(1000, 60000) * kMs;  // a step that does not come back for long
        }
        running_.status = static_cast<uint16_t>(Pick(0, 1));
        running_.cycle_gives_up = turn.kind == LifeCycleKind::kStop && Pick(0, 3) == 0;
      }
    }
  }

  void Post(LifeCycleKind kind, int64_t bound, bool looks) {
    const bool stop_pending = requests_.StopPending();
    const LifeCycleAdmission admitted = requests_.Post(kind, now_, bound, ending_, cycle_out_);
    Note() << now_ / kMs << " post " << KindName(kind) << " -> " << admitted.ticket << "\n";
    if (admitted.ticket == 0) {
      // A refusal has a reason that holds now.
      switch (admitted.refusal) {
        case LifeCycleRefusal::kStopping:
          if (!stop_pending) Fail("refused as stopping with no stop pending");
          break;
        case LifeCycleRefusal::kEnding:
          if (!ending_ || kind != LifeCycleKind::kStart) Fail("refused as ending wrongly");
          break;
        case LifeCycleRefusal::kCycleOut:
          if (!cycle_out_ || kind != LifeCycleKind::kStop) Fail("refused for the cycle wrongly");
          break;
        case LifeCycleRefusal::kBusy:
          if (requests_.Unanswered() < LifeCycleRequests::kMaxRequests) Fail("refused as busy with room left");
          break;
        default:
          Fail("refused without a reason");
      }
      if (kind == LifeCycleKind::kEnd || kind == LifeCycleKind::kTakeOver || kind == LifeCycleKind::kRelease) {
        if (admitted.refusal != LifeCycleRefusal::kBusy) Fail("a request that waits its turn was refused");
      }
      if (kind == LifeCycleKind::kStop && !stop_pending && !cycle_out_ && admitted.refusal != LifeCycleRefusal::kBusy) {
        Fail("a stop with none pending was refused");
      }
      return;
    }
    // Nothing that must be refused at once waits in vain for its bound.
    if (kind == LifeCycleKind::kStart && (stop_pending || ending_)) Fail("a start was taken beside a stop or the end");
    if (kind == LifeCycleKind::kStop && (stop_pending || cycle_out_)) Fail("a second stop was taken");
    calls_.push_back(Call{admitted.ticket, kind, now_, bound != 0 ? now_ + bound : 0, looks, false});
    due_[admitted.ticket] = bound != 0 ? now_ + bound : 0;
    kept_.insert(admitted.ticket);  // the owner keeps its work
    if (!looks) requests_.Release(admitted.ticket);  // its caller posts and goes on
  }

  void CallersPost() {
    const int64_t what = Pick(0, 29);
    if (what < 6) {
      Post(LifeCycleKind::kStart, kAnswerNs, true);  // a workbench start or download
    } else if (what < 10) {
      Post(LifeCycleKind::kStop, kAnswerNs, true);  // a workbench or window stop
    } else if (what == 10) {
      Post(LifeCycleKind::kTakeOver, 0, true);
    } else if (what == 11) {
      Post(LifeCycleKind::kRelease, 0, false);  // posted, not waited for
    } else if (what == 12 && !ending_ && Pick(0, 3) == 0) {
      ending_ = true;
      Note() << now_ / kMs << " the runtime is to end\n";
      Post(LifeCycleKind::kEnd, 0, true);
    } else if (what == 13 && !calls_.empty()) {
      Call& c = calls_[static_cast<size_t>(Pick(0, static_cast<int64_t>(calls_.size()) - 1))];
      if (c.looks && !c.answered) {
        c.looks = false;  // its connection went
        requests_.Release(c.ticket);
        Note() << now_ / kMs << " caller of " << c.ticket << " went\n";
      }
    }
  }

  void CallersLook() {
    // Those answered or gone look no more.
    std::erase_if(calls_, [](const Call& c) { return !c.looks || c.answered; });
    for (Call& c : calls_) {
      const LifeCycleAnswer answer = requests_.Look(c.ticket, now_);
      if (!answer.final()) {
        if (c.due != 0 && now_ >= c.due) Fail("no answer past its bound for ticket " + std::to_string(c.ticket));
        continue;
      }
      c.answered = true;
      Note() << now_ / kMs << " answer " << c.ticket << " outcome " << static_cast<int>(answer.outcome) << " status "
           << answer.status << "\n";
      switch (answer.outcome) {
        case LifeCycleOutcome::kEnded: {
          const auto ended = ended_.find(c.ticket);
          if (ended == ended_.end()) {
            Fail("answered as ended before it ended");
          } else if (ended->second != answer.status && answer.refusal == LifeCycleRefusal::kNone) {
            Fail("answered with another status");
          }
          break;
        }
        case LifeCycleOutcome::kNotBegun:
          if (c.due == 0 || now_ < c.due) Fail("dropped before its bound");
          if (begun_.count(c.ticket) != 0) Fail("answered as not begun after it began");
          dropped_.insert(c.ticket);
          break;
        case LifeCycleOutcome::kGivenUp:
          if (c.due == 0 || now_ < c.due) Fail("given up before its bound");
          if (running_.ticket != c.ticket) Fail("given up while not running");
          break;
        default:
          Fail("an outcome a look cannot give");
      }
      if (answer.status != 0 && answer.status != 1) Fail("a status that nothing gave");
    }
  }

  void Check() {
    // The owner lets go of the work of every request forgotten, so that it
    // keeps no more than the requests still known.
    for (LifeCycleTicket ticket = 0; requests_.TakeForgotten(&ticket);) kept_.erase(ticket);
    if (kept_.size() > requests_.Unanswered()) Fail("the owner keeps the work of a forgotten request");
    LifeCycleKind kind{};
    const bool runs = requests_.Running(&kind);
    if (runs != (running_.ticket != 0)) Fail("the requests and the owner disagree on what runs");
    if (requests_.Unanswered() > LifeCycleRequests::kMaxRequests) Fail("more requests kept than allowed");
  }

  std::mt19937 random_;
  bool logged_;
  std::ostringstream log_;
  std::ostringstream discard_;
  std::string failure_;
  LifeCycleRequests requests_;
  int64_t now_ = 1000 * kMs;
  bool ending_ = false;
  bool cycle_out_ = false;
  int64_t hang_until_ = 0;
  Run running_;
  std::vector<Call> calls_;
  std::map<LifeCycleTicket, uint16_t> ended_;
  std::map<LifeCycleTicket, LifeCycleKind> begun_;
  std::set<LifeCycleTicket> dropped_;
  std::map<LifeCycleTicket, int64_t> due_;  // 0: none
  std::set<LifeCycleTicket> kept_;  // the tickets whose work the owner keeps
};

TEST(LifeCycleSimulation, EverySeededScheduleKeepsTheRules) {
  constexpr uint32_t kSchedules = 3000;
  constexpr int kSteps = 300;
  const auto run = [&](uint32_t seed, bool logged) {
    Simulation simulation(seed, logged);
    for (int step = 0; step < kSteps && !simulation.failed(); ++step) simulation.Step();
    if (!simulation.failed()) simulation.Drain();
    return simulation;
  };
  for (uint32_t seed = 1; seed <= kSchedules; ++seed) {
    if (run(seed, false).failed()) FAIL() << run(seed, true).Report();
  }
}

// The cases the rules exist for, one by one.
TEST(LifeCycleRequests, AStopRightAfterAFinishedOneIsTaken) {
  LifeCycleRequests requests;
  const LifeCycleAdmission first = requests.Post(LifeCycleKind::kStop, 0, kAnswerNs, false, false);
  ASSERT_NE(first.ticket, 0u);
  const LifeCycleTurn turn = requests.Begin(0, false);
  ASSERT_EQ(turn.ticket, first.ticket);
  EXPECT_EQ(requests.Post(LifeCycleKind::kStop, kMs, kAnswerNs, false, false).refusal, LifeCycleRefusal::kStopping);
  EXPECT_EQ(requests.Post(LifeCycleKind::kStart, kMs, kAnswerNs, false, false).refusal, LifeCycleRefusal::kStopping)
      << "a download or start during a pending stop is refused at once";
  requests.End(turn.ticket, 0);
  const LifeCycleAdmission second = requests.Post(LifeCycleKind::kStop, 2 * kMs, kAnswerNs, false, false);
  EXPECT_NE(second.ticket, 0u) << "the stop has ended: the next one is taken, its answer not read yet";
  EXPECT_EQ(requests.Look(first.ticket, 3 * kMs).status, 0);
}

TEST(LifeCycleRequests, TheBoundCountsFromTheRequestWhateverHoldsIt) {
  LifeCycleRequests requests;
  const LifeCycleTicket start = requests.Post(LifeCycleKind::kStart, 0, kAnswerNs, false, false).ticket;
  ASSERT_EQ(requests.Begin(0, false).ticket, start);
  // A stop queued behind a start held 9 s, then itself held.
  const LifeCycleTicket stop = requests.Post(LifeCycleKind::kStop, kMs, kAnswerNs, false, false).ticket;
  ASSERT_NE(stop, 0u);
  EXPECT_FALSE(requests.Look(stop, 9000 * kMs).final());
  requests.End(start, 0);
  EXPECT_EQ(requests.Look(start, 9000 * kMs).status, 0);
  ASSERT_EQ(requests.Begin(9000 * kMs, false).ticket, stop);
  EXPECT_FALSE(requests.Look(stop, 10000 * kMs).final()) << "not before 10 s after it came";
  const LifeCycleAnswer answer = requests.Look(stop, 10001 * kMs);
  EXPECT_EQ(answer.outcome, LifeCycleOutcome::kGivenUp);
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(requests.Post(LifeCycleKind::kStop, 10002 * kMs, kAnswerNs, false, false).refusal,
            LifeCycleRefusal::kStopping)
      << "the given-up stop still runs";
  requests.End(stop, 0);
  EXPECT_EQ(requests.Unanswered(), 0u) << "nobody waits for the given-up stop's status";
}

TEST(LifeCycleRequests, TheEndWaitsItsTurnAndNoStartBeginsAfterIt) {
  LifeCycleRequests requests;
  const LifeCycleTicket stop = requests.Post(LifeCycleKind::kStop, 0, kAnswerNs, false, false).ticket;
  ASSERT_EQ(requests.Begin(0, false).ticket, stop);
  const LifeCycleTicket takeover = requests.Post(LifeCycleKind::kTakeOver, kMs, 0, false, false).ticket;
  const LifeCycleTicket end = requests.Post(LifeCycleKind::kEnd, kMs, 0, true, false).ticket;
  ASSERT_NE(end, 0u) << "the end's stop is taken whatever is pending";
  EXPECT_EQ(requests.Post(LifeCycleKind::kStart, kMs, kAnswerNs, true, false).refusal, LifeCycleRefusal::kEnding);
  EXPECT_EQ(requests.Begin(2 * kMs, true).ticket, 0u) << "one at a time";
  requests.End(stop, 0);
  const LifeCycleTurn next = requests.Begin(3 * kMs, true);
  EXPECT_EQ(next.ticket, takeover);
  EXPECT_EQ(next.refusal, LifeCycleRefusal::kEnding) << "a takeover that meets the end does not begin";
  requests.End(takeover, 1);
  const LifeCycleTurn last = requests.Begin(4 * kMs, true);
  EXPECT_EQ(last.ticket, end);
  EXPECT_EQ(last.refusal, LifeCycleRefusal::kNone);
}

}  // namespace
}  // namespace velmora
