#include "redundancy/simulation/simulated_pair.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "foundation/elapsed_time.h"
#include "redundancy/follower_reaction.h"
#include "redundancy/query_answer.h"

namespace velmora::sim {
namespace {

// The serial alive link's passes: a sender writes and pauses half an alive
// period, a receiver reads for one; both sleep 10 ms between passes.
constexpr uint32_t kSendPassMs = kAlivePeriodMs / 2 + 10;
constexpr uint32_t kReceivePassMs = kAlivePeriodMs + 10;
// A connect towards a LAN that carries nothing gives up after this long.
constexpr uint32_t kConnectGiveUpMs = kLinkConnectWaitMs;
// A failure's report ends with this many of the pair's last lines.
constexpr size_t kReportLines = 80;
// A query's answer is compared with the truth once the truth (and what the
// unit shows) has held this long: a follower learns a LAN is silent within
// the follower time-out, and may try the other LAN for as long.
constexpr uint32_t kQuerySteadyMs = 3 * kFollowerTimeoutMs;
// Data a passive unit holds are within its partner's reach when a LAN has
// carried between the two for this long: the partner has heard of them.
constexpr uint32_t kReachMs = kDataLeadWaitMs + 2 * kFollowerTimeoutMs;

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

struct Application {
  uint32_t epoch = 0;    // the code it runs; a download makes a new one
  uint64_t version = 0;  // its data: one more every cycle
  bool filled = false;   // a copy: the partner's data have arrived in it
};

struct Message {
  uint8_t bytes[4] = {'{', 'S', '0', '}'};
  uint32_t epoch = 0;  // a data exchange: the partner's application as it stood
  uint64_t version = 0;
};

Message Status(uint8_t role, uint8_t state) {
  Message m;
  m.bytes[1] = role;
  m.bytes[2] = state;
  return m;
}

// What one direction of a connection holds: a few messages, since each side
// speaks only in answer to the other.
class MessageQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push_back(const Message& m) {
    if (size_ == kRoom) return;  // never: a reader lets messages pile up no further
    ring_[(head_ + size_++) % kRoom] = m;
  }
  Message pop_front() {
    const Message m = ring_[head_];
    head_ = (head_ + 1) % kRoom;
    --size_;
    return m;
  }

 private:
  static constexpr uint32_t kRoom = 8;
  Message ring_[kRoom];
  uint32_t head_ = 0, size_ = 0;
};

// One TCP connection of a follower (the client) to its partner's server.
struct Connection {
  int lan = 0;  // 1 or 2
  bool closed = false;  // either end closed it; the other sees it once its LAN carries
  MessageQueue to_server, to_client;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Unit {
  int index = 0;
  char name = 'A';
  uint32_t mode = 1;
  bool alive = false;
  bool stalled = false;
  std::unique_ptr<RoleMachine> machine;
  std::unique_ptr<Application> running, copy, kept;
  bool outputs_held = false;
  uint32_t code_epoch = 1;  // of the stored "j8.cod"; it outlives the process
  // A life-cycle operation under way, done at op_done.
  RoleAction op = RoleAction::kNone;
  uint32_t op_done = 0;

  // The serial alive link.
  uint32_t serial_due = 0;
  bool frame_waiting = false;  // a whole frame of the partner came since the last pass

  // The redundancy server.
  ConnectionPtr server_links[2];
  std::vector<ConnectionPtr> backlog;  // connected, not yet accepted
  int active_link = -1;
  bool partner_running = false;
  uint32_t partner_heard[2] = {};
  bool held_off = false;
  bool code_changed = false;

  // The follower and its alive links (while passive).
  bool follower_on = false;
  ConnectionPtr links[2];
  bool connecting[2] = {};
  bool connect_ok[2] = {};
  uint32_t connect_done[2] = {};
  uint32_t heard_at[2] = {};
  int session = 0;              // the LAN followed on; 0 none
  bool session_running = false; // the follower's "partner running"

  // Asking the partner's server.
  bool asking = false;
  uint32_t ask_started = 0;
  bool ask_done[2] = {};
  PartnerAnswer ask_answer[2] = {};

  // The truth the query is held to, and since when it has held.
  bool truth_following = false;
  uint32_t truth_since = 0;
  bool shown_following = false;
  uint32_t shown_since = 0;
};

}  // namespace

struct SimulatedPair::Impl {
  struct TraceContext {
    Impl* pair = nullptr;
    int unit = 0;
  };

