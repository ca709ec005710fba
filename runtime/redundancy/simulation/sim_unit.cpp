#include "redundancy/simulation/sim_unit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/byte_order.h"
#include "foundation/code_crc.h"
#include "foundation/elapsed_time.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "redundancy/query_answer.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_thread.h"

namespace velmora::sim {
namespace {

constexpr uint32_t kCyclePeriodMs = 10;
// A thread of the layer that asks to go on at once without moving a byte
// more often than this in a second spins: on the controller it would take a
// whole core at its priority.
constexpr uint32_t kBusyPassesPerSecond = 20;
constexpr uint8_t kCodeTag[8] = {'S', 'I', 'M', 'C', 'O', 'D', 'E', '1'};

uint32_t* Dints(Vmdb* vmdb) { return reinterpret_cast<uint32_t*>(VmdbTableData(vmdb, kTable32Bit)); }

}  // namespace

std::vector<uint8_t> SimCode(uint32_t epoch) {
  std::vector<uint8_t> code(kCodeTag, kCodeTag + sizeof kCodeTag);
  code.resize(code.size() + 8, 0);
  StoreU32(code.data() + 8, epoch);
  StoreU32(code.data() + 12, CodeCrc(code.data(), 12));
  return code;
}

uint32_t SimCodeEpoch(const std::vector<uint8_t>& code) {
  if (code.size() != 16 || std::memcmp(code.data(), kCodeTag, sizeof kCodeTag) != 0) return 0;
  return LoadU32(code.data() + 8);
}

const char* UnitPassName(UnitPass p) {
  switch (p) {
    case UnitPass::kRole: return "role";
    case UnitPass::kFollower: return "follower";
    case UnitPass::kServer: return "server";
    case UnitPass::kSerial: return "serial";
    case UnitPass::kCycle: return "cycle";
    case UnitPass::kOwner: return "owner";
  }
  return "?";
}

SimApplication::SimApplication(SimUnit* unit, uint32_t epoch) : unit_(unit) {
  VmdbTable directory[kVmdbTableCount]{};
  directory[kTableStatus] = {0, 0, static_cast<uint16_t>(sizeof(VmdbStatus)), 0, 1, 1};
  directory[kTable32Bit] = {0, 0, 4, 0, 4, 4};
  vmdb_ = AllocateVmdb(ComputeVmdbSize(directory));
  std::memcpy(vmdb_->tables, directory, sizeof directory);
  AssignVmdbAddresses(vmdb_, VmdbSize(vmdb_));
  Dints(vmdb_)[1] = epoch;
  unit_->Register(this);
}

SimApplication::~SimApplication() {
  unit_->Unregister(this);
  FreeVmdb(vmdb_);
}

DataVersion SimApplication::version() const {
  const uint32_t* d = Dints(vmdb_);
  return DataVersion{d[1], d[0]};
}

void SimApplication::CountCycle() { ++Dints(vmdb_)[0]; }

// The unit's world: the pair's clock, network and cable, seen from its host.
class SimUnit::World : public LayerWorld {
 public:
  explicit World(SimUnit* u) : u_(u) {}
  // The pass under way sees the time its calls took.
  uint32_t Now() override { return u_->clock_start_ + u_->Now() + u_->pass_cost_; }
  void Trace(const char* text) override {
    if (u_->alive()) u_->events_->Traced(u_->index_, text);
  }
  void LanSetting(int lan, uint32_t setting[2]) override {
    setting[0] = LanAddress(lan, false);
    setting[1] = 0x00FFFFFFu;  // 255.255.255.0 as the settings keep it
  }
  void LanSettingsReceived(uint32_t, uint32_t) override {}
  uint16_t ServerPort() override { return kRedundancyPort; }
  uint16_t LinkLocalPort() override { return kLinkLocalPort; }
  Socket Listen(uint16_t port, uint16_t backlog) override { return net().Listen(u_->index_, port, backlog); }
  Socket Accept(Socket listener) override { return net().Accept(u_->index_, listener); }
  Socket Connect(uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port,
                 bool* refused) override {
    *refused = false;
    return net().Connect(u_->index_, local_address, local_port, address, port);
  }
  int ConnectPoll(Socket socket, uint8_t* error) override { return net().ConnectPoll(u_->index_, socket, error); }
  uint16_t Send(Socket socket, uint16_t length, const void* data, uint8_t* error) override {
    return Moved(net().Send(u_->index_, socket, length, data, error, u_->pass_cost_));
  }
  uint16_t Receive(Socket socket, uint16_t length, void* buffer, uint8_t* error) override {
    return Moved(net().Receive(u_->index_, socket, length, buffer, error));
  }
  void Close(Socket socket) override { net().Close(u_->index_, socket); }
  uint32_t PeerAddress(Socket socket) override { return net().PeerAddress(u_->index_, socket); }
  bool HoldsAddress(uint32_t address) override { return net().HolderOf(address) == u_->index_; }
  uint32_t LocalAddress(Socket socket) override { return net().LocalAddress(u_->index_, socket); }
  uint16_t LocalPort(Socket socket) override { return net().LocalPort(u_->index_, socket); }
  void SetThreadUrgency(int) override {}
  int32_t SerialOpen(const char*) override { return u_->cable_->Open(u_->index_); }
  int32_t SerialRead(int32_t line, uint8_t* buffer, uint32_t length) override {
    return Moved(u_->cable_->Read(line, buffer, length));
  }
  int32_t SerialWrite(int32_t line, const uint8_t* data, uint32_t length) override {
    return Moved(u_->cable_->Write(line, data, length));
  }
  void SerialClose(int32_t line) override { u_->cable_->Close(line); }

