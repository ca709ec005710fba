// The follower of a passive unit against a scripted active partner: its
// redundancy server on loopback (LAN 1 is 127.0.0.1, so the follower comes
// from 127.0.0.2; LAN 2 is 127.0.0.5 or, where it must never connect, the
// address before one this host does not own). The test stands where the role
// thread stands: it names the LAN to follow and reads what the follower
// tells the role machine. Its passes run on a pass thread, or are called by
// the test where it watches each one.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address_not_owned.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/trace_print.h"
#include "kovsdk/kovsdk_sim.h"
#include "redundancy/layer_owner.h"
#include "redundancy/pass_thread.h"
#include "redundancy/redundancy_follower.h"
#include "redundancy/redundancy_timings.h"
#include "redundancy/role_feed.h"
#include "redundancy/supervisor_owner.h"
#include "redundancy/tests/layer_fixture.h"
#include "redundancy/tests/trace_collector.h"
#include "vmasm/vm_assembler.h"
#include "workbench/forwarding_services.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace redundancy_testing;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> CounterImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Followed").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

uint32_t CrcOf(const std::vector<uint8_t>& code) {
  const size_t n = code.size();
  return static_cast<uint32_t>(code[n - 4] | code[n - 3] << 8 | code[n - 2] << 16) |
         static_cast<uint32_t>(code[n - 1]) << 24;
}

// What the scripted partner's server does; fixed before it starts.
struct Script {
  const char* address = "127.0.0.1";  // where it listens ("0.0.0.0": both LANs)
  uint32_t code_crc = 0, code_size = 0;
  bool silent = false;  // accepts and never says a word
  // Sent just ahead of the CRC answer: what the follower finds on a link
  // read before as an idle link (the rest of a message whose start was
  // taken, statuses answering its "{SA}").
  std::string ahead_of_answer;
  std::string reply_to_running = "{MR}";  // what the follower's "{SR}" gets
  std::string reply_to_code_request;      // what "{S2}" gets
};

// The active partner's redundancy server, scripted: a status "{MR}" when a
// link is accepted and after every message, the CRC answer to "{S1}". It
// tells each link's LAN by the follower's address (127.0.0.2 LAN 1,
// 127.0.0.6 LAN 2) and keeps what came on each.
class ScriptedServer {
 public:
  explicit ScriptedServer(const Script& script) : script_(script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = Address(script.address);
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
    for (auto& [fd, peer] : peers_) close(fd);
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int accepted(int lan = 1) const { return accepted_[lan - 1].load(); }
  // The follower's messages on LAN n equal to `message`.
  int Count(int lan, const std::string& message) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count_if(heard_[lan - 1].begin(), heard_[lan - 1].end(),
                                          [&](const Heard& h) { return h.message == message; }));
  }
  // Every message of the follower on LAN n, in order.
  std::vector<std::string> Messages(int lan) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> all;
    for (const Heard& h : heard_[lan - 1]) all.push_back(h.message);
    return all;
  }
  // The longest time between two messages on LAN n from `from` on.
  Clock::duration LongestSilence(int lan, Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> hold(lock_);
    Clock::time_point last = from;
    Clock::duration longest{};
    for (const Heard& h : heard_[lan - 1]) {
      if (h.at < from) continue;
      longest = std::max(longest, h.at - last);
      last = h.at;
    }
    return std::max(longest, to - last);
  }
  // True once no link of the follower is open here.
  bool AllLinksClosed() const { return open_links_.load() == 0; }

 private:
  struct Heard {
    Clock::time_point at;
    std::string message;
  };
  struct Peer {
    int lan = 0;
    std::string in;
  };
  static int LanOf(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    if (peer.sin_addr.s_addr == Address("127.0.0.2")) return 1;
    if (peer.sin_addr.s_addr == Address("127.0.0.6")) return 2;
    return 0;
  }
  void Run() {
    while (!stop_) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (auto& [fd, peer] : peers_) polled.push_back({fd, POLLIN, 0});
      if (poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 1; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Serve(polled[i].fd);
      }
      if ((polled[0].revents & POLLIN) != 0) Accept();
    }
  }
  void Accept() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int lan = LanOf(fd);
    if (lan == 0) {
      close(fd);
      return;
    }
    // One link a LAN, as the real server keeps.
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.lan == lan) {
        close(it->first);
        --open_links_;
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
    peers_[fd] = Peer{lan, {}};
    ++open_links_;
    ++accepted_[lan - 1];
    if (!script_.silent) Send(fd, "{MR}");
  }
  void Serve(int fd) {
    Peer& peer = peers_[fd];
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      close(fd);
      --open_links_;
      peers_.erase(fd);
      return;
    }
    peer.in.append(buffer, static_cast<size_t>(n));
    for (; peer.in.size() >= 4; peer.in.erase(0, 4)) {
      const std::string message = peer.in.substr(0, 4);
      {
        std::lock_guard<std::mutex> hold(lock_);
        heard_[peer.lan - 1].push_back(Heard{Clock::now(), message});
      }
      if (!script_.silent) Answer(fd, message);
    }
  }
  void Answer(int fd, const std::string& message) {
    if (message == "{SR}") {
      Send(fd, script_.reply_to_running);
    } else if (message == "{S2}") {
      Send(fd, script_.reply_to_code_request);
    } else if (message == "{S1}") {
      std::string answer = script_.ahead_of_answer + "{M1}";
      for (uint32_t v : {script_.code_crc, script_.code_size}) {
        for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<char>(v >> shift));
      }
      Send(fd, answer);
    } else {
      Send(fd, "{MR}");
    }
  }
  static void Send(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  const Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::map<int, Peer> peers_;
  std::mutex lock_;
  std::vector<Heard> heard_[2];
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_[2] = {0, 0};
  std::atomic<int> open_links_{0};
};

