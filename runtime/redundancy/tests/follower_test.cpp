// The follower of a passive unit against a scripted active partner: its
// redundancy server on loopback (LAN 1 is 127.0.0.1, so the follower comes
// from 127.0.0.2; its end of LAN 2 is an address this host does not own, so
// that link never connects). The follower runs on its own thread; the test
// stands where the role thread stands: it names the LAN to follow and reads
// what the follower tells the role machine.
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
#include "redundancy/redundancy_follower.h"
#include "redundancy/role_feed.h"
#include "supervisor/application_hand_over.h"
#include "redundancy/redundancy_timings.h"
#include "supervisor/code_blocks.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_state.h"
#include "vmasm/vm_assembler.h"
#include "workbench/forwarding_services.h"
#include "redundancy/tests/trace_collector.h"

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
  // Every status of the follower that says it holds a copy is answered by an
  // (empty) data exchange.
  std::atomic<bool> exchange_data{false};
  // The partner is gone: its link closes and no connection is taken any more.
  void Vanish() { vanish_ = true; }
  // Sent just ahead of the CRC answer: what the follower finds on a link the
  // alive thread read before it (the rest of a message it took the start of,
  // statuses answering its "{SA}").
  std::string ahead_of_answer;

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
    if (message == "{SR}" && exchange_data) {
      Send(peer, std::string("{MD}\xff", 5));
      return;
    }
    if (message != "{S1}") {
      Send(peer, "{MR}");
      return;
    }
    std::string answer = ahead_of_answer + "{M1}";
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

// What the follower told the role machine, gathered from the feed.
class Told {
 public:
  size_t Count(Seen what, int lan = 0) {
    Gather();
    return static_cast<size_t>(std::count_if(all_.begin(), all_.end(), [&](const Observation& o) {
      return o.what == what && (lan == 0 || o.lan == lan);
    }));
  }
  bool Heard(int lan, char role, char state) {
    Gather();
    return std::any_of(all_.begin(), all_.end(), [&](const Observation& o) {
      return o.what == Seen::kLanHeard && o.lan == lan && o.a == role && o.b == state;
    });
  }

 private:
  void Gather() {
    std::vector<Observation> now;
    TheRoleFeed().TakeAll(&now);
    all_.insert(all_.end(), now.begin(), now.end());
  }
  std::vector<Observation> all_;
};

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
    TheRoleView().follow_link = 0;
    std::vector<Observation> stale;
    TheRoleFeed().TakeAll(&stale);
    client_ = CreateRedundancyClient();
  }
  void TearDown() override {
    EndFollowing();
    DestroyRedundancyClient(client_);
    TheRoleView().follow_link = 0;
    RedundancyPortSettings() = RedundancyPorts{};
    InstallNetworkServices(nullptr);
    SetTraceOutput(TraceToStandardError);
    // The settings at their defaults again, for whatever runs next.
    std::filesystem::remove(dir_ / "Config.bin");
    LoadRuntimeConfig();
    kovsim_SetProgramDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void StartFollowing(uint16_t server_port) {
    RedundancyPortSettings().server = server_port;
    StartFollower(client_, nullptr);
  }
  // The follower ends within its bound, or the test ends the process rather
  // than wait for ever.
  void EndFollowing() {
    AskFollowerToStop(client_);
    if (!WaitFor([&] { return FollowerEnded(client_); }, 10s)) {
      ADD_FAILURE() << "the follower did not end on the stop request";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  std::filesystem::path dir_;
  uint32_t code_crc_ = 0, code_size_ = 0;
  ForwardingNetworkServices services_;
  RedundancyClient* client_ = nullptr;
  Told told_;
};

// A server that accepts and never speaks: its link is given up after the
// follower time-out and connected again; the role machine hears of the
// connections and the losses, never of a message, and no session begins.
TEST_F(FollowerTest, AServerThatNeverSpeaksIsGivenUpAndTriedAgain) {
  ScriptedServer partner(code_crc_, code_size_);
  partner.silent = true;
  StartFollowing(partner.port());
  EXPECT_TRUE(WaitFor([&] { return partner.accepted() >= 2; })) << "the silent link's wait has a bound";
  EXPECT_GE(told_.Count(Seen::kLanConnected, 1), 2u);
  EXPECT_GE(told_.Count(Seen::kLanClosed, 1), 1u);
  EXPECT_GE(told_.Count(Seen::kLanLooked, 2), 1u) << "LAN 2's failed connects are looks";
  EXPECT_EQ(told_.Count(Seen::kLanHeard), 0u);
  EXPECT_FALSE(IsFollowing(client_));
  EXPECT_FALSE(Traced("C> Slave mode - connected to partner server..."));
}

// Whatever the server sent ahead of its CRC answer is read past, whole
// messages and the rest of one alike: read as the answer, it made the CRC and
// the size one message late (a size of 3,782,212,062 bytes, refused), and the
// link out of step for the rest of the session.
TEST_F(FollowerTest, WhatComesAheadOfTheCodeAnswerIsReadPast) {
  ScriptedServer partner(code_crc_, code_size_);
  partner.ahead_of_answer = "R}{M0}{MR}";
  partner.exchange_data = true;
  TheRoleView().follow_link = 1;
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyFilled) == 1; })) << "the session went on in step";
  EXPECT_TRUE(Traced("C> App code is up to date"));
  EXPECT_FALSE(Traced("C> ERROR: Cannot allocate memory for code"));
  EXPECT_EQ(partner.accepted(), 1) << "one session, never lost";
}

// The follower follows only on the LAN the role machine names, and tells it
// what becomes of the copy: prepared on the partner's "R", filled by its
// first data exchange, released when asked. Stopped, it leaves the copy
// whole for the takeover, and holds nothing of it afterwards.
TEST_F(FollowerTest, FollowsOnTheNamedLanAndTellsWhatBecomesOfTheCopy) {
  ScriptedServer partner(code_crc_, code_size_);
  partner.exchange_data = true;
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([&] { return told_.Heard(1, 'M', 'R'); })) << "the server's first status";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Traced("C> Slave mode - connected to partner server...")) << "not named yet";

  TheRoleView().follow_link = 1;
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyFilled) == 1; }));
  EXPECT_TRUE(Traced("C> Slave mode - connected to partner server..."));
  EXPECT_TRUE(Traced("C> App code is up to date"));
  EXPECT_TRUE(Traced("C> Master is running an application!"));
  EXPECT_EQ(told_.Count(Seen::kCopyPrepared), 1u);
  EXPECT_TRUE(IsFollowing(client_));

  AskFollowerToReleaseCopy(client_);
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyReleased) == 1; }));
  EXPECT_TRUE(Traced("C> App memory released"));
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyFilled) == 2; })) << "the partner still runs: a new copy";

  TheRoleView().follow_link = 0;
  ASSERT_TRUE(WaitFor([&] { return !IsFollowing(client_); }));
  EndFollowing();
  uint32_t swap_ms = 0;
  std::unique_ptr<OwnedApplication> copy = TakePreparedCopy(client_, &swap_ms);
  ASSERT_NE(copy, nullptr) << "the copy with the partner's data";
  EXPECT_EQ(client_->copy, nullptr) << "moved whole";
  EXPECT_EQ(client_->prepared, nullptr);
  EXPECT_NE(copy->blocks.data.block, nullptr);
  GiveUpKeptApplication(std::move(copy));
}

}  // namespace
}  // namespace velmora
