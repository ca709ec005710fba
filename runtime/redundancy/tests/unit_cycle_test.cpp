// What the layer does at the application's cycle: the cycle's end waits for
// its data to reach the partner, and that wait is the layer's own, not a
// pause of the unit; a cycle that begins long after the last one ended had
// the unit held up, and its outputs are held until the role machine has
// taken that pause. A unit whose partner stops acknowledging its data, on a
// clock the test drives, its server's passes called by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/trace_print.h"
#include "foundation/vmdb.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/redundancy_unit.h"
#include "redundancy/role_feed.h"
#include "redundancy/tests/layer_fixture.h"
#include "redundancy/tests/trace_collector.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace redundancy_testing;

// The partner's end of LAN 1, from 127.0.0.2; what the server sends is read
// while the test passes the server.
class PartnerLink {
 public:
  explicit PartnerLink(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Address("127.0.0.2");
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = Address("127.0.0.1");
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~PartnerLink() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What has come, without waiting.
  void Read(std::string* into) {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) into->append(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class UnitCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTraces();
    SetTraceOutput(CollectTrace);
    world_.SetLan(1, "127.0.0.1");
    world_.SetLan(2, "127.0.0.5");
    world_.WithoutSerialLine();
    world_.DriveClock(100000);
    unit_.Open(kAliveLinkConfig, 0);
    ASSERT_NE(unit_.server, nullptr);
    vmdb_ = SmallVmdb();
  }
  void TearDown() override {
    unit_.Close();
    FreeVmdb(vmdb_);
    SetTraceOutput(TraceToStandardError);
  }
  // Passes the server until the partner has `n` bytes more than it took.
  std::string Await(PartnerLink& partner, size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (in_.size() < n && std::chrono::steady_clock::now() < end) {
      ServerPass(unit_.server);
      partner.Read(&in_);
      if (in_.size() < n) std::this_thread::sleep_for(1ms);
    }
    const std::string got = in_.substr(0, std::min(n, in_.size()));
    in_.erase(0, got.size());
    return got;
  }
  // A whole data exchange as it comes after its header.
  bool AwaitExchange(PartnerLink& partner) {
    if (Await(partner, 4) != "{MD}") return false;
    for (;;) {
      const std::string table = Await(partner, 1);
      if (table.size() != 1) return false;
      if (static_cast<uint8_t>(table[0]) == kExchangeEnd) return true;
      const std::string head = Await(partner, 8);
      if (head.size() != 8) return false;
      const auto* h = reinterpret_cast<const uint8_t*>(head.data());
      const uint32_t length = static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
      if (Await(partner, length).size() != length) return false;
    }
  }
  size_t Pauses() {
    size_t n = 0;
    for (const Observation& o : told_.All()) n += o.what == Seen::kPaused;
    return n;
  }

  TestWorld world_;
  TestOwner owner_;
  RedundancyUnit unit_{1, &world_, &owner_};
  FeedLog told_{&unit_.feed};
  Vmdb* vmdb_ = nullptr;
  std::string in_;
};

TEST_F(UnitCycleTest, TheExchangeWaitIsNoPauseAndAPauseHoldsTheOutputsUntilTaken) {
  UnitCycle& cycle = unit_.cycle;
  cycle.ThreadStart(vmdb_);
  SetServerRole(unit_.server, 'M');
  SetServerAppRunning(unit_.server, true);
  PartnerLink partner(RedundancyServerPort(unit_.server));
  ASSERT_TRUE(partner.connected());
  ASSERT_EQ(Await(partner, 4), "{MR}");
  partner.Send("{SR}");
  ASSERT_EQ(Await(partner, 4), "{MR}") << "the partner holds its copy";

  // The first exchange sends everything, and the cycle does not wait for it.
  ASSERT_TRUE(cycle.Start(vmdb_, world_.Now()));
  EXPECT_FALSE(cycle.EndWaits());
  partner.Send("{SR}");
  ASSERT_TRUE(AwaitExchange(partner));
  partner.Send("{SR}");
  ASSERT_EQ(Await(partner, 4), "{MR}");
  cycle.Ended(world_.Now());

  // The next cycle's data go out and are never acknowledged: its end waits
  // the whole send wait, in polls of 10 ms, as the runtime's cycle does.
  world_.Advance(10);
  ASSERT_TRUE(cycle.Start(vmdb_, world_.Now()));
  ASSERT_TRUE(cycle.EndWaits());
  partner.Send("{SR}");
  ASSERT_TRUE(AwaitExchange(partner));
  bool done = cycle.EndDone(world_.Now());
  for (uint32_t waited = 0; !done && waited < kCycleSendWaitMs; waited += 10) {
    world_.Advance(10);
    ServerPass(unit_.server);
    done = cycle.EndDone(world_.Now());
  }
  ASSERT_FALSE(done) << "no acknowledgement came";
  cycle.EndTimedOut();
  cycle.Ended(world_.Now());
  EXPECT_TRUE(Traced("S> ALERT: timeout sending data!"));

  EXPECT_TRUE(cycle.Start(vmdb_, world_.Now())) << "the cycle after the wait runs at once";
  EXPECT_EQ(Pauses(), 0u) << "the layer's own wait is no pause of the unit";
  cycle.Ended(world_.Now());

  // A cycle that begins 450 ms after the last one ended: the unit was held up.
  world_.Advance(450);
  EXPECT_FALSE(cycle.Start(vmdb_, world_.Now())) << "its outputs are held";
  ASSERT_EQ(Pauses(), 1u);
  uint32_t seq = 0;
  for (const Observation& o : told_.All()) {
    if (o.what == Seen::kPaused) seq = o.seq;
  }
  cycle.Ended(world_.Now());
  world_.Advance(10);
  EXPECT_FALSE(cycle.Start(vmdb_, world_.Now())) << "held until the role machine has taken the pause";
  EXPECT_EQ(Pauses(), 1u) << "one pause";
  cycle.Ended(world_.Now());
  unit_.view.pauses_taken = seq;
  world_.Advance(10);
  EXPECT_TRUE(cycle.Start(vmdb_, world_.Now())) << "taken: the outputs go on";
  cycle.Ended(world_.Now());
}

}  // namespace
}  // namespace velmora
