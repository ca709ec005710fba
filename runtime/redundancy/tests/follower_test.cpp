// The follower of a passive unit against a scripted active partner: its
// redundancy server on loopback (LAN 1 is 127.0.0.1, so the follower comes
// from 127.0.0.2; its end of LAN 2 is an address this host does not own, so
// that link never connects), and its alive frames played on a socat pty pair
// mapped to COM5. The follower runs on a thread of the test, as on the standby thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address_not_owned.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsdk_sim.h"
#include "redundancy/alive_frame.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/serial_alive_link.h"
#include "supervisor/code_blocks.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_state.h"
#include "vmasm/vm_assembler.h"
#include "workbench/forwarding_services.h"
#include "redundancy/tests/trace_collector.h"
#include "workbench_client/pty_pair.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using namespace redundancy_testing;

std::vector<uint8_t> CounterImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Followed").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

// The active partner's redundancy server, scripted: a status "{MR}" when a
// link is accepted and after every message, the CRC answer to "{S1}" with the
// code the test gives. Silent, it accepts and says nothing.
class ScriptedServer {
 public:
  explicit ScriptedServer(uint32_t code_crc, uint32_t code_size) : crc_(code_crc), size_(code_size) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::atomic<bool> silent{false};
  // The partner is gone: its link closes and no connection is taken any more.
  void Vanish() { vanish_ = true; }

 private:
  void Run() {
    int peer = -1;
    std::string in;
    while (!stop_) {
      if (vanish_ && listener_ >= 0) {
        if (peer >= 0) close(peer);
        peer = -1;
        close(listener_);
        listener_ = -1;
      }
      pollfd p[2] = {{listener_, POLLIN, 0}, {peer, POLLIN, 0}};
      if (poll(p, 2, 10) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        if (peer >= 0) close(peer);
        peer = accept(listener_, nullptr, nullptr);
        ++accepted_;
        in.clear();
        if (!silent) Send(peer, "{MR}");
        continue;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[64];
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) {
        close(peer);
        peer = -1;
        continue;
      }
      in.append(buffer, static_cast<size_t>(n));
      for (; in.size() >= 4 && !silent; in.erase(0, 4)) Answer(peer, in.substr(0, 4));
    }
    if (peer >= 0) close(peer);
  }
  void Answer(int peer, const std::string& message) {
    if (message != "{S1}") {
      Send(peer, "{MR}");
      return;
    }
    std::string answer = "{M1}";
    for (uint32_t v : {crc_, size_}) {
      for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<char>(v >> shift));
    }
    Send(peer, answer);
  }
  static void Send(int peer, const std::string& bytes) { send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  uint32_t crc_, size_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> vanish_{false};
  std::atomic<int> accepted_{0};
};

// The binding connections, counted; the test may act while they open.
class CountedBindings : public ForwardingNetworkServices {
 public:
  int OpenBindingConnections(Vmdb*) override {
    ++opened;
    if (on_open) on_open();
    return 0;
  }
  void CloseBindingConnections(Vmdb*) override { ++closed; }
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::function<void()> on_open;
};