 private:
  template <typename N>
  N Moved(N n) {
    if (n > 0) u_->moved_ += static_cast<uint64_t>(n);
    return n;
  }
  SimNetwork& net() { return *u_->network_; }
  SimUnit* u_;
};

// A life-cycle request as the simulated owner runs it.
struct SimUnit::Request {
  OwnerRequest what;
  std::unique_ptr<HeldApplication> with;
  uint32_t due = 0;
  std::unique_ptr<HandOverRun> hand_over;
  bool answered = false;
  OwnerAnswer answer;
};

// The running application as the hand-over and the yield take it.
class SimUnit::Running : public RunningApplication {
 public:
  explicit Running(SimUnit* u) : u_(u) {}
  // The cycle's stop says so to the server, as the controller's does: the
  // statuses sent from now on until the links close tell whether a unit
  // handing over keeps its application or stops it.
  bool PauseCycle() override {
    if (u_->running_ == nullptr) return false;
    u_->cycle_on_ = false;
    SetServerAppRunning(u_->unit_->server, false);
    return true;
  }
  void ContinueCycle() override {
    // Runs on after a hand-over that was not taken.
    if (u_->running_ != nullptr) u_->StartCycle(OwnerRequest::kHandOver);
  }
  Vmdb* data() override { return u_->running_ != nullptr ? u_->running_->data() : nullptr; }
  std::unique_ptr<HeldApplication> KeepPaused() override {
    if (u_->running_ == nullptr) return nullptr;
    const OwnerRequest why = u_->request_ != nullptr ? u_->request_->what : OwnerRequest::kYield;
    u_->events_->KeptAside(u_->index_, why, u_->running_->version());
    u_->waiting_end_ = false;
    return std::move(u_->running_);
  }