  FaultSchedule schedule;
  std::mt19937_64 rng;
  Unit units[2];
  TraceContext trace_contexts[2];
  uint32_t t = 0;  // ms since the start
  uint32_t epochs = 1;

  // The timeline: what the schedule does, at its time.
  enum class Act : uint8_t { kStart, kStallOn, kStallOff, kKill, kCutOn, kCutOff, kSwitch, kDownload };
  struct Action {
    uint32_t at;
    Act act;
    int unit;
    uint8_t links;
  };
  std::vector<Action> timeline;
  size_t next_action = 0;
  int cut_count[3] = {};       // serial, LAN 1, LAN 2: cuts in effect
  uint32_t carried_since[3] = {};  // since when each has carried
  int stall_counted[2] = {};   // stalls of each unit in effect
  uint32_t alive_since[2] = {};  // each unit's last start
  int disturbances = 0;        // stalls and cuts in effect
  uint32_t quiet_since = 0;    // since when none has been
  uint32_t last_change = 0;    // the last fault's start or end, or request
  bool one_runner_awaited = true;
  bool takeover_awaited = false;
  int takeover_by = 0;
  uint32_t takeover_due = 0;

  std::vector<std::string> log;
  std::vector<PairStart> starts;
  std::vector<uint64_t> handed_over;
  std::string failure;
  PairFigures* figures = nullptr;

  uint32_t Tick() const { return schedule.wiring.clock_start + t; }
  Unit& Partner(const Unit& u) { return units[1 - u.index]; }
  bool Cut(int link) const { return cut_count[link] != 0 || (link == 0 && !schedule.wiring.serial_cable); }
  bool LanCut(int lan) const { return Cut(lan); }
  uint32_t Jitter(uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(rng); }