// A follower with the supervisor's own owner: "j8.cod" in a program
// directory of the test's, copies built from it as the runtime builds them.
class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("follower_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    kovsim_SetProgramDirectory(dir_.c_str());
    const std::vector<uint8_t> code = CounterImage();
    std::ofstream(dir_ / "j8.cod", std::ios::binary)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    code_crc_ = CrcOf(code);
    code_size_ = static_cast<uint32_t>(code.size());
    world_.SetLan(1, "127.0.0.1");
    // LAN 2's partner address is the one before an address this host does
    // not own: the follower's end of that link cannot be bound.
    const uint32_t not_owned = test::AddressNotOwnedHere();
    ASSERT_NE(not_owned, 0u) << "this host owns every test address";
    uint32_t lan2 = not_owned;
    reinterpret_cast<uint8_t*>(&lan2)[3] = 1;
    world_.SetLanAddress(2, lan2);
    ClearTraces();
    SetTraceOutput(CollectTrace);
    InstallNetworkServices(&services_);
  }
  void TearDown() override {
    EndFollowing();
    client_.ReleasePreparedCopy();
    InstallNetworkServices(nullptr);
    SetTraceOutput(TraceToStandardError);
    kovsim_SetProgramDirectory(nullptr);
    std::filesystem::remove_all(dir_);
  }
  Script PartnerScript() {
    Script s;
    s.code_crc = code_crc_;
    s.code_size = code_size_;
    return s;
  }
  void StartFollowing(uint16_t server_port) {
    world_.SetServerPort(server_port);
    client_.Start();
    ASSERT_TRUE(passes_.Start([this] { return client_.FollowerPass(); }, kPriorityAboveNormal));
  }
  // The follower ends within its bound, or the test ends the process rather
  // than wait for ever.
  void EndFollowing() {
    client_.AskToStop();
    if (!WaitFor([&] { return client_.Ended() || !passes_.running(); }, 10s)) {
      ADD_FAILURE() << "the follower did not end on the stop request";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    passes_.Stop();
    if (!client_.Ended()) client_.FollowerPass();
  }

  std::filesystem::path dir_;
  uint32_t code_crc_ = 0, code_size_ = 0;
  ForwardingNetworkServices services_;
  TestWorld world_;
  SupervisorOwner owner_;
  RoleFeed feed_;
  RoleView view_;
  RedundancyClient client_{&world_, &owner_, &feed_, &view_};
  PassThread passes_;
  FeedLog told_{&feed_};
};

// A server that accepts and never speaks: its link is given up after the
// follower time-out and connected again; the role machine hears of the
// connections and the losses, never of a message, and no session begins.
TEST_F(FollowerTest, AServerThatNeverSpeaksIsGivenUpAndTriedAgain) {
  Script script = PartnerScript();
  script.silent = true;
  ScriptedServer partner(script);
  StartFollowing(partner.port());
  EXPECT_TRUE(WaitFor([&] { return partner.accepted() >= 2; })) << "the silent link's wait has a bound";
  // The server's accept comes before the follower's pass sees its connect
  // complete: what the follower tells is waited for, not read at once.
  EXPECT_TRUE(WaitFor([&] { return told_.Count(Seen::kLanConnected, 1) >= 2; }));
  EXPECT_GE(told_.Count(Seen::kLanClosed, 1), 1u);
  EXPECT_TRUE(WaitFor([&] { return told_.Count(Seen::kLanLooked, 2) >= 1; })) << "LAN 2's failed connects are looks";
  EXPECT_EQ(told_.Count(Seen::kLanHeard), 0u);
  EXPECT_FALSE(client_.following());
  EXPECT_FALSE(Traced("C> Slave mode - connected to partner server..."));
}