 private:
  SimUnit* u_;
};

class SimUnit::Owner : public LayerOwner {
 public:
  explicit Owner(SimUnit* u) : u_(u) {}
  // What the calls cost on the controller: the stored code is read (and
  // its CRC checked) or written aside and renamed; a copy is built from it
  // (its data allocated and set up, its clients opened) and released (its
  // clients closed, its blocks ended).
  uint32_t StoredCodeCrc(uint32_t* size) override {
    u_->Charge(1, 5);
    if (u_->code_.size() < 4) {
      *size = 0;
      return 0xFFFFFFFFu;
    }
    *size = static_cast<uint32_t>(u_->code_.size());
    return LoadU32(u_->code_.data() + u_->code_.size() - 4);
  }
  std::shared_ptr<const std::vector<uint8_t>> StoredCode() override {
    u_->Charge(1, 5);
    if (u_->code_.empty()) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(u_->code_);
  }
  bool StoreCode(const std::vector<uint8_t>& code) override {
    u_->Charge(5, 40);
    u_->code_ = code;
    return true;
  }
  std::unique_ptr<HeldApplication> PrepareCopy() override {
    u_->Charge(20, 150);
    const uint32_t epoch = SimCodeEpoch(u_->code_);
    if (epoch == 0) {
      u_->world_->Trace("C> ERROR: Cannot load application code");
      return nullptr;
    }
    return std::make_unique<SimApplication>(u_, epoch);
  }
  void Release(std::unique_ptr<HeldApplication> application) override {
    if (application != nullptr) u_->Charge(2, 30);
    application.reset();
  }
  void Post(OwnerRequest what, std::unique_ptr<HeldApplication> with) override {
    auto r = std::make_unique<Request>();
    r->what = what;
    r->with = std::move(with);
    switch (what) {
      case OwnerRequest::kTakeOver:
      case OwnerRequest::kResume: r->due = u_->Now() + u_->Jitter(10, 80); break;
      case OwnerRequest::kColdStart: r->due = u_->Now() + u_->Jitter(10, 150); break;
      case OwnerRequest::kGiveUp: r->due = u_->Now() + u_->Jitter(1, 20); break;
      case OwnerRequest::kYield: r->due = u_->Now() + u_->Jitter(10, 150); break;
      case OwnerRequest::kHandOver: r->due = u_->Now() + u_->Jitter(1, 10); break;
    }
    u_->request_ = std::move(r);
    u_->due_[static_cast<int>(UnitPass::kOwner)] = u_->request_->due;
  }
  bool Answered(OwnerAnswer* answer) override {
    if (u_->request_ == nullptr || !u_->request_->answered) return false;
    *answer = std::move(u_->request_->answer);
    u_->request_.reset();
    return true;
  }
  OwnerAnswer WaitForAnswer() override {
    OwnerAnswer answer;
    Answered(&answer);
    return answer;
  }