  void Note(const Unit* u, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%7u %c ", t, u != nullptr ? u->name : '-');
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
  void Expect(bool held, const Unit& u, const char* what) {
    if (!held) Fail(std::string(1, u.name) + ": " + what);
  }

  // ---- the units' lives

  static void TraceOf(void* context, const char* text) {
    auto* c = static_cast<TraceContext*>(context);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    c->pair->Note(&c->pair->units[c->unit], line);
  }

  void Begin(Unit& u) {
    u.alive = true;
    u.stalled = false;
    u.machine = std::make_unique<RoleMachine>(u.mode, Tick(), &TraceOf, &trace_contexts[u.index]);
    u.running.reset();
    u.copy.reset();
    u.kept.reset();
    u.outputs_held = false;
    u.op = RoleAction::kNone;
    u.serial_due = Tick() + Jitter(0, kReceivePassMs);
    u.frame_waiting = false;
    u.active_link = -1;
    u.partner_running = false;
    u.held_off = false;
    u.code_changed = false;
    u.follower_on = false;
    u.asking = false;
    u.truth_following = u.shown_following = false;
    u.truth_since = u.shown_since = Tick();
    Note(&u, "starts");
  }

  void CloseAll(Unit& u) {
    for (ConnectionPtr& c : u.server_links) {
      if (c) c->closed = true;
      c.reset();
    }
    for (ConnectionPtr& c : u.backlog) c->closed = true;
    u.backlog.clear();
    StopFollower(u);
  }

  void Kill(Unit& u) {
    if (!u.alive) return;
    CloseAll(u);
    u.alive = false;
    u.machine.reset();
    u.running.reset();
    u.copy.reset();
    u.kept.reset();
    Note(&u, "killed");
  }

  // ---- the serial alive link

  void SerialPass(Unit& u) {
    const uint32_t now = Tick();
    const bool sending = u.machine->active();
    const bool frame = u.frame_waiting;
    u.frame_waiting = false;
    u.machine->SerialLooked(now, frame);
    Unit& p = Partner(u);
    if (sending && !Cut(0) && p.alive) p.frame_waiting = true;
    u.serial_due = now + (sending ? kSendPassMs : kReceivePassMs) + Jitter(0, 5);
  }

  // ---- the redundancy server

  void Send(Connection& c, const Message& m, bool to_server) {
    if (c.closed || LanCut(c.lan)) return;  // a cut LAN carries nothing; the sender's time-outs tell
    (to_server ? c.to_server : c.to_client).push_back(m);
  }

  char ServerRole(const Unit& u) const { return u.machine->active() ? 'M' : '?'; }
  bool CyclePaused(const Unit& u) const { return u.op == RoleAction::kHandOver || u.op == RoleAction::kYield; }

  void SendServerStatus(Unit& u, int link) {
    uint8_t state = u.running ? 'R' : '0';
    if (u.code_changed && link == u.active_link) {
      state = '3';
      u.code_changed = false;
    }
    Send(*u.server_links[link], Status(static_cast<uint8_t>(ServerRole(u)), state), false);
  }

  void DropPartnerLink(Unit& u, int link) {
    if (u.server_links[link]) u.server_links[link]->closed = true;
    u.server_links[link].reset();
    if (link == u.active_link) {
      u.active_link = -1;
      u.partner_running = false;
      Note(&u, "S> Client lost");
    }
  }

  void ServeMessage(Unit& u, int link, const Message& m) {
    const uint32_t now = Tick();
    u.partner_heard[link] = now;
    if (m.bytes[2] != 'A') {
      u.active_link = link;
      u.partner_running = m.bytes[2] == 'R';
      u.machine->PartnerFollows(now, u.partner_running);
      // The cycle's data go out with the partner's status.
      if (u.partner_running && u.machine->active() && u.running && !CyclePaused(u)) {
        Message data = Status('M', 'D');
        data.epoch = u.running->epoch;
        data.version = u.running->version;
        Send(*u.server_links[link], data, false);
      }
    }
    SendServerStatus(u, link);
  }

  void ServerTurn(Unit& u) {
    const uint32_t now = Tick();
    for (ConnectionPtr& c : u.backlog) {
      if (c->closed) continue;
      const int link = c->lan - 1;
      if (u.held_off) {
        c->closed = true;
        continue;
      }
      // A new connection from the partner on a LAN replaces the old one.
      if (u.server_links[link]) DropPartnerLink(u, link);
      u.server_links[link] = c;
      u.partner_heard[link] = now;
      SendServerStatus(u, link);
    }
    u.backlog.clear();
    for (int link = 0; link < 2; ++link) {
      ConnectionPtr c = u.server_links[link];
      if (!c) continue;
      if (c->closed && !LanCut(c->lan)) {
        DropPartnerLink(u, link);
        continue;
      }
      while (!c->to_server.empty() && u.server_links[link] == c) {
        const Message m = c->to_server.pop_front();
        ServeMessage(u, link, m);
      }
      const uint32_t limit = u.partner_running ? kLinkTimeoutMs : kIdleLinkTimeoutMs;
      if (u.server_links[link] && ElapsedMsFromTo(u.partner_heard[link], now) > limit) DropPartnerLink(u, link);
    }
  }

  void ResetServer(Unit& u) {
    for (int link = 0; link < 2; ++link) DropPartnerLink(u, link);
    u.partner_running = false;
  }

  // ---- the follower and its alive links

  void StopFollower(Unit& u) {
    for (ConnectionPtr& c : u.links) {
      if (c) c->closed = true;
      c.reset();
    }
    u.connecting[0] = u.connecting[1] = false;
    u.session = 0;
    u.session_running = false;
    u.follower_on = false;
  }

  void StartFollower(Unit& u) {
    u.follower_on = true;
    u.session = 0;
    u.session_running = false;
    for (int i = 0; i < 2; ++i) u.heard_at[i] = Tick();
  }

  void StartConnect(Unit& u, int i) {
    const Unit& p = Partner(u);
    const uint32_t now = Tick();
    u.connecting[i] = true;
    u.connect_ok[i] = false;
    u.connect_done[i] = now + kStepMs;
    if (!schedule.wiring.addresses_move && u.index == 0) {
      // A keeps the configured address: it cannot connect from the one after it.
      u.connect_done[i] = now;
    } else if (LanCut(i + 1)) {
      u.connect_done[i] = now + kConnectGiveUpMs;
    } else {
      u.connect_ok[i] = p.alive && !p.held_off;
    }
  }

  void FinishConnect(Unit& u, int i) {
    Unit& p = Partner(u);
    const uint32_t now = Tick();
    u.connecting[i] = false;
    if (!u.connect_ok[i] || !p.alive || p.held_off || LanCut(i + 1)) {
      u.machine->LanLooked(i + 1, now);
      return;
    }
    auto c = std::make_shared<Connection>();
    c->lan = i + 1;
    // A held process's kernel still takes the connection; its server takes
    // it once it runs again.
    p.backlog.push_back(c);
    u.links[i] = c;
    u.heard_at[i] = now;
    u.machine->LanConnected(i + 1, now);
  }

  void ReleaseCopy(Unit& u) {
    if (!u.copy) return;
    Note(&u, "C> App memory released");
    // A copy of older code (a download came on its way) is no takeover owed.
    if (takeover_awaited && takeover_by == u.index) takeover_awaited = false;
    u.copy.reset();
    u.machine->CopyReleased(Tick());
  }

  // One whole message of the partner's server on LAN i + 1.
  void OnServerMessage(Unit& u, int i, const Message& m) {
    const uint32_t now = Tick();
    Unit& p = Partner(u);
    u.heard_at[i] = now;
    u.machine->LanHeard(i + 1, now, m.bytes[1], m.bytes[2]);
    Connection& c = *u.links[i];
    if (u.session != i + 1) {
      Send(c, Status('S', 'A'), true);
      return;
    }
    const FollowerReaction r = ReactToServerMessage(m.bytes, u.session_running, u.copy != nullptr);
    if (r.partner_stopped) ReleaseCopy(u);
    if (r.check_code) u.code_epoch = p.code_epoch;
    if (r.take_data && u.copy) {
      u.copy->epoch = m.epoch;
      u.copy->version = m.version;
      if (!u.copy->filled) {
        u.copy->filled = true;
        u.machine->CopyFilled(now);
      }
    }
    u.session_running = r.partner_running_after;
    if (r.prepare_copy && !u.copy) {
      u.copy = std::make_unique<Application>();
      u.copy->epoch = u.code_epoch;
      u.session_running = true;
      Note(&u, "C> Master is running an application!");
      u.machine->CopyPrepared(now);
    }
    // A data exchange is answered by the status that follows it.
    if (m.bytes[2] != 'D') Send(c, Status('S', u.session_running ? 'R' : '0'), true);
  }

  void FollowerTurn(Unit& u) {
    const uint32_t now = Tick();
    for (int i = 0; i < 2; ++i) {
      if (!u.links[i]) {
        if (!u.connecting[i]) StartConnect(u, i);
        if (u.connecting[i] && !Before(now, u.connect_done[i])) FinishConnect(u, i);
        continue;
      }
      ConnectionPtr c = u.links[i];
      if (c->closed && !LanCut(i + 1)) {
        u.links[i].reset();
        u.machine->LanClosed(i + 1, now);
        continue;
      }
      bool heard = false;
      while (!c->to_client.empty() && u.links[i] == c) {
        const Message m = c->to_client.pop_front();
        OnServerMessage(u, i, m);
        heard = true;
      }
      if (!u.links[i]) continue;
      if (!heard) u.machine->LanLooked(i + 1, now);
      // The follower (or, on the idle link, the alive thread) gives a silent link up.
      if (ElapsedMsFromTo(u.heard_at[i], now) > kFollowerTimeoutMs) {
        c->closed = true;
        u.links[i].reset();
        u.machine->LanClosed(i + 1, now);
      }
    }
  }

  // ---- asking the partner's server

  void AskTurn(Unit& u) {
    const uint32_t now = Tick();
    const Unit& p = Partner(u);
    const uint32_t waited = ElapsedMsFromTo(u.ask_started, now);
    bool all = true;
    for (int i = 0; i < 2; ++i) {
      if (u.ask_done[i]) continue;
      if (LanCut(i + 1)) {
        u.ask_done[i] = waited > kConnectWaitMs;
      } else if (!p.alive || p.held_off) {
        u.ask_done[i] = true;
      } else if (p.stalled) {
        u.ask_done[i] = waited > kConnectWaitMs + kFollowerTimeoutMs;
      } else if (waited >= kStepMs) {
        u.ask_done[i] = true;
        u.ask_answer[i] = p.machine->active() ? PartnerAnswer::kActive : PartnerAnswer::kPassive;
      }
      all = all && u.ask_done[i];
    }
    if (!all) return;
    u.asking = false;
    for (int i = 0; i < 2; ++i) u.machine->PartnerAnswered(i + 1, now, u.ask_answer[i]);
    u.machine->Ran(RoleAction::kAskPartner, now, true);
  }

  // ---- the life cycle

  void CompleteOperation(Unit& u) {
    const uint32_t now = Tick();
    const RoleAction op = u.op;
    u.op = RoleAction::kNone;
    Unit& p = Partner(u);
    switch (op) {
      case RoleAction::kTakeOver: {
        // Now and then a copy does not start (its drivers do not open).
        const bool ok = u.copy && Jitter(0, 99) >= 3;
        if (!ok) takeover_awaited = takeover_awaited && takeover_by != u.index;
        if (ok) {
          u.running = std::move(u.copy);
          ++figures->takeovers;
          starts.push_back({t, u.index, op, u.running->version});
        }
        u.copy.reset();
        u.machine->Ran(op, now, ok);
        break;
      }
      case RoleAction::kResumeKept: {
        const bool ok = u.kept && Jitter(0, 99) >= 3;
        if (ok) {
          u.running = std::move(u.kept);
          ++figures->resumes;
          starts.push_back({t, u.index, op, u.running->version});
        }
        u.kept.reset();
        u.machine->Ran(op, now, ok);
        break;
      }
      case RoleAction::kColdStart:
        u.running = std::make_unique<Application>();
        u.running->epoch = u.code_epoch;
        ++figures->cold_starts;
        starts.push_back({t, u.index, op, 0});
        u.machine->Ran(op, now, true);
        break;
      case RoleAction::kHandOver: {
        // The partner takes the application's last data, or the switch is off.
        const int link = u.active_link;
        const ConnectionPtr c = link >= 0 ? u.server_links[link] : nullptr;
        const bool answers = c && !c->closed && !LanCut(c->lan) && p.alive && !p.stalled &&
                             ElapsedMsFromTo(u.partner_heard[link], now) <= kLinkTimeoutMs;
        const bool takes = answers && u.running && p.copy && p.links[link] == c && p.session == link + 1;
        if (!takes) {
          u.machine->Ran(op, now, false, answers ? "the partner did not take the application's last data"
                                                 : "the partner does not answer");
          break;
        }
        p.copy->epoch = u.running->epoch;
        p.copy->version = u.running->version;
        if (!p.copy->filled) {
          p.copy->filled = true;
          p.machine->CopyFilled(now);
        }
        handed_over.push_back(u.running->version);
        u.kept = std::move(u.running);
        ResetServer(u);
        u.held_off = true;
        ++figures->switches;
        u.machine->Ran(op, now, true);
        break;
      }
      case RoleAction::kYield:
        if (u.running) u.kept = std::move(u.running);
        ResetServer(u);
        ++figures->yields;
        u.machine->Ran(op, now, true);
        break;
      default:
        break;
    }
  }

  // Data a partner it can reach holds, which a cold start here would go behind.
  bool PartnerDataWithinReach(const Unit& u) {
    const Unit& p = Partner(u);
    // A partner handing its application over takes no connection at all.
    if (!p.alive || p.stalled || p.machine == nullptr || !p.machine->passive() || p.held_off) return false;
    if (!(p.kept || (p.copy && p.copy->filled))) return false;
    for (int lan = 1; lan <= 2; ++lan) {
      if (!LanCut(lan) && ElapsedMsFromTo(carried_since[lan], t) > kReachMs &&
          ElapsedMsFromTo(alive_since[p.index], t) > kReachMs && ElapsedMsFromTo(alive_since[u.index], t) > kReachMs) {
        return true;
      }
    }
    return false;
  }
  void Carry(Unit& u) {
    RoleDecision d;
    while (u.alive && u.machine->TakeDecision(&d)) Execute(u, d);
  }

  void Execute(Unit& u, const RoleDecision& d) {
    const uint32_t now = Tick();
    Unit& p = Partner(u);
    if (d.action != RoleAction::kAskPartner) Note(&u, std::string("decides ") + ActionName(d.action) + (d.link != 0 ? (d.link == 1 ? " 1" : " 2") : ""));
    switch (d.action) {
      case RoleAction::kFollow:
        if (!u.follower_on) break;
        if (u.session == 0) {
          Note(&u, "C> Slave mode - connected to partner server...");
          // Every connection begins with the partner's code; a copy of older
          // code goes, one of the same stays.
          if (p.alive && p.code_epoch != u.code_epoch) {
            u.code_epoch = p.code_epoch;
            ReleaseCopy(u);
          }
          u.session_running = u.copy != nullptr;
        }
        u.session = d.link;
        if (u.links[d.link - 1]) Send(*u.links[d.link - 1], Status('S', u.session_running ? 'R' : '0'), true);
        break;
      case RoleAction::kLeaveLinks:
        Note(&u, "C> connection lost on timeout");
        u.session = 0;
        u.session_running = false;
        break;
      case RoleAction::kReleaseCopy:
        u.copy.reset();
        u.machine->Ran(d.action, now, true);
        break;
      case RoleAction::kAskPartner:
        u.asking = true;
        u.ask_started = now;
        u.ask_done[0] = u.ask_done[1] = false;
        u.ask_answer[0] = u.ask_answer[1] = PartnerAnswer::kNone;
        break;
      case RoleAction::kTakeOver:
        Expect(u.copy && u.copy->filled, u, "a takeover without a copy that holds the partner's data");
        StopFollower(u);
        u.op = d.action;
        u.op_done = now + Jitter(10, 80);
        break;
      case RoleAction::kResumeKept:
        Expect(u.kept != nullptr, u, "a resume without a kept application");
        Expect(!(u.copy && u.copy->filled), u, "a resume of older data while a filled copy is held");
        StopFollower(u);
        u.op = d.action;
        u.op_done = now + Jitter(10, 80);
        break;
      case RoleAction::kColdStart:
        Expect(!u.kept && !u.copy, u, "a cold start while this unit holds a kept application or a copy");
        Expect(!PartnerDataWithinReach(u), u, "a cold start while the partner within reach holds data");
        StopFollower(u);
        u.op = d.action;
        u.op_done = now + Jitter(10, 150);
        break;
      case RoleAction::kGiveUpKept:
        Expect(u.kept != nullptr, u, "a kept application given up that is not held");
        Expect((u.copy && u.copy->filled) || u.running, u, "a kept application given up without newer data");
        u.kept.reset();
        u.machine->Ran(d.action, now, true);
        break;
      case RoleAction::kHandOver:
        u.op = d.action;
        u.op_done = now + Jitter(20, 150);
        break;
      case RoleAction::kRefuseSwitch:
        ++figures->refusals;
        break;
      case RoleAction::kYield:
        u.op = d.action;
        u.op_done = now + Jitter(10, 150);
        break;
      case RoleAction::kHoldOutputs:
        u.outputs_held = true;
        break;
      case RoleAction::kReleaseOutputs:
        u.outputs_held = false;
        break;
      case RoleAction::kBecomePassive:
        u.held_off = false;
        break;
      case RoleAction::kNone:
        break;
    }
  }

  // ---- one step of a unit

  void StepUnit(Unit& u) {
    const uint32_t now = Tick();
    if (u.op != RoleAction::kNone && !Before(now, u.op_done)) CompleteOperation(u);
    Carry(u);
    if (!Before(now, u.serial_due)) SerialPass(u);
    ServerTurn(u);
    if (u.machine->role() == UnitRole::kPassive) {
      if (!u.follower_on) StartFollower(u);
      FollowerTurn(u);
    } else if (u.follower_on) {
      StopFollower(u);
    }
    Carry(u);
    if (u.asking) AskTurn(u);
    if (u.running && !u.outputs_held && !CyclePaused(u)) ++u.running->version;
    u.machine->Tick(now);
    Carry(u);
  }

  static bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

  // ---- the schedule

  void BuildTimeline() {
    timeline.push_back({0, Act::kStart, 0, 0});
    timeline.push_back({schedule.wiring.b_starts_ms, Act::kStart, 1, 0});
    for (const FaultEvent& e : schedule.events) {
      switch (e.kind) {
        case FaultKind::kStall:
          timeline.push_back({e.at_ms, Act::kStallOn, e.unit, 0});
          timeline.push_back({e.at_ms + e.for_ms, Act::kStallOff, e.unit, 0});
          break;
        case FaultKind::kKill:
          timeline.push_back({e.at_ms, Act::kKill, e.unit, 0});
          timeline.push_back({e.at_ms + e.for_ms, Act::kStart, e.unit, 0});
          break;
        case FaultKind::kCut:
          timeline.push_back({e.at_ms, Act::kCutOn, 0, e.links});
          timeline.push_back({e.at_ms + e.for_ms, Act::kCutOff, 0, e.links});
          break;
        case FaultKind::kSwitch: timeline.push_back({e.at_ms, Act::kSwitch, e.unit, 0}); break;
        case FaultKind::kDownload: timeline.push_back({e.at_ms, Act::kDownload, e.unit, 0}); break;
      }
    }
    std::stable_sort(timeline.begin(), timeline.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  }

  void Disturb(int change) {
    disturbances += change;
    if (disturbances == 0) quiet_since = t;
  }

  void Download(Unit& u) {
    if (!u.alive || u.stalled) return;
    Unit* target = &u;
    // A passive unit's gateway hands the download to the partner it follows.
    if (u.machine->passive()) {
      Unit& p = Partner(u);
      if (!u.machine->following() || !p.alive || p.stalled || !p.machine->active()) {
        Note(&u, "download refused: passive");
        return;
      }
      target = &p;
    }
    if (!target->machine->active() || target->op != RoleAction::kNone) return;
    // The workbench stops the application, stores the new code and starts it.
    target->code_epoch = ++epochs;
    target->running = std::make_unique<Application>();
    target->running->epoch = target->code_epoch;
    target->code_changed = true;
    Note(target, "download: new code started");
  }

  // The active unit fails while its partner follows it with a filled copy
  // over LANs that carry: the partner runs the application within the
  // takeover time.
  void AwaitTakeOver(const Unit& u) {
    const Unit& p = Partner(u);
    if (disturbances != 0 || !RunsApplication(u) || !p.alive || p.stalled || p.session == 0 || !p.copy ||
        !p.copy->filled) {
      return;
    }
    takeover_awaited = true;
    takeover_by = p.index;
    takeover_due = t + kTakeOverMs;
  }

  void Apply(const Action& a) {
    Unit& u = units[a.unit];
    last_change = t;
    one_runner_awaited = true;
    takeover_awaited = false;
    if (a.act == Act::kStallOn || a.act == Act::kKill) AwaitTakeOver(u);
    switch (a.act) {
      case Act::kStart:
        if (!u.alive) {
          Begin(u);
          alive_since[u.index] = t;
        }
        break;
      case Act::kStallOn:
        if (u.stalled || !u.alive) {
          Disturb(1);
          stall_counted[a.unit]++;
          break;
        }
        u.stalled = true;
        stall_counted[a.unit]++;
        Disturb(1);
        Note(&u, "held");
        break;
      case Act::kStallOff:
        stall_counted[a.unit]--;
        if (stall_counted[a.unit] == 0 && u.stalled) {
          u.stalled = false;
          // What the query showed before the stall is not held against it.
          u.truth_since = u.shown_since = Tick();
          Note(&u, "runs again");
        }
        Disturb(-1);
        break;
      case Act::kKill:
        Kill(u);
        break;
      case Act::kCutOn:
      case Act::kCutOff:
        for (int link = 0; link < 3; ++link) {
          if ((a.links & (1 << link)) == 0) continue;
          cut_count[link] += a.act == Act::kCutOn ? 1 : -1;
          if (cut_count[link] == 0) carried_since[link] = t;
        }
        Disturb(a.act == Act::kCutOn ? 1 : -1);
        Note(nullptr, a.act == Act::kCutOn ? "links cut" : "links carry again");
        break;
      case Act::kSwitch:
        if (u.alive && !u.stalled) {
          Note(&u, "switch asked");
          u.machine->SwitchRequested(Tick(), u.active_link != -1 && u.partner_running);
          Carry(u);
        }
        break;
      case Act::kDownload:
        Download(u);
        break;
    }
  }
  // ---- the checks

  bool RunsApplication(const Unit& u) const {
    return u.alive && !u.stalled && u.running && !u.outputs_held && !CyclePaused(u);
  }

  void CheckBeliefs(const Unit& u) {
    if (!u.alive || u.stalled || u.op != RoleAction::kNone) return;
    const RoleMachine& m = *u.machine;
    Expect(m.holds_copy() == (u.copy != nullptr), u, "the machine's word on the copy is not what the unit holds");
    Expect(m.holds_kept() == (u.kept != nullptr), u, "the machine's word on the kept application is not what the unit holds");
    Expect(m.runs_application() == (u.running != nullptr), u, "the machine's word on the running application is not what runs");
    Expect(!u.running || m.active(), u, "an application runs on a unit that is not active");
    Expect(u.running || !m.active(), u, "an active unit runs no application");
    Expect(m.outputs_held() == u.outputs_held, u, "the machine's word on the outputs is not what the unit does");
  }

  void CheckQuery(Unit& u) {
    if (!u.alive || u.stalled) return;
    const Unit& p = Partner(u);
    // Following, truly: the session's link is open and the partner's server
    // spoke on it within the follower time-out.
    const int s = u.session;
    const bool truth = u.machine->role() == UnitRole::kPassive && s != 0 && u.links[s - 1] && !u.links[s - 1]->closed &&
                       p.alive && !LanCut(s) && ElapsedMsFromTo(u.heard_at[s - 1], Tick()) <= kFollowerTimeoutMs;
    if (truth != u.truth_following) {
      u.truth_following = truth;
      u.truth_since = Tick();
    }
    const bool shown_following = u.machine->following();
    if (shown_following != u.shown_following) {
      u.shown_following = shown_following;
      u.shown_since = Tick();
    }
    // Both have held a while: the machine learns of a change within the
    // follower time-out.
    if (ElapsedMsFromTo(u.truth_since, Tick()) <= kQuerySteadyMs ||
        ElapsedMsFromTo(u.shown_since, Tick()) <= kQuerySteadyMs) {
      return;
    }
    if (shown_following == truth) return;
    const UnitState shown{u.machine->active(), shown_following, u.active_link != -1, u.partner_running};
    const UnitState real{u.machine->active(), truth, u.active_link != -1, u.partner_running};
    if (RedundancyStateText(shown) != RedundancyStateText(real)) {
      Expect(false, u, ("the query answers " + RedundancyStateText(shown) + " for " + RedundancyStateText(real)).c_str());
    }
  }

  void Check() {
    if (takeover_awaited) {
      if (RunsApplication(units[takeover_by])) {
        figures->longest_takeover_ms = std::max(figures->longest_takeover_ms, kTakeOverMs - (takeover_due - t));
        takeover_awaited = false;
      } else if (t > takeover_due) {
        Fail("the partner did not take over within the takeover time");
      }
    }
    int active = 0, alive = 0, runners = 0;
    for (Unit& u : units) {
      if (!u.alive) continue;
      ++alive;
      if (u.machine->active()) ++active;
      if (RunsApplication(u)) ++runners;
      CheckBeliefs(u);
      CheckQuery(u);
    }
    if (disturbances == 0 && active > 1) {
      const uint32_t settle = t - quiet_since;
      figures->longest_settle_ms = std::max(figures->longest_settle_ms, settle);
      if (settle > kSettleMs) Fail("two active units after the settle time");
    }
    if (disturbances == 0 && alive > 0) {
      if (runners == 1 && one_runner_awaited) {
        figures->longest_one_runner_ms = std::max(figures->longest_one_runner_ms, t - last_change);
        one_runner_awaited = false;
      }
      if (runners != 1 && t - last_change > kLivenessMs) {
        Fail(runners == 0 ? "no unit runs the application" : "both units run the application");
      }
    }
  }

  bool Step() {
    while (next_action < timeline.size() && timeline[next_action].at <= t) Apply(timeline[next_action++]);
    const bool a_first = (rng() & 1) != 0;
    for (int k = 0; k < 2; ++k) {
      Unit& u = units[a_first ? k : 1 - k];
      if (u.alive && !u.stalled) StepUnit(u);
    }
    Check();
    t += kStepMs;
    return failure.empty();
  }
};

SimulatedPair::SimulatedPair(const FaultSchedule& schedule) : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  p.schedule = schedule;
  p.rng.seed(schedule.seed ^ 0x9E3779B97F4A7C15ull);
  p.figures = &figures_;
  for (int i = 0; i < 2; ++i) {
    p.units[i].index = i;
    p.units[i].name = i == 0 ? 'A' : 'B';
    p.units[i].mode = i == 0 ? 1 : 2;
    p.trace_contexts[i] = Impl::TraceContext{&p, i};
  }
  p.BuildTimeline();
}

SimulatedPair::~SimulatedPair() = default;

bool SimulatedPair::Step() {
  const bool ok = impl_->Step();
  elapsed_ = impl_->t;
  if (!ok && failure_.empty()) failure_ = impl_->failure;
  return ok;
}

bool SimulatedPair::RunUntil(uint32_t ms) {
  while (elapsed_ < ms) {
    if (!Step()) return false;
  }
  return true;
}

bool SimulatedPair::Run() { return RunUntil(impl_->schedule.end_ms); }

const RoleMachine* SimulatedPair::machine(int unit) const { return impl_->units[unit].machine.get(); }

bool SimulatedPair::runs_application(int unit) const { return impl_->RunsApplication(impl_->units[unit]); }

uint64_t SimulatedPair::data_version(int unit) const {
  const Unit& u = impl_->units[unit];
  return u.running ? u.running->version : 0;
}

std::string SimulatedPair::query(int unit) const {
  const Unit& u = impl_->units[unit];
  if (!u.alive) return "";
  return RedundancyStateText({u.machine->active(), u.machine->following(), u.active_link != -1, u.partner_running});
}

const std::vector<std::string>& SimulatedPair::log() const { return impl_->log; }

const std::vector<PairStart>& SimulatedPair::starts() const { return impl_->starts; }

const std::vector<uint64_t>& SimulatedPair::handed_over() const { return impl_->handed_over; }

size_t SimulatedPair::count_in_log(const std::string& text) const {
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                           [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool RunSchedule(const FaultSchedule& schedule, PairFigures* figures, std::string* failure) {
  SimulatedPair pair(schedule);
  const bool ok = pair.Run();
  if (figures != nullptr) *figures = pair.figures();
  if (failure != nullptr) *failure = pair.failure();
  return ok;
}

}  // namespace velmora::sim