// Whatever the server sent ahead of its CRC answer is read past, whole
// messages and the rest of one alike: read as the answer, it made the CRC and
// the size one message late (a size of 3,782,212,062 bytes, refused), and the
// link out of step for the rest of the session.
TEST_F(FollowerTest, WhatComesAheadOfTheCodeAnswerIsReadPast) {
  Script script = PartnerScript();
  script.ahead_of_answer = "R}{M0}{MR}";
  script.reply_to_running = std::string("{MD}\xff", 5);
  ScriptedServer partner(script);
  view_.follow_link = 1;
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyFilled) >= 1; })) << "the session went on in step";
  EXPECT_TRUE(Traced("C> App code is up to date"));
  EXPECT_FALSE(Traced("C> ERROR: Cannot allocate memory for code"));
  EXPECT_EQ(partner.accepted(), 1) << "one session, never lost";
}

// The follower follows only on the LAN the role machine names, and tells it
// what becomes of the copy: prepared on the partner's "R", filled by its
// first data exchange, released when asked. Stopped, it leaves the copy
// whole for the takeover, and holds nothing of it afterwards.
TEST_F(FollowerTest, FollowsOnTheNamedLanAndTellsWhatBecomesOfTheCopy) {
  Script script = PartnerScript();
  script.reply_to_running = std::string("{MD}\xff", 5);
  ScriptedServer partner(script);
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([&] { return told_.Heard(1, 'M', 'R'); })) << "the server's first status";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Traced("C> Slave mode - connected to partner server...")) << "not named yet";

  // The partner's exchanges go on: the copy is told filled again every few
  // milliseconds, so a count is waited for as reached, not as met exactly.
  view_.follow_link = 1;
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyFilled) >= 1; }));
  EXPECT_TRUE(Traced("C> Slave mode - connected to partner server..."));
  EXPECT_TRUE(Traced("C> App code is up to date"));
  EXPECT_TRUE(Traced("C> Master is running an application!"));
  EXPECT_EQ(told_.Count(Seen::kCopyPrepared), 1u);
  EXPECT_TRUE(client_.following());
  EXPECT_TRUE(IsFollowing(&client_));

  client_.AskToReleaseCopy();
  ASSERT_TRUE(WaitFor([&] { return told_.Count(Seen::kCopyReleased) == 1; }));
  EXPECT_TRUE(Traced("C> App memory released"));
  const auto filled_after_release = [&] {
    const std::vector<Observation>& all = told_.All();
    const auto released =
        std::find_if(all.begin(), all.end(), [](const Observation& o) { return o.what == Seen::kCopyReleased; });
    return released != all.end() &&
           std::any_of(released + 1, all.end(), [](const Observation& o) { return o.what == Seen::kCopyFilled; });
  };
  ASSERT_TRUE(WaitFor(filled_after_release)) << "the partner still runs: a new copy";

  view_.follow_link = 0;
  ASSERT_TRUE(WaitFor([&] { return !client_.following(); }));
  EndFollowing();
  uint32_t swap_ms = 0;
  std::unique_ptr<HeldApplication> copy = client_.TakePreparedCopy(&swap_ms);
  ASSERT_NE(copy, nullptr) << "the copy with the partner's data";
  EXPECT_NE(copy->data(), nullptr);
  EXPECT_TRUE(Traced("C> App memory prepared for active mode"));
  EXPECT_EQ(client_.TakePreparedCopy(&swap_ms), nullptr) << "moved whole";
  owner_.Release(std::move(copy));
}

// The role machine names the other LAN: at the follower's next pass the
// session goes on there, this unit speaking first, without a new code
// check; the LAN left becomes an idle link, kept alive with "{SA}".
TEST_F(FollowerTest, MovesToTheNamedLanAtOnceWithoutANewCodeCheck) {
  Script script = PartnerScript();
  script.address = "0.0.0.0";
  ScriptedServer partner(script);
  world_.SetLan(2, "127.0.0.5");
  view_.follow_link = 1;
  StartFollowing(partner.port());
  ASSERT_TRUE(WaitFor([&] { return Traced("C> App code is up to date"); }));
  ASSERT_TRUE(WaitFor([&] { return partner.Count(2, "{SA}") >= 3; })) << "LAN 2 is an idle link";

  view_.follow_link = 2;
  const auto status_on_lan2 = [&] { return partner.Count(2, "{SR}") + partner.Count(2, "{S0}"); };
  ASSERT_TRUE(WaitFor([&] { return status_on_lan2() >= 1; })) << "the session goes on on LAN 2";
  const int alive_on_lan1 = partner.Count(1, "{SA}");
  EXPECT_TRUE(WaitFor([&] { return partner.Count(1, "{SA}") >= alive_on_lan1 + 3; })) << "LAN 1 is idle now";
  EXPECT_EQ(partner.Count(1, "{S1}") + partner.Count(2, "{S1}"), 1) << "one code check";
  EXPECT_EQ(CountTraces("C> Slave mode - connected to partner server..."), 1) << "one session";
  EXPECT_EQ(partner.accepted(1), 1);
  EXPECT_EQ(partner.accepted(2), 1);
}