 private:
  SimUnit* u_;
};

SimUnit::SimUnit(int index, uint32_t mode, SimNetwork* network, SimSerialCable* cable, const uint32_t* now,
                 uint32_t clock_start, PairEvents* events, uint64_t seed, uint32_t grain_ms, const RoleRules& rules)
    : index_(index),
      mode_(mode),
      network_(network),
      cable_(cable),
      now_(now),
      clock_start_(clock_start),
      events_(events),
      rng_(seed),
      grain_ms_(std::max<uint32_t>(grain_ms, 1)),
      rules_(rules),
      code_(SimCode(1)) {
  world_ = std::make_unique<World>(this);
  owner_ = std::make_unique<Owner>(this);
  running_app_ = std::make_unique<Running>(this);
}

SimUnit::~SimUnit() { Kill(); }

uint32_t SimUnit::Jitter(uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(rng_);
}

uint32_t SimUnit::code_epoch() const { return SimCodeEpoch(code_); }

const RoleMachine* SimUnit::machine() const { return unit_ != nullptr ? &unit_->role->machine() : nullptr; }

void SimUnit::Boot() {
  if (unit_ != nullptr) return;
  unit_ = std::make_unique<RedundancyUnit>(mode_, world_.get(), owner_.get(), rules_);
  unit_->Open(kAliveLinkConfig, kRedundancyPort);
  unit_->role->WatchDecisions(
      [](void* context, const RoleDecision& d) {
        auto* u = static_cast<SimUnit*>(context);
        u->events_->Decided(u->index_, d);
      },
      this);
  unit_->role->Begin();
  // A thread starved by the machine's load stays starved in the new process.
  for (int p = 0; p < kUnitPasses; ++p) due_[p] = std::max(Now() + Jitter(0, 10), starved_until_[p]);
  cycle_on_ = waiting_end_ = false;
}

void SimUnit::Kill() {
  if (unit_ == nullptr) return;
  network_->ProcessDied(index_);
  cable_->Close(index_);
  // Nothing of the process is left: its objects go without a word.
  std::unique_ptr<RedundancyUnit> gone = std::move(unit_);
  request_.reset();
  running_.reset();
  gone.reset();
  cycle_on_ = waiting_end_ = false;
}

void SimUnit::HoldUntil(uint32_t t) {
  for (uint32_t& d : due_) d = std::max(d, t);
}

void SimUnit::StarveUntil(UnitPass p, uint32_t t) {
  uint32_t& d = due_[static_cast<int>(p)];
  d = std::max(d, t);
  starved_until_[static_cast<int>(p)] = std::max(starved_until_[static_cast<int>(p)], t);
}

void SimUnit::RunPass(UnitPass p) {
  if (unit_ == nullptr) return;
  pass_cost_ = 0;
  const uint64_t moved_before = moved_;
  uint32_t wait = 1;
  switch (p) {
    case UnitPass::kRole: wait = unit_->role->Turn(); break;
    case UnitPass::kFollower: wait = unit_->client.FollowerPass(); break;
    case UnitPass::kServer: wait = unit_->server != nullptr ? ServerPass(unit_->server) : 100; break;
    case UnitPass::kSerial: wait = unit_->serial.Pass(); break;
    // The application's cycle and the owner are the world's, not the
    // layer's threads: their next step comes a millisecond later at the
    // soonest.
    case UnitPass::kCycle: wait = std::max<uint32_t>(CyclePass(), 1); break;
    case UnitPass::kOwner: wait = std::max<uint32_t>(OwnerPass(), 1); break;
  }
  const uint32_t cost = std::exchange(pass_cost_, 0);
  // The role thread's turn decides on looks it takes every alive period.
  if (p == UnitPass::kRole && cost > kAlivePeriodMs) {
    events_->ThreadFault(index_, "its role thread's turn spent " + std::to_string(cost) + " ms in calls");
  }
  if (wait == 0 && moved_ == moved_before) CountBusyPass(p);
  // Going on at once: at once, after what the calls took. A sleep ends on
  // the scheduler's grain: on a loaded machine a little later.
  uint32_t& due = due_[static_cast<int>(p)];
  due = Now() + cost;
  if (wait != 0) due += wait + (grain_ms_ > 1 ? Jitter(0, grain_ms_ - 1) : 0);
}

void SimUnit::CountBusyPass(UnitPass p) {
  const int i = static_cast<int>(p);
  if (Now() - busy_since_[i] >= 1000) {
    busy_since_[i] = Now();
    busy_passes_[i] = 0;
  }
  if (++busy_passes_[i] == kBusyPassesPerSecond + 1) {
    events_->ThreadFault(index_, std::string("its ") + UnitPassName(p) + " thread asked to go on at once " +
                                     std::to_string(kBusyPassesPerSecond + 1) +
                                     " times within a second without moving a byte: it spins");
  }
}

void SimUnit::StartCycle(OwnerRequest how, bool download) {
  cycle_on_ = true;
  waiting_end_ = false;
  unit_->cycle.ThreadStart(running_->data());
  SetServerAppRunning(unit_->server, true);
  events_->Began(index_, how, running_->version(), download);
  due_[static_cast<int>(UnitPass::kCycle)] = Now();
}

// The cycle as the cycle thread runs it: the programs, then the wait for the
// data to go to the partner in polls of 10 ms, the next cycle at its deadline
// (at once when the wait took it past).
uint32_t SimUnit::CyclePass() {
  if (running_ == nullptr) return kCyclePeriodMs;
  UnitCycle& cycle = unit_->cycle;
  const uint32_t deadline_in = static_cast<int32_t>(deadline_ - Now()) > 0 ? deadline_ - Now() : 0;
  if (waiting_end_) {
    const bool done = cycle.EndDone(world_->Now());
    if (!done && ElapsedMsFromTo(wait_since_, Now()) < kCycleSendWaitMs) return kCyclePeriodMs;
    waiting_end_ = false;
    if (!done) cycle.EndTimedOut();
    cycle.Ended(world_->Now());
    return deadline_in;
  }
  if (!cycle_on_) return kCyclePeriodMs;
  deadline_ = Now() + kCyclePeriodMs;
  if (!cycle.Start(running_->data(), world_->Now())) return kCyclePeriodMs;
  running_->CountCycle();
  last_drove_ = Now();
  drove_ever_ = true;
  events_->Drove(index_, running_->version());
  if (cycle.EndWaits() && !cycle.EndDone(world_->Now())) {
    waiting_end_ = true;
    wait_since_ = Now();
    return kCyclePeriodMs;
  }
  cycle.Ended(world_->Now());
  return kCyclePeriodMs;
}

void SimUnit::Finish(Request& r) { r.answered = true; }

uint32_t SimUnit::OwnerPass() {
  if (request_ == nullptr || request_->answered) return kCyclePeriodMs;
  Request& r = *request_;
  if (Now() < r.due) return r.due - Now();
  RoleView& view = unit_->view;
  OwnerAnswer& a = r.answer;
  switch (r.what) {
    case OwnerRequest::kTakeOver:
    case OwnerRequest::kResume: {
      view.passive = false;
      std::unique_ptr<HeldApplication> with = std::move(r.with);
      // Now and then an application does not start (its drivers do not open).
      if (with == nullptr || running_ != nullptr || Jitter(0, 99) < 3) {
        view.passive = true;
        a.status = 1;
        with.reset();  // released when it cannot run
        events_->StartFailed(index_, r.what);
        break;
      }
      running_.reset(static_cast<SimApplication*>(with.release()));
      StartCycle(r.what);
      a.status = 0;
      break;
    }
    case OwnerRequest::kColdStart: {
      view.passive = false;
      const uint32_t epoch = SimCodeEpoch(code_);
      if (epoch == 0 || running_ != nullptr) {
        a.status = 1;
        break;
      }
      running_ = std::make_unique<SimApplication>(this, epoch);
      StartCycle(r.what);
      a.status = 0;
      break;
    }
    case OwnerRequest::kGiveUp:
      r.with.reset();
      a.status = 0;
      break;
    case OwnerRequest::kYield:
      a.status = YieldApplication(running_app_.get(), &a.application);
      if (a.status == 0) view.passive = true;
      break;
    case OwnerRequest::kHandOver: {
      if (r.hand_over == nullptr) {
        r.hand_over = std::make_unique<HandOverRun>(unit_->server, running_app_.get(), world_->Now());
      }
      const HandOverRun::Step step = r.hand_over->Next(world_->Now());
      if (step == HandOverRun::Step::kGoesOn) return 1;
      if (step == HandOverRun::Step::kRefused) {
        a.status = 1;
        a.why = r.hand_over->why;
      } else {
        a.status = 0;
        a.application = std::move(r.hand_over->kept);
        view.passive = true;
      }
      break;
    }
  }
  Finish(r);
  return kCyclePeriodMs;
}

void SimUnit::AskSwitch() {
  if (unit_ != nullptr) unit_->role->AskSwitchToPassive();
}

bool SimUnit::Download(uint32_t epoch) {
  if (unit_ == nullptr || !unit_->view.active.load() || request_ != nullptr || running_ == nullptr) return false;
  // The workbench stops the application, stores the new code and starts it.
  SetServerAppRunning(unit_->server, false);
  running_.reset();
  code_ = SimCode(epoch);
  running_ = std::make_unique<SimApplication>(this, epoch);
  StartCycle(OwnerRequest::kColdStart, true);
  NotifyCodeChanged(unit_->server);
  return true;
}

std::string SimUnit::query() const {
  if (unit_ == nullptr) return "";
  const RedundancyServer* s = unit_->server;
  return RedundancyStateText(UnitState{unit_->view.active.load(), UnitFollows(*unit_, world_->Now()),
                                       s != nullptr && s->active_link.load() != -1,
                                       s != nullptr && s->partner_running.load()});
}

}  // namespace velmora::sim
