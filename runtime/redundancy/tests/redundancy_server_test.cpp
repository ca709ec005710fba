// The redundancy server against a scripted partner written from the message
// table alone: plain sockets bound to the partner's address (LAN 1 is
// 127.0.0.1 here, so the partner comes from 127.0.0.2; LAN 2 is 127.0.0.5,
// the partner's 127.0.0.6), bytes spelled out. The server's passes run on a
// pass thread, as on the controller; the test stands where the cycle thread
// and the role thread stand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "redundancy/blocks/redundancy_blocks.h"
#include "redundancy/hand_over.h"
#include "redundancy/pass_thread.h"
#include "redundancy/redundancy_query.h"
#include "redundancy/partner_asking.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/tests/layer_fixture.h"
#include "redundancy/tests/trace_collector.h"
#include "supervisor/code_blocks.h"
#include "vm/block_tables.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

using namespace redundancy_testing;

// The partner's end: a plain blocking socket from a chosen local address.
class Partner {
 public:
  Partner(const char* from, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_aton(from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_aton("127.0.0.1", &remote.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~Partner() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const Bytes& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // Exactly n bytes, or fewer when the server closed or `wait` passed.
  Bytes Receive(size_t n, std::chrono::milliseconds wait = 10s) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t r = recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  bool ClosedByServer(int wait_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

uint32_t BigEndian(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
         static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
}

// The server's world, which can look at the server's record at the moment a
// pass traces the partner lost: the trace is told once the loss is in the
// record, so a reader that sees the partner gone there may see no more than
// any other reader that finds no partner.
class WatchingWorld : public TestWorld {
 public:
  // From here on every loss is looked at (on the pass's thread).
  void WatchLosses(RedundancyServer* server) { watched_ = server; }
  int losses() const { return losses_; }
  // Losses after which a reader still found the exchange, pending data, a
  // running partner or no full transfer due.
  int losses_with_exchange() const { return losses_with_exchange_; }

  void Trace(const char* text) override {
    RedundancyServer* s = watched_.load();
    if (s != nullptr && std::strcmp(text, "S> Client lost") == 0) {
      bool forgotten;
      {
        std::lock_guard<std::mutex> hold(s->exchange_lock);
        forgotten = s->sent_copy.empty() && s->cycle_copy.empty();
      }
      if (!forgotten || !ExchangeDone(s) || s->data_pending.load() || s->partner_running.load() ||
          !s->full_transfer.load()) {
        ++losses_with_exchange_;
      }
      ++losses_;
    }
    TestWorld::Trace(text);
  }

 private:
  std::atomic<RedundancyServer*> watched_{nullptr};
  std::atomic<int> losses_{0}, losses_with_exchange_{0};
};

class RedundancyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.SetLan(1, "127.0.0.1");
    world_.SetLan(2, "127.0.0.5");
    ClearTraces();
    SetTraceOutput(CollectTrace);
    server_ = OpenRedundancyServer(&world_, &feed_, &owner_, 0);
    ASSERT_NE(server_, nullptr);
    port_ = RedundancyServerPort(server_);
    ASSERT_TRUE(passes_.Start([this] { return ServerPass(server_); }, kPriorityTimeCritical));
  }
  void TearDown() override {
    passes_.Stop();
    CloseRedundancyServer(server_);
    if (vmdb_ != nullptr) FreeVmdb(vmdb_);
    SetTraceOutput(TraceToStandardError);
  }
  // A small VMDB: status, 32-bit values (3000 bytes: two pieces) and a table
  // that is not exchanged.
  void MakeVmdb() { vmdb_ = SmallVmdb(750); }
  // The cycle's start as the cycle thread makes it.
  bool CycleStart() { return ExchangeCycleStart(server_, vmdb_, world_.Now()); }
  // What a pass sent after the header "{MD}": records until the end byte,
  // each table and offset kept, and the 32-bit value at `value_at` of the
  // first piece of the 32-bit table when one came.
  bool ReadExchange(Partner* partner, std::vector<std::pair<int, uint32_t>>* records, int32_t* value3 = nullptr) {
    if (partner->Receive(4) != "{MD}") return false;
    for (;;) {
      const Bytes table = partner->Receive(1);
      if (table.size() != 1) return false;
      if (static_cast<uint8_t>(table[0]) == 255) return true;
      const Bytes head = partner->Receive(8);
      const uint32_t length = BigEndian(head, 0);
      const Bytes piece = partner->Receive(length);
      if (piece.size() != length) return false;
      records->emplace_back(static_cast<uint8_t>(table[0]), BigEndian(head, 4));
      if (value3 != nullptr && table[0] == kTable32Bit && BigEndian(head, 4) == 0 && piece.size() >= 16) {
        std::memcpy(value3, piece.data() + 12, 4);
      }
    }
  }
  int32_t* Values() { return VmdbTableAs<int32_t>(vmdb_, kTable32Bit); }
  // The unit active, its application running with a small VMDB to exchange.
  void MakeActiveUnit() {
    MakeVmdb();
    AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
    SetServerRole(server_, 'M');
    SetServerAppRunning(server_, true);
  }
  // A partner just connected to the active unit tells it has a prepared copy.
  void LinkRunningPartner(Partner* partner) {
    ASSERT_EQ(partner->Receive(4), "{MR}");
    partner->Send("{SR}");
    ASSERT_EQ(partner->Receive(4), "{MR}");
    ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  }
  // A VMDB whose class table lists the redundancy blocks among others, each
  // with its class data in table 14, and 8-bit variables for the switches.
  void MakeBlockVmdb() {
    const char* names[] = {"R_TRIG", "getactivertstat", "GETACTIVERTSTAT", "GETACTIVEEXSTAT", "ACTIVERTSWITCH",
                           "ACTIVESYNSWITCH"};
    VmdbTable dir[kVmdbTableCount]{};
    dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
    dir[kTable8Bit] = {0, 0, 1, 0, 8, 8};
    dir[kTableBlockClasses] = {0, 0, sizeof(BlockClass), 0, 6, 6};
    dir[kTableClassData] = {0, 96, 1, 0, 0, 0};
    vmdb_ = AllocateVmdb(ComputeVmdbSize(dir));
    std::memcpy(vmdb_->tables, dir, sizeof dir);
    AssignVmdbAddresses(vmdb_, VmdbSize(vmdb_));
    auto* classes = VmdbTableAs<BlockClass>(vmdb_, kTableBlockClasses);
    for (int i = 0; i < 6; ++i) {
      std::strcpy(classes[i].name, names[i]);
      classes[i].class_data = vmdb_->tables[kTableClassData].address + 16 * i;
    }
  }
  template <class T>
  T& ClassData(int i) {
    return *EngineAs<T>(vmdb_, VmdbTableAs<BlockClass>(vmdb_, kTableBlockClasses)[i].class_data);
  }
  // One execute of a switch block bound as the application's class i binds
  // it: request in BOOL 1, done in BOOL 2.
  uint8_t RunSwitch(const char* name, int i, uint8_t request, uint8_t* previous) {
    VmdbTableData(vmdb_, kTable8Bit)[1] = request;
    const uint16_t list[] = {2, 1, 2};
    RedundancyBlockHandler(name)(kBlockExecute, vmdb_, &ClassData<SwitchBlockData>(i), previous, list + 1);
    return VmdbTableData(vmdb_, kTable8Bit)[2];
  }

  WatchingWorld world_;
  RoleFeed feed_;
  TestOwner owner_;
  RedundancyServer* server_ = nullptr;
  PassThread passes_;
  uint16_t port_ = 0;
  Vmdb* vmdb_ = nullptr;
};

TEST_F(RedundancyServerTest, StatusAliveAndActiveLink) {
  Partner partner("127.0.0.2", port_);
  ASSERT_TRUE(partner.connected());
  EXPECT_EQ(partner.Receive(4), "{?0}") << "a status as soon as the link is accepted";
  partner.Send("{SA}");
  EXPECT_EQ(partner.Receive(4), "{?0}");
  EXPECT_EQ(ActiveLinkNumber(server_), 0) << "an alive message makes no link active";
  SetServerAppRunning(server_, true);
  partner.Send("{S0}");
  EXPECT_EQ(partner.Receive(4), "{?R}");
  EXPECT_EQ(ActiveLinkNumber(server_), 1);
  EXPECT_TRUE(HasPartner(server_));
  EXPECT_FALSE(IsPartnerRunning(server_));
  // A message in two pieces is collected, not dropped.
  partner.Send("{S");
  std::this_thread::sleep_for(20ms);
  partner.Send("R}");
  EXPECT_EQ(partner.Receive(4), "{?R}");
  EXPECT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  EXPECT_TRUE(Traced("S> Client here"));
}

// A passive unit that holds nothing says so in its statuses, to followers
// and askers alike; once it holds data, or runs, or is the main, it says
// what a server always says.
TEST_F(RedundancyServerTest, APassiveServerThatHoldsNothingSaysSo) {
  Partner partner("127.0.0.2", port_);
  ASSERT_TRUE(partner.connected());
  ASSERT_EQ(partner.Receive(4), "{?0}");
  SetServerHoldsNothing(server_, true);
  partner.Send("{SA}");
  EXPECT_EQ(partner.Receive(4), "{?N}");
  Partner asking("127.0.0.3", port_);
  ASSERT_TRUE(asking.connected());
  asking.Send("{?A}");
  EXPECT_EQ(asking.Receive(4), "{?N}");
  SetServerRole(server_, 'M');
  partner.Send("{SA}");
  EXPECT_EQ(partner.Receive(4), "{M0}");
  SetServerRole(server_, '?');
  SetServerAppRunning(server_, true);
  partner.Send("{SA}");
  EXPECT_EQ(partner.Receive(4), "{?R}");
  SetServerAppRunning(server_, false);
  SetServerHoldsNothing(server_, false);
  partner.Send("{SA}");
  EXPECT_EQ(partner.Receive(4), "{?0}");
}

// A connection from neither partner address is no link: closed, after the
// status when it asks for it with an alive message. The partner keeps one
// connection a LAN: a new one from its LAN 2 address means it gave the old
// one up, and takes its place at once.
TEST_F(RedundancyServerTest, StrangersAreToldOnlyWhenTheyAskAndANewLinkForALanReplacesTheOld) {
  Partner stranger("127.0.0.9", port_);
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedByServer());
  Partner asking("127.0.0.9", port_);
  asking.Send("{SA}");
  EXPECT_EQ(asking.Receive(4), "{?0}");
  EXPECT_TRUE(asking.ClosedByServer());
  EXPECT_FALSE(HasPartner(server_)) << "an asking unit is no partner";
  Partner lan2("127.0.0.6", port_);
  EXPECT_EQ(lan2.Receive(4), "{?0}") << "LAN 2's partner address";
  lan2.Send("{S0}");
  EXPECT_EQ(lan2.Receive(4), "{?0}");
  ASSERT_EQ(ActiveLinkNumber(server_), 2);
  Partner again("127.0.0.6", port_);
  EXPECT_EQ(again.Receive(4), "{?0}") << "the new link is answered at once";
  EXPECT_TRUE(lan2.ClosedByServer()) << "the old one is closed";
  EXPECT_TRUE(WaitFor([&] { return ActiveLinkNumber(server_) == 0; })) << "it was the active link";
  EXPECT_TRUE(Traced("S> Client lost"));
}

TEST_F(RedundancyServerTest, CodeCrcAndCode) {
  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{?0}");
  partner.Send("{S1}");
  const Bytes none = partner.Receive(12);
  ASSERT_EQ(none.size(), 12u);
  EXPECT_EQ(none.substr(0, 4), "{?1}");
  EXPECT_EQ(BigEndian(none, 4), 0xFFFFFFFFu) << "no code at all";
  EXPECT_EQ(BigEndian(none, 8), 0u);

  BlockManager blocks{};
  std::vector<uint8_t> code(5000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7);
  code[4996] = 0x78, code[4997] = 0x56, code[4998] = 0x34, code[4999] = 0x12;
  blocks.code.block = code.data();
  blocks.code.size = static_cast<uint32_t>(code.size());
  SetCodeSnapshot(server_, &blocks);
  partner.Send("{S1}");
  const Bytes crc = partner.Receive(12);
  EXPECT_EQ(BigEndian(crc, 4), 0x12345678u) << "the block's last four bytes, low byte first";
  EXPECT_EQ(BigEndian(crc, 8), 5000u);
  partner.Send("{S2}");
  const Bytes sent = partner.Receive(5000);
  EXPECT_EQ(sent, Bytes(code.begin(), code.end()));
  code.assign(code.size(), 0);  // the server sends its own copy
  EXPECT_TRUE(Traced("S> Send app code to slave"));
}

TEST_F(RedundancyServerTest, DataExchangeSendsAllThenOnlyChangedPieces) {
  MakeActiveUnit();
  Partner partner("127.0.0.2", port_);
  ASSERT_NO_FATAL_FAILURE(LinkRunningPartner(&partner));

  Values()[10] = 42;
  EXPECT_TRUE(CycleStart());
  partner.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> first;
  ASSERT_TRUE(ReadExchange(&partner, &first));
  const std::vector<std::pair<int, uint32_t>> whole = {{kTableStatus, 0}, {kTable32Bit, 0}, {kTable32Bit, 2048}};
  EXPECT_EQ(first, whole) << "exchanged tables whole, in pieces of 2048; table 24 never";
  partner.Send("{SR}");  // the acknowledgement
  EXPECT_EQ(partner.Receive(4), "{MR}") << "the message that carried data is answered after the pass";
  EXPECT_TRUE(WaitFor([&] { return Traced("S> Complete app data sent to slave - system is ready"); }));
  EXPECT_TRUE(WaitFor([&] { return ExchangeDone(server_); })) << "the cycle's end waits no more";
  ExchangeCycleEnded(server_);

  Values()[600] = 7;  // byte 2400: the second piece
  ASSERT_TRUE(WaitFor([&] { return CycleStart(); }));
  EXPECT_FALSE(ExchangeDone(server_)) << "the cycle's end waits for this one";
  partner.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> second;
  ASSERT_TRUE(ReadExchange(&partner, &second));
  EXPECT_EQ(second, (std::vector<std::pair<int, uint32_t>>{{kTable32Bit, 2048}}));
  partner.Send("{SR}");
  EXPECT_EQ(partner.Receive(4), "{MR}");
  EXPECT_TRUE(WaitFor([&] { return ExchangeDone(server_); }));
  ExchangeCycleEnded(server_);

  ASSERT_TRUE(WaitFor([&] { return CycleStart(); }));
  partner.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> none;
  ASSERT_TRUE(ReadExchange(&partner, &none));
  EXPECT_TRUE(none.empty()) << "no change: the header and the end byte only";
  partner.Send("{SR}");
  EXPECT_EQ(partner.Receive(4), "{MR}");
  FeedLog told(&feed_);
  EXPECT_TRUE(WaitFor([&] { return told.Count(Seen::kPartnerTookData) == 3; }))
      << "each acknowledgement told to the role machine";
}

// The partner's link while an exchange awaits its acknowledgement: the pass
// goes on serving the idle link, and drops the active one once the link
// time-out has passed without the acknowledgement.
TEST_F(RedundancyServerTest, AnExchangeAwaitingItsAcknowledgementKeepsTheIdleLinkServed) {
  MakeActiveUnit();
  Partner lan1("127.0.0.2", port_);
  ASSERT_NO_FATAL_FAILURE(LinkRunningPartner(&lan1));
  Partner lan2("127.0.0.6", port_);
  ASSERT_EQ(lan2.Receive(4), "{MR}");
  ASSERT_TRUE(WaitFor([&] { return CycleStart(); }));
  lan1.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> records;
  ASSERT_TRUE(ReadExchange(&lan1, &records));
  const auto sent = std::chrono::steady_clock::now();

  int answered = 0;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() - sent < 10s) {
    lan2.Send("{SA}");
    if (lan2.Receive(4) == "{MR}") ++answered;
    std::this_thread::sleep_for(20ms);
    dropped = lan1.ClosedByServer(0);
  }
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(dropped) << "no acknowledgement: the active link goes";
  // Asked every 20 ms or so, and answered at once.
  EXPECT_GE(answered, static_cast<int>(kLinkTimeoutMs / 50)) << "the idle link is served meanwhile";
  EXPECT_GE(waited, std::chrono::milliseconds(kLinkTimeoutMs - 50)) << "the acknowledgement had its time";
  EXPECT_LT(waited, std::chrono::milliseconds(kIdleLinkTimeoutMs)) << "the link time-out, not the idle one";
  EXPECT_TRUE(WaitFor([&] { return Traced("S> Client lost"); }));
  EXPECT_FALSE(HasPartner(server_));
  EXPECT_TRUE(ExchangeDone(server_)) << "the cycle's end waits no more";
  lan2.Send("{SA}");
  EXPECT_EQ(lan2.Receive(4), "{MR}") << "LAN 2 stays linked";
}

TEST_F(RedundancyServerTest, APartnerThatPreparesItsCopyAgainGetsEveryTable) {
  MakeActiveUnit();
  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{MR}");
  // Counts the records of one pass, which the partner then acknowledges.
  const auto pass = [&]() -> int {
    if (!WaitFor([&] { return CycleStart(); })) return -1;
    partner.Send("{SR}");
    std::vector<std::pair<int, uint32_t>> records;
    if (!ReadExchange(&partner, &records)) return -1;
    partner.Send("{SR}");
    if (partner.Receive(4) != "{MR}") return -1;
    ExchangeCycleEnded(server_);
    return static_cast<int>(records.size());
  };
  partner.Send("{SR}");
  ASSERT_EQ(partner.Receive(4), "{MR}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  EXPECT_EQ(pass(), 3) << "the first exchange: every piece";
  EXPECT_EQ(pass(), 0) << "nothing changed";
  partner.Send("{S0}");  // the partner gave its copy up (the code changed) ...
  ASSERT_EQ(partner.Receive(4), "{MR}");
  ASSERT_TRUE(WaitFor([&] { return !IsPartnerRunning(server_); }));
  partner.Send("{SR}");  // ... and built a new one from the code
  ASSERT_EQ(partner.Receive(4), "{MR}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  EXPECT_EQ(pass(), 3) << "every piece again, though nothing changed here";
}

TEST_F(RedundancyServerTest, APartnerWithoutAPreparedApplicationGetsNoData) {
  MakeVmdb();
  AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
  SetServerRole(server_, 'M');
  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{M0}");
  partner.Send("{SR}");
  ASSERT_EQ(partner.Receive(4), "{M0}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  EXPECT_TRUE(CycleStart());
  partner.Send("{S0}");
  EXPECT_EQ(partner.Receive(4), "{M0}") << "a status, no data";
  EXPECT_TRUE(WaitFor([&] { return !server_->data_pending.load(); }));
}

TEST_F(RedundancyServerTest, NotificationsQueriesAndSilence) {
  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{?0}");
  const UnitForQuery active{true, false};
  EXPECT_EQ(AnswerRedundancyText(server_, "j8red?", active), "j8red=S;c=0;");
  partner.Send("{S0}");
  ASSERT_EQ(partner.Receive(4), "{?0}");
  ASSERT_TRUE(WaitFor([&] { return HasPartner(server_); }));
  EXPECT_EQ(AnswerRedundancyText(server_, "j8red?", active), "j8red=S;c=U;");
  EXPECT_EQ(AnswerRedundancyText(server_, "hello", active), std::nullopt);
  server_->requests |= kRequestSwitchToPassive;
  EXPECT_TRUE(TakeSwitchRequest(server_));
  EXPECT_FALSE(TakeSwitchRequest(server_)) << "a request is taken once";

  NotifyCodeChanged(server_);
  server_->requests |= kRequestSyncLanChange;
  partner.Send("{S0}");
  EXPECT_EQ(partner.Receive(4), "{?S}") << "the sync LAN change goes first";
  partner.Send("{SR}");
  EXPECT_EQ(partner.Receive(4), "{?3}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  // Silence while the partner runs: dropped after more than 500 ms.
  EXPECT_TRUE(partner.ClosedByServer());
  EXPECT_TRUE(WaitFor([&] { return Traced("S> Client lost"); }));
  EXPECT_FALSE(HasPartner(server_));
}

// The query's answers tell the unit's state: an active unit its partner's,
// a passive one whether it follows.
TEST_F(RedundancyServerTest, TheQueryTellsTheUnitsState) {
  const auto answer = [this](const char* text, bool active, bool following) {
    return AnswerRedundancyText(server_, text, UnitForQuery{active, following});
  };
  EXPECT_EQ(answer("j8red?", false, false), "j8red=C;c=0;") << "passive, following no one";
  EXPECT_EQ(answer("j8red?", false, true), "j8red=C;") << "passive, following its partner";
  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{?0}");
  partner.Send("{SR}");
  ASSERT_EQ(partner.Receive(4), "{?0}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  EXPECT_EQ(answer("j8red?", true, false), "j8red=S;c=R;");
  EXPECT_EQ(answer("j8red?", false, false), "j8red=C;c=0;") << "a linked server does not make the unit active";
  EXPECT_EQ(answer("j8red:PASSIVE", true, false), std::nullopt) << "the switch's answer is the layer's";
}

// The running application as the hand-over sees it: its cycle pauses at once.
class PausingApplication : public RunningApplication {
 public:
  explicit PausingApplication(Vmdb* vmdb) : vmdb_(vmdb) {}
  bool PauseCycle() override {
    paused = true;
    return vmdb_ != nullptr;
  }
  void ContinueCycle() override { continued = true; }
  Vmdb* data() override { return vmdb_; }
  std::unique_ptr<HeldApplication> KeepPaused() override { return std::make_unique<TestHeld>(); }
  bool paused = false, continued = false;

 private:
  Vmdb* vmdb_;
};

// The hand-over's steps, called as the owner calls them, until one ends it
// or 10 s have passed.
HandOverRun::Step StepUntil(HandOverRun& run, TestWorld& world, const std::function<bool()>& stop_early) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  HandOverRun::Step step = HandOverRun::Step::kGoesOn;
  while (step == HandOverRun::Step::kGoesOn && !stop_early() && std::chrono::steady_clock::now() < end) {
    step = run.Next(world.Now());
    if (step == HandOverRun::Step::kGoesOn) std::this_thread::sleep_for(1ms);
  }
  return step;
}

// The partner is asked for a sign of life after the switch was asked for, and
// for the acknowledgement of the application's last data: a record that still
// shows a partner which hung since does not pass.
TEST_F(RedundancyServerTest, ASwitchNeedsAPartnerThatAnswersNowAndTakesTheLastData) {
  MakeActiveUnit();
  Partner partner("127.0.0.2", port_);
  ASSERT_NO_FATAL_FAILURE(LinkRunningPartner(&partner));

  PausingApplication application(vmdb_);
  HandOverRun run(server_, &application, world_.Now());
  EXPECT_EQ(run.Next(world_.Now()), HandOverRun::Step::kGoesOn) << "the partner has not answered since";
  EXPECT_FALSE(application.paused);
  // The last data: the whole VMDB as the paused cycle left it.
  Values()[3] = 1234;
  partner.Send("{SR}");
  ASSERT_EQ(partner.Receive(4), "{MR}");
  ASSERT_EQ(StepUntil(run, world_, [&] { return server_->data_pending.load(); }), HandOverRun::Step::kGoesOn);
  ASSERT_TRUE(server_->data_pending.load()) << "queued once the partner answered";
  EXPECT_TRUE(application.paused);
  partner.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> records;
  int32_t value3 = 0;
  ASSERT_TRUE(ReadExchange(&partner, &records, &value3));
  EXPECT_EQ(value3, 1234) << "they go with the partner's next status";
  EXPECT_EQ(run.Next(world_.Now()), HandOverRun::Step::kGoesOn) << "not acknowledged yet";
  partner.Send("{SR}");  // the acknowledgement
  EXPECT_EQ(StepUntil(run, world_, [] { return false; }), HandOverRun::Step::kDone);
  EXPECT_NE(run.kept, nullptr) << "the paused application, kept aside";
  EXPECT_FALSE(application.continued);
  EXPECT_EQ(partner.Receive(4), "{MR}");

  // A partner that stays silent (hung) is refused within the link time-out,
  // before the application is paused, and dropped for its silence.
  PausingApplication silent_case(vmdb_);
  HandOverRun silent(server_, &silent_case, world_.Now());
  EXPECT_EQ(StepUntil(silent, world_, [] { return false; }), HandOverRun::Step::kRefused);
  EXPECT_STREQ(silent.why, "the partner does not answer");
  EXPECT_FALSE(silent_case.paused);
  EXPECT_TRUE(WaitFor([&] { return !HasPartner(server_); })) << "dropped for its silence";
  PausingApplication alone_case(vmdb_);
  HandOverRun alone(server_, &alone_case, world_.Now());
  EXPECT_EQ(alone.Next(world_.Now()), HandOverRun::Step::kRefused) << "no partner at all: at once";
}

// A reset asked of the server is carried out at its next pass: the partner
// dropped, the exchange forgotten, the cycle's end no longer waiting; the
// role and the application's state stay as the role thread set them. A
// partner that comes back gets every table again.
TEST_F(RedundancyServerTest, AResetDropsTheRunningPartnerAtTheNextPass) {
  // Time stands still: the only loss of the partner is the reset's.
  world_.DriveClock(world_.Now());
  MakeActiveUnit();
  {
    Partner partner("127.0.0.2", port_);
    ASSERT_NO_FATAL_FAILURE(LinkRunningPartner(&partner));
    ASSERT_TRUE(WaitFor([&] { return CycleStart(); }));
    world_.WatchLosses(server_);
    ResetRedundancyServer(server_);
    EXPECT_TRUE(partner.ClosedByServer());
    EXPECT_TRUE(WaitFor([&] { return !HasPartner(server_); }));
    // The loss is traced after it shows: waited for, not taken as told.
    EXPECT_TRUE(WaitFor([&] { return world_.losses() > 0; }));
    world_.WatchLosses(nullptr);
    EXPECT_EQ(world_.losses(), 1);
    EXPECT_EQ(world_.losses_with_exchange(), 0) << "the exchange was still there when the partner was gone";
    EXPECT_TRUE(ExchangeDone(server_)) << "the data copied for the partner are no longer sent";
    EXPECT_EQ(server_->role.load(), 'M');
    EXPECT_TRUE(server_->app_running.load());
    std::lock_guard<std::mutex> hold(server_->exchange_lock);
    EXPECT_TRUE(server_->sent_copy.empty()) << "the exchange is forgotten";
  }
  EXPECT_FALSE(CycleStart()) << "nothing to copy for";

  AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
  Partner partner("127.0.0.2", port_);
  ASSERT_NO_FATAL_FAILURE(LinkRunningPartner(&partner));
  ASSERT_TRUE(WaitFor([&] { return CycleStart(); }));
  partner.Send("{SR}");
  std::vector<std::pair<int, uint32_t>> records;
  ASSERT_TRUE(ReadExchange(&partner, &records));
  EXPECT_EQ(records.size(), 3u) << "every piece";
  partner.Send("{SR}");
  EXPECT_EQ(partner.Receive(4), "{MR}");
}

// A reset forgets the exchange of the application attached when it was
// asked for: one that runs again before the pass has carried the reset out
// (the kept application resuming while the server's thread waited for the
// processor) keeps its own, and its partner is served again.
TEST_F(RedundancyServerTest, AResetForgetsOnlyTheExchangeItWasAskedFor) {
  MakeVmdb();
  passes_.Stop();
  const auto exchange_held = [&] {
    std::lock_guard<std::mutex> hold(server_->exchange_lock);
    return !server_->sent_copy.empty();
  };
  AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
  ResetRedundancyServer(server_);
  AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
  ServerPass(server_);
  EXPECT_TRUE(exchange_held()) << "the application running again keeps its exchange";
  ResetRedundancyServer(server_);
  ServerPass(server_);
  EXPECT_FALSE(exchange_held()) << "a reset asked while it runs forgets it";
}

// A unit handing its application over is held up for its partner: its
// connection is taken and never answered, and no link forms, until the hold
// ends; a unit that asks what this one is gets its status and the
// connection closes.
TEST_F(RedundancyServerTest, PartnersHeldOffAreTakenUnansweredAndAskersAnswered) {
  HoldOffPartners(server_, true);
  SetServerRole(server_, '?');
  {
    Partner held("127.0.0.2", port_);
    ASSERT_TRUE(held.connected()) << "the kernel takes the connection";
    EXPECT_EQ(held.Receive(4, 300ms), "") << "no status while held off";
    held.Send("{S0}");
    EXPECT_EQ(held.Receive(4, 300ms), "") << "a follower's word is not answered either";
    EXPECT_FALSE(HasPartner(server_));
    Partner asking("127.0.0.2", port_);
    asking.Send(kAskingMessage);
    EXPECT_EQ(asking.Receive(4), "{?0}");
    EXPECT_TRUE(asking.ClosedByServer());
  }
  HoldOffPartners(server_, false);
  EXPECT_TRUE(WaitFor([&] {
    Partner partner("127.0.0.2", port_);
    return partner.connected() && partner.Receive(4) == "{?0}";
  })) << "linked again once the hold ends";
  EXPECT_EQ(RedundancyServerPort(server_), port_);
}

TEST_F(RedundancyServerTest, TheApplicationsBlocksAreBoundByNameAndFedEveryCycle) {
  MakeBlockVmdb();
  ClassData<RealTimeStatusData>(1).valid = 7;
  AttachExchangeData(server_, VmdbSize(vmdb_), vmdb_);
  EXPECT_NE(server_->block_number, 0);
  EXPECT_EQ(ClassData<SwitchBlockData>(4).server, static_cast<uint32_t>(server_->block_number));
  EXPECT_EQ(ClassData<SwitchBlockData>(5).server, static_cast<uint32_t>(server_->block_number));
  ExchangeCycleStart(server_, vmdb_, world_.Now());
  EXPECT_EQ(ClassData<RealTimeStatusData>(1).valid, 7) << "names are compared with their case";
  const RealTimeStatusData& rt = ClassData<RealTimeStatusData>(2);
  const ExtendedStatusData& ex = ClassData<ExtendedStatusData>(3);
  EXPECT_EQ(rt.valid, 1);
  EXPECT_EQ(rt.partner_link_up, 0);
  EXPECT_EQ(ex.active_link, 0u);
  EXPECT_EQ(ex.runtime_mode, 0u) << "the supervisor's mode: standard in this process";

  Partner partner("127.0.0.2", port_);
  ASSERT_EQ(partner.Receive(4), "{?0}");
  partner.Send("{SR}");
  ASSERT_EQ(partner.Receive(4), "{?0}");
  ASSERT_TRUE(WaitFor([&] { return IsPartnerRunning(server_); }));
  MarkSwitchedToActive(server_, 250);
  ExchangeCycleStart(server_, vmdb_, world_.Now());
  EXPECT_EQ(rt.partner_link_up, 1);
  EXPECT_EQ(rt.partner_running, 1);
  EXPECT_EQ(rt.just_switched, 1);
  EXPECT_EQ(rt.swap_time_ms, 250u);
  EXPECT_EQ(rt.send_timeouts, 0u);
  EXPECT_EQ(ex.active_link, 1u);
  EXPECT_EQ(ex.lan1_up, 1);
  EXPECT_EQ(ex.lan2_up, 0);

  uint8_t previous = 0;
  EXPECT_EQ(RunSwitch(kSwitchToPassiveBlock, 4, 1, &previous), 0) << "the first cycle after a takeover";
  EXPECT_FALSE(TakeSwitchRequest(server_));
  ExchangeCycleEnded(server_);
  ExchangeCycleStart(server_, vmdb_, world_.Now());
  EXPECT_EQ(rt.just_switched, 0);
  EXPECT_EQ(RunSwitch(kSwitchToPassiveBlock, 4, 0, &previous), 0);
  EXPECT_EQ(RunSwitch(kSwitchToPassiveBlock, 4, 1, &previous), 1);
  EXPECT_TRUE(TakeSwitchRequest(server_));

  uint8_t sync_previous = 0;
  EXPECT_EQ(RunSwitch(kSyncLanSwitchBlock, 5, 1, &sync_previous), 1);
  partner.Send("{SR}");
  EXPECT_EQ(partner.Receive(4), "{?S}") << "the partner is told to change the sync LAN";

  ClassData<SwitchBlockData>(4).server ^= 0x100;  // a number of another process
  EXPECT_EQ(RunSwitch(kSwitchToPassiveBlock, 4, 0, &previous), 0);
  EXPECT_EQ(RunSwitch(kSwitchToPassiveBlock, 4, 1, &previous), 0);
  EXPECT_FALSE(TakeSwitchRequest(server_));
}

TEST(RedundancyQueryFrame, TextAndReply) {
  const auto frame = [](uint8_t kind, const Bytes& text, int extra_length = 0) {
    Bytes f = "J8";
    const size_t length = text.size() + 1 + extra_length;
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
    f += static_cast<char>(kind);
    return f + text;
  };
  const auto text = [](const Bytes& f) {
    return RedundancyQueryText(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  };
  EXPECT_EQ(text(frame(128, Bytes("j8red?") + '\0')), "j8red?");
  EXPECT_EQ(text(frame(128, "j8red?")), "j8red") << "the last byte ends the text whatever it is";
  EXPECT_EQ(text(frame(128, Bytes("j8red:PASSIVE") + '\0')), "j8red:PASSIVE");
  EXPECT_EQ(text(frame(128, Bytes("a\0bc") + '\0')), "a") << "the text ends at its first NUL";
  EXPECT_EQ(text(frame(1, Bytes("j8red?") + '\0')), "") << "another kind";
  EXPECT_EQ(text(frame(128, Bytes("j8red?") + '\0', 1)), "") << "a length beyond the bytes";
  EXPECT_EQ(text(frame(128, "")), "") << "no text at all";
  EXPECT_EQ(text("J8"), "");

  const Bytes request = frame(128, Bytes("j8red?") + '\0');
  uint8_t out[1036];
  const uint32_t n = BuildRedundancyReply(reinterpret_cast<const uint8_t*>(request.data()), "j8red=C;", out);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(out), n), Bytes("J8\0\x0a\x80j8red=C;\0", 14));
}

}  // namespace
}  // namespace velmora