// A follower whose owner keeps the code in memory and counts what it is
// asked; its passes are the test's to call.
class FollowerPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = CounterImage();
    owner_.SetStoredCode(code_);
    world_.SetLan(1, "127.0.0.1");
    world_.SetLan(2, "127.0.0.5");
    ClearTraces();
    SetTraceOutput(CollectTrace);
  }
  void TearDown() override {
    client_.AskToStop();
    client_.FollowerPass();
    client_.ReleasePreparedCopy();
    SetTraceOutput(TraceToStandardError);
  }
  // Passes until `done` holds, at most for `bound`; each pass's length is
  // kept.
  bool PassUntil(const std::function<bool(uint32_t wait)>& done, std::chrono::milliseconds bound = 20s) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      const auto start = Clock::now();
      const uint32_t wait = client_.FollowerPass();
      longest_pass_ = std::max(longest_pass_, Clock::now() - start);
      ++passes_run_;
      if (done(wait)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    return false;
  }
  Script ScriptWithCode(uint32_t crc) {
    Script s;
    s.code_crc = crc;
    s.code_size = static_cast<uint32_t>(code_.size());
    return s;
  }

  std::vector<uint8_t> code_;
  TestWorld world_;
  TestOwner owner_;
  RoleFeed feed_;
  RoleView view_;
  RedundancyClient client_{&world_, &owner_, &feed_, &view_};
  FeedLog told_{&feed_};
  Clock::duration longest_pass_{};
  int passes_run_ = 0;
};

// LAN 2 carries nothing: its connect neither completes nor fails (its SYNs
// are dropped) and gives up only after the connect wait, again and again.
// Meanwhile LAN 1, an idle link, is answered at every pass and its looks keep
// coming to the role machine, and no pass waits for the connect.
TEST_F(FollowerPassTest, AConnectPendingOnOneLanNeverKeepsTheOtherUnread) {
  ScriptedServer partner(ScriptWithCode(CrcOf(code_)));
  DeafPort lan2("127.0.0.5", partner.port());
  ASSERT_TRUE(lan2.ok()) << "a full accept queue on LAN 2's address";
  world_.SetServerPort(partner.port());
  client_.Start();
  ASSERT_TRUE(PassUntil([&](uint32_t) { return partner.Count(1, "{SA}") >= 1; }));
  const int passes_before = passes_run_;
  const size_t told_before = told_.All().size();
  PassUntil([](uint32_t) { return false; }, std::chrono::milliseconds(kLinkConnectWaitMs + kLinkConnectWaitMs / 2));
  const int passes = passes_run_ - passes_before;

  const int lan2_connects = world_.connects_with_socket(2);
  EXPECT_GE(lan2_connects, 2) << "LAN 2's connect was pending, gave up and was tried again";
  EXPECT_EQ(told_.Count(Seen::kLanConnected, 2), 0u) << "and never completed";
  EXPECT_GE(told_.Count(Seen::kLanLooked, 2), 1u);
  // Counted, not timed (a loaded machine holds a thread up for longer than
  // the connect wait): a pass that waited for a connect would run about once
  // an attempt, and tell the role machine of LAN 1 as seldom.
  EXPECT_GE(passes, 4 * lan2_connects) << "no pass waits for a connect";
  int lan1_told = 0;
  const std::vector<Observation> all = told_.All();
  for (size_t i = told_before; i < all.size(); ++i) {
    if (all[i].lan == 1 && (all[i].what == Seen::kLanHeard || all[i].what == Seen::kLanLooked)) ++lan1_told;
  }
  EXPECT_GE(lan1_told, 4 * lan2_connects) << "the role machine hears of LAN 1 all along";
  EXPECT_GE(partner.Count(1, "{SA}"), 4 * lan2_connects) << "LAN 1 is answered with \"{SA}\" all along";
}