std::atomic<bool> stop_requested{false};
bool StopRequested() { return stop_requested.load(); }

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("follower_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    kovsim_SetProgramDirectory(dir_.c_str());
    RuntimeConfig config = DefaultRuntimeConfig();
    inet_aton("127.0.0.1", reinterpret_cast<in_addr*>(&config.lan1_address));
    // LAN 2's partner address is the one before an address this host does
    // not own: the follower's end of that link cannot be bound.
    const uint32_t not_owned = test::AddressNotOwnedHere();
    ASSERT_NE(not_owned, 0u) << "this host owns every test address";
    config.lan2_address = not_owned;
    reinterpret_cast<uint8_t*>(&config.lan2_address)[3] = 1;
    std::ofstream(dir_ / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
    LoadRuntimeConfig();
    const std::vector<uint8_t> code = CounterImage();
    std::ofstream(dir_ / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    const size_t n = code.size();
    code_crc_ = static_cast<uint32_t>(code[n - 4] | code[n - 3] << 8 | code[n - 2] << 16 | code[n - 1] << 24);
    code_size_ = static_cast<uint32_t>(n);
    ClearTraces();
    SetTraceOutput(CollectTrace);
    InstallNetworkServices(&services_);
    Runtime().runtime_mode = 2;
    InitBlockManager(&blocks_, 0);
    pair_ = std::make_unique<wbclient::PtyPair>(dir_, 5);
    ASSERT_TRUE(pair_->ok()) << "socat pty pair";
    ASSERT_TRUE(OpenAliveLink(kAliveLinkConfig));
    // A local port of the test's own, so that runs side by side do not meet.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    RedundancyPortSettings().link_local = ntohs(local.sin_port);
    close(probe);
    client_ = CreateRedundancyClient();
  }
  void TearDown() override {
    EndFollowing();
    DestroyRedundancyClient(client_);
    StopPlaying();
    CloseAliveLink();
    ReleaseBlockManager(&blocks_);
    RedundancyPortSettings() = RedundancyPorts{};
    Runtime().runtime_mode = 0;
    InstallNetworkServices(nullptr);
    SetTraceOutput(TraceToStandardError);
    pair_.reset();
    unsetenv("KOVSDK_COM5");
    // The settings at their defaults again, for whatever runs next.
    std::filesystem::remove(dir_ / "Config.bin");
    LoadRuntimeConfig();
    kovsim_SetProgramDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // The partner's alive frames, every 50 ms.
  void Play() {
    if (playing_) return;
    playing_ = true;
    player_ = std::thread([this] {
      uint32_t lan1[2] = {0, 0}, lan2[2] = {0, 0};
      GetLanSetting(1, lan1);
      GetLanSetting(2, lan2);
      const AliveFrame frame = MakeAliveFrame(lan1, lan2);
      const std::string bytes(reinterpret_cast<const char*>(frame.bytes), kAliveFrameSize);
      while (playing_) {
        pair_->Send(bytes);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void StopPlaying() {
    playing_ = false;
    if (player_.joinable()) player_.join();
  }
  void StartFollowing(uint16_t server_port) {
    RedundancyPortSettings().server = server_port;
    stop_requested = false;
    following_ = std::thread([this] {
      uint32_t swap_ms = 0;
      took_over_ = FollowPartner(client_, &blocks_, nullptr, &StopRequested, &swap_ms);
      ended_ = true;
    });
  }
  // The standby stop: the follower ends within its bound, or the test ends
  // the process rather than wait for ever.
  void EndFollowing() {
    if (!following_.joinable()) return;
    stop_requested = true;
    if (!WaitFor([&] { return ended_.load(); }, 10s)) {
      ADD_FAILURE() << "the follower did not end on the stop request";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    following_.join();
  }

  std::filesystem::path dir_;
  uint32_t code_crc_ = 0, code_size_ = 0;
  CountedBindings services_;
  BlockManager blocks_{};
  std::unique_ptr<wbclient::PtyPair> pair_;
  RedundancyClient* client_ = nullptr;
  std::atomic<bool> playing_{false};
  std::thread player_;
  std::thread following_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> took_over_{false};
};

TEST_F(FollowerTest, AServerThatNeverSpeaksIsGivenUpAndTriedAgain) {
  ScriptedServer partner(code_crc_, code_size_);
  partner.silent = true;
  Play();
  ASSERT_TRUE(WaitFor([] { return GetAliveState() == kAliveUp; }));
  StartFollowing(partner.port());
  EXPECT_TRUE(WaitFor([&] { return partner.accepted() >= 2; })) << "the first connection's wait has a bound";
  EXPECT_TRUE(Traced("C> connection lost on timeout"));
  EXPECT_FALSE(IsFollowing(client_));
  EndFollowing();
  EXPECT_FALSE(took_over_.load());
}

// A partner heard only on the serial line (its server never speaks, so no
// LAN connection follows): its frames missing for a moment are a hiccup, not
// a loss; missing for good, they end the following and the unit leads.
TEST_F(FollowerTest, FramesMissingForAMomentAreNoLossButMissingForGoodEndFollowing) {
  ScriptedServer partner(code_crc_, code_size_);
  partner.silent = true;
  Play();
  ASSERT_TRUE(WaitFor([] { return GetAliveState() == kAliveUp; }));
  StartFollowing(partner.port());
  for (int i = 0; i < 3; ++i) {
    StopPlaying();
    std::this_thread::sleep_for(250ms);
    Play();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(CountTraces("A> Alive dead"), 1) << "the pauses were missed windows";
  EXPECT_FALSE(ended_.load()) << "a pause is no loss";
  StopPlaying();
  partner.Vanish();
  EXPECT_TRUE(WaitFor([&] { return ended_.load(); }, 10s));
  EXPECT_FALSE(took_over_.load()) << "nothing was prepared to take over";
}

// A copy made runnable after the partner seemed lost, then given up because
// the partner is heard again: what its preparation opened is closed.
TEST_F(FollowerTest, ARunnableCopyGivenUpClosesWhatItsPreparationOpened) {
  ScriptedServer partner(code_crc_, code_size_);
  Play();
  ASSERT_TRUE(WaitFor([] { return GetAliveState() == kAliveUp; }));
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([] { return Traced("C> Master is running an application!"); }));
  EXPECT_TRUE(Traced("C> App code is up to date"));
  EXPECT_TRUE(IsFollowing(client_));

  // The partner falls silent on the serial line, then its link drops; while
  // the copy is made runnable, its frames come again.
  services_.on_open = [&] {
    Play();
    WaitFor([] { return GetAliveState() == kAliveUp; }, 5s);
  };
  StopPlaying();
  ASSERT_TRUE(WaitFor([] { return GetAliveState() == kAliveDead; }));
  partner.Vanish();
  ASSERT_TRUE(WaitFor([&] { return services_.opened.load() == 1; }));
  ASSERT_TRUE(WaitFor([] { return Traced("C> App memory prepared for active mode"); }));
  EndFollowing();
  EXPECT_FALSE(took_over_.load()) << "the partner lives: no takeover";
  EXPECT_TRUE(Traced("C> App memory released"));
  EXPECT_EQ(services_.closed.load(), 1) << "the binding connections opened for the takeover";
}

}  // namespace
}  // namespace velmora