// A partner that announces its code and sends none of it, or stops inside a
// code transfer or a data exchange: while nothing comes, every pass waits
// its pause (on the controller a pass that went on at once would spin a
// core at the session's urgency until the follower time-out); only a pass
// that took bytes goes on at once.
TEST_F(FollowerPassTest, ATransferThatBringsNothingWaitsItsPauseAtEveryPass) {
  const struct {
    const char* what;
    bool code_differs;
    std::string reply_to_code_request;
    std::string reply_to_running;
  } cases[] = {
      {"code announced, none sent", true, "", "{MR}"},
      {"code stopped halfway", true, std::string(code_.size() / 2, 'c'), "{MR}"},
      {"data exchange stopped in a record", false, "", std::string("{MD}\x0a\x00\x00", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script = ScriptWithCode(c.code_differs ? CrcOf(code_) ^ 1 : CrcOf(code_));
    script.reply_to_code_request = c.reply_to_code_request;
    script.reply_to_running = c.reply_to_running;
    ScriptedServer partner(script);
    world_.SetServerPort(partner.port());
    view_.follow_link = 1;
    client_.Start();
    ASSERT_TRUE(PassUntil([&](uint32_t) {
      return c.code_differs ? partner.Count(1, "{S2}") >= 1 : owner_.prepared.load() >= 1;
    }));
    // Well inside the follower time-out: the transfer is still awaited.
    int at_once = 0, passes = 0;
    PassUntil([&](uint32_t wait) {
      ++passes;
      at_once += wait == 0 ? 1 : 0;
      return false;
    }, std::chrono::milliseconds(kFollowerTimeoutMs / 3));
    EXPECT_GE(passes, 1);
    EXPECT_LE(at_once, 1) << "of " << passes << " passes; at most the one that took the bytes that came";
    client_.AskToStop();
    client_.FollowerPass();
    client_.ReleasePreparedCopy();
    view_.follow_link = 0;
  }
}

// Asked to stop, the follower ends at its next pass whatever it is doing:
// its links closed, nothing stored of a transfer broken off.
TEST_F(FollowerPassTest, EndsAtItsNextPassWhateverItIsDoing) {
  const std::string partial_code(code_.size() / 2, 'c');
  // A record of table 10 (32-bit values) cut inside its header.
  const std::string partial_exchange("{MD}\x0a\x00\x00", 7);
  const struct {
    const char* what;
    bool code_differs;
    std::string reply_to_running;
    bool connect_only;
    int copies;  // prepared on the way
  } cases[] = {
      {"mid code transfer", true, "{MR}", false, 0},
      {"mid data exchange", false, partial_exchange, false, 1},
      {"connect pending", false, "{MR}", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearTraces();
    Script script = ScriptWithCode(c.code_differs ? CrcOf(code_) ^ 1 : CrcOf(code_));
    script.reply_to_running = c.reply_to_running;
    script.reply_to_code_request = partial_code;
    std::unique_ptr<ScriptedServer> partner;
    std::unique_ptr<DeafPort> deaf;
    uint16_t port = 0;
    if (c.connect_only) {
      deaf = std::make_unique<DeafPort>("127.0.0.1", 0);
      ASSERT_TRUE(deaf->ok());
      port = deaf->port();
    } else {
      partner = std::make_unique<ScriptedServer>(script);
      port = partner->port();
    }
    world_.SetServerPort(port);
    view_.follow_link = 1;
    client_.Start();
    const int stored_before = owner_.stored.load();
    const int prepared_before = owner_.prepared.load();
    // A pass that asks to come back at once is inside a transfer.
    const bool there = c.connect_only ? PassUntil([&](uint32_t) { return world_.open_connects() >= 1; })
                                      : PassUntil([](uint32_t wait) { return wait == 0; });
    ASSERT_TRUE(there);
    ASSERT_FALSE(client_.Ended());
    EXPECT_EQ(owner_.prepared.load() - prepared_before, c.copies);

    client_.AskToStop();
    client_.FollowerPass();
    EXPECT_TRUE(client_.Ended()) << "at its next pass";
    EXPECT_FALSE(client_.following());
    EXPECT_EQ(world_.open_connects(), 0u) << "every link closed";
    EXPECT_EQ(owner_.stored.load(), stored_before) << "no code stored from a transfer broken off";
    if (partner != nullptr) {
      EXPECT_TRUE(WaitFor([&] { return partner->AllLinksClosed(); }));
    }
    client_.ReleasePreparedCopy();
    EXPECT_EQ(owner_.released.load(), owner_.prepared.load()) << "a copy it held goes when the role thread says";
    view_.follow_link = 0;
  }
}

}  // namespace
}  // namespace velmora
