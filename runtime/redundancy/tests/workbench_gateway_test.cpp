// The passive unit's workbench gateway between a real workbench server (the
// passive unit's, on a port of its own) and a scripted partner on loopback:
// what is forwarded byte for byte, what is answered locally, the mark on a
// forwarded status, the download kept as the unit's own code, the relay
// time-out and the end of the gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "kovsdk/kovsdk_sim.h"
#include "redundancy/workbench_gateway.h"
#include "services/network_services.h"
#include "vmasm/vm_assembler.h"
#include "workbench/comm_server.h"
#include "workbench/forwarding_services.h"
#include "workbench/workbench_services.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;
using wbclient::Bytes;

// The active unit's workbench port, scripted: every request frame it gets is
// kept, and answered with what the script gives (nothing: silence).
class ScriptedPartner {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes& frame)>;

  // The local port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a test can hand port() to the gateway at
  // once.
  explicit ScriptedPartner(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  // Run wakes from its poll at least every 10 ms and then sees the flag. The listener is closed
  // only after the join, because Run still polls and accepts on it until then.
  ~ScriptedPartner() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, since the partner's thread may append a frame at any
  // moment.
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  int connections() const { return connections_.load(); }
  // Set when a receive ends or fails, not when a newer connection pushes the old one out, and it
  // stays set from then on.
  bool peer_closed() const { return peer_closed_.load(); }

 private:
  // One connection at a time; a new one replaces the old.
  void Run() {
    int peer = -1;
    Bytes in;
    while (!stop_) {
      // The second entry counts only while a peer is connected; without one, poll is given the
      // listener alone.
      pollfd p[2] = {{listener_, POLLIN, 0}, {peer, POLLIN, 0}};
      if (poll(p, peer >= 0 ? 2 : 1, 10) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        if (peer >= 0) close(peer);
        peer = accept(listener_, nullptr, nullptr);
        ++connections_;
        // Half a frame left from the old connection must not be joined to the first bytes of the
        // new one.
        in.clear();
        continue;
      }
      uint8_t buffer[2048];
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) {
        close(peer);
        peer = -1;
        peer_closed_ = true;
        continue;
      }
      in.insert(in.end(), buffer, buffer + n);
      // The header's bytes 2 and 3 hold, high byte first, the length of what follows the four
      // header bytes: {'J','8',0,3} makes a frame of 7. One receive may bring several frames, or
      // only part of one, which stays in the buffer for the next round.
      while (in.size() >= 4 && in.size() >= 4u + (in[2] << 8 | in[3])) {
        const size_t whole = 4u + (in[2] << 8 | in[3]);
        const Bytes frame(in.begin(), in.begin() + static_cast<long>(whole));
        in.erase(in.begin(), in.begin() + static_cast<long>(whole));
        {
          // The frame is recorded before the script answers it, so a test that has its reply in
          // hand also finds the request in Frames(). The lock is let go before the script runs.
          std::lock_guard<std::mutex> hold(lock_);
          frames_.push_back(frame);
        }
        // The script runs on the partner's thread, which is why the tests that change its answers
        // midway do so through atomics.
        if (const auto reply = script_(frame)) send(peer, reply->data(), reply->size(), MSG_NOSIGNAL);
      }
    }
    if (peer >= 0) close(peer);
  }

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Started in the constructor's body, when the members declared below it are already initialised.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Bytes> frames_;
  std::atomic<int> connections_{0};
  std::atomic<bool> peer_closed_{false};
};

// The length 3 covers the kind and the two status bytes, high byte first: StatusReply(5, 7) gives
// 'J', '8', 0, 3, 5, 0, 7.
Bytes StatusReply(uint8_t kind, uint16_t status) { return {'J', '8', 0, 3, kind, uint8_t(status >> 8), uint8_t(status)}; }

// An information query answer whose first item is the application status.
Bytes StatusItemReply(uint8_t id) {
  // Sized once: appended to, GCC 12's optimiser warns (wrongly) of a copy out of bounds.
  const uint8_t data[] = {1, 2, 0, 0, 0x00, 0x11, 0x22, 0x33};  // count, code 2, index 0, status word
  // Four bytes go before the data: the id, the status (left at 0 here) and the data's length in
  // two bytes, of which the low one is enough for 8.
  Bytes ext(4 + sizeof data);
  ext[0] = id;
  ext[3] = sizeof data;
  std::copy(data, data + sizeof data, ext.begin() + 4);
  return wbclient::Frame(1, ext);
}

// Built afresh from fixed input on each call; the download test compares the stored file with it
// byte for byte.
std::vector<uint8_t> CounterImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Forwarded").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return b.SetExtensionLevel(25).Build();
}

// The workbench server as it is while a slot still sends an earlier reply
// (its client sends on and reads nothing): no send buffer to write into.
class BusySendBuffers : public ForwardingNetworkServices {
 public:
  using ForwardingNetworkServices::ForwardingNetworkServices;
  // Only the two calls that hand out room for a reply fail while busy is set; everything else
  // still reaches the real services, so requests go on arriving and being released.
  uint8_t* CommServerSendBuffer(CommServer* server, int slot) override {
    return busy ? nullptr : ForwardingNetworkServices::CommServerSendBuffer(server, slot);
  }
  uint8_t* CommServerExtendedReply(CommServer* server, int slot) override {
    return busy ? nullptr : ForwardingNetworkServices::CommServerExtendedReply(server, slot);
  }
  // Counted after the release has been passed on, so a test that sees the number rise knows that
  // the slot's request is gone.
  void CommServerReleaseRequest(CommServer* server, int slot) override {
    ForwardingNetworkServices::CommServerReleaseRequest(server, slot);
    ++released;
  }
  std::atomic<bool> busy{false};
  std::atomic<int> released{0};
};

class WorkbenchGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // stored code.
    dir_ = std::filesystem::temp_directory_path() / ("gateway_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    kovsim_SetProgramDirectory(dir_.c_str());
    InstallNetworkServices(&services_);
    InitBlockManager(&gateway_.local_code, 0);
    // The passive unit's workbench server on a port of its own.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // A port that was free when asked for can be taken by another process before the server
      // opens it, so a failed attempt is repeated with a new port.
      port_ = wbclient::FreePort(SOCK_STREAM);
      Network().CommServerOpen(&server_, CommServerConfig{port_, 0, nullptr, 0}, nullptr);
      if (Network().CommServerListening(&server_)) break;
    }
    ASSERT_TRUE(Network().CommServerListening(&server_));
  }
  // The main thread is stopped first, since it uses both the gateway and the server. The services
  // are uninstalled only after the server has been closed through them, and before the fixture's
  // members, which hold them, are destroyed.
  void TearDown() override {
    StopMainThread();
    GatewayServes(&gateway_);
    Network().CommServerClose(&server_);
    InstallNetworkServices(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // The runtime main thread's turns: the gateway while it serves.
  void StartMainThread() {
    main_ = std::thread([this] {
      while (!stop_) {
        if (GatewayServes(&gateway_)) GatewayPass(&gateway_, &server_, nullptr);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // May be called twice: some tests stop the thread themselves and TearDown does so again, when
  // there is nothing left to join. The flag is not reset, so a test cannot start the thread a
  // second time.
  void StopMainThread() {
    stop_ = true;
    if (main_.joinable()) main_.join();
  }
  std::unique_ptr<wbclient::TcpLink> Workbench() {
    auto link = std::make_unique<wbclient::TcpLink>();
    EXPECT_TRUE(link->Connect(port_));
    return link;
  }

  std::filesystem::path dir_;
  WorkbenchServices services_;
  // Kept in the fixture and not in the test's body, because the installed services must outlive
  // the test until TearDown has closed the server.
  std::unique_ptr<BusySendBuffers> busy_;
  CommServer server_{};
  uint16_t port_ = 0;
  WorkbenchGateway gateway_;
  std::thread main_;
  std::atomic<bool> stop_{false};
};

TEST_F(WorkbenchGatewayTest, RequestsGoToThePartnerAndItsRepliesComeBack) {
  ScriptedPartner partner([](const Bytes& frame) -> std::optional<Bytes> {
    // Byte 4 is the request's kind, 5 its id and 6 its type. The id is put into the answer, where
    // the test looks for it. A request of kind 5 gets 7, a status that can be told from both
    // success and the gateway's own refusal, 1.
    if (frame[4] == 1 && frame[6] == 2) return StatusItemReply(frame[5]);
    return StatusReply(frame[4], frame[4] == 5 ? 7 : 0);
  });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  StartMainThread();
  auto wb = Workbench();
  const Bytes stop = wbclient::StartFrame(5, false, false, "");
  EXPECT_EQ(wb->Status(stop), 7) << "the partner's own status";
  const auto info = wb->Extended(wbclient::ExtendedFrame(9, 2, {1, 2, 0, 0}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, 9);
  EXPECT_EQ(info->data, (Bytes{1, 2, 0, 0, 0x08, 0x11, 0x22, 0x33})) << "the status comes marked as the passive unit's";
  const auto frames = partner.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], stop) << "forwarded whole";
  EXPECT_EQ(partner.connections(), 1) << "one connection for every request";
}

TEST_F(WorkbenchGatewayTest, ConnectionCheckSubscriptionsAndTheQueryAreAnsweredHere) {
  ScriptedPartner partner([](const Bytes& frame) -> std::optional<Bytes> { return StatusReply(frame[4], 0); });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  StartMainThread();
  auto wb = Workbench();
  // Each check uses the same request id; only the key changes, or is left out.
  const auto check = [&](std::optional<uint32_t> key) { return wb->Extended(wbclient::ConnectionCheckFrame(3, key)); };
  auto answer = check(0x1234);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 0) << "no prepared application: any key";
  EXPECT_EQ(answer->data, (Bytes{0, 0}));
  gateway_.prepared_key = 0x1234;
  EXPECT_EQ(check(0x1234)->status, 0) << "the prepared application's key";
  EXPECT_EQ(check(0x1235)->status, 255) << "another application's key";
  // The missing key counts as 0, which is not 0x1234, so the check fails as it does for a wrong
  // key.
  EXPECT_EQ(check(std::nullopt)->status, 255) << "no key reads as 0";
  for (uint8_t type = 4; type <= 7; ++type) {
    const auto subscription = wb->Extended(wbclient::ExtendedFrame(type, type, {0}));
    ASSERT_TRUE(subscription.has_value()) << int(type);
    EXPECT_EQ(subscription->status, 255) << int(type);
    EXPECT_TRUE(subscription->data.empty()) << int(type);
  }
  const auto query = wb->Request(wbclient::Frame(128, Bytes{'j', '8', 'r', 'e', 'd', '?', 0}));
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->kind, 128);
  EXPECT_EQ(query->body, (Bytes{'j', '8', 'r', 'e', 'd', '=', 'C', ';', 0}));
  // Looked at after the last answer has come, so a request forwarded before it was answered would
  // show here.
  EXPECT_TRUE(partner.Frames().empty()) << "none of them reaches the partner";
}

TEST_F(WorkbenchGatewayTest, ADownloadThePartnerTookBecomesTheUnitsOwnCode) {
  // Declared before the partner, whose script refers to it, so that it is still there until the
  // partner's thread has been joined.
  std::atomic<uint16_t> end_status{0};
  ScriptedPartner partner([&](const Bytes& frame) -> std::optional<Bytes> {
    return StatusReply(frame[4], frame[4] == 4 ? end_status.load() : 0);
  });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  StartMainThread();
  auto wb = Workbench();
  const std::vector<uint8_t> image = CounterImage();
  ASSERT_EQ(wb->Download(1, "Forwarded", Bytes(image.begin(), image.end()), 100), 0);
  // Read as soon as Download returns, without waiting: the file has to be complete before the
  // workbench hears that the download succeeded.
  std::ifstream stored(dir_ / "j8.cod", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(stored), {}), image);
  // One frame for each block of up to 100 bytes, rounded up, and two more around them: an image of
  // 250 bytes would make 2 + 3 = 5.
  EXPECT_EQ(partner.Frames().size(), 2 + (image.size() + 99) / 100);

  // With the first copy gone, a file found after the second download could only come from the
  // refused one.
  std::filesystem::remove(dir_ / "j8.cod");
  end_status = 1;
  EXPECT_EQ(wb->Download(1, "Forwarded", Bytes(image.begin(), image.end()), 100), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "j8.cod")) << "the partner refused it: not kept here either";
}

TEST_F(WorkbenchGatewayTest, ASilentPartnerIsGivenUpAfterTheRelayTimeOut) {
  std::atomic<bool> silent{true};
  ScriptedPartner partner([&](const Bytes& frame) -> std::optional<Bytes> {
    if (silent) return std::nullopt;
    return StatusReply(frame[4], 0);
  });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  StartMainThread();
  auto wb = Workbench();
  const auto start = std::chrono::steady_clock::now();
  // The script sends nothing, so this status can only be the gateway's own.
  EXPECT_EQ(wb->Status(wbclient::StartFrame(6, false, false, "")), 1) << "cannot be served";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  silent = false;
  EXPECT_EQ(wb->Status(wbclient::StartFrame(5, false, false, "")), 0) << "a new connection, no stale reply";
  // The link that timed out is dropped and not used again; a late reply on it could otherwise be
  // taken for the answer to the next request.
  EXPECT_EQ(partner.connections(), 2);
}

TEST_F(WorkbenchGatewayTest, WithoutAPartnerOrOnceStoppedNothingIsForwarded) {
  uint16_t unused = 0;
  {
    // Lives only long enough to yield a port number; after this block nothing of the test listens
    // there.
    ScriptedPartner gone([](const Bytes&) { return std::nullopt; });
    unused = gone.port();
  }
  StartGateway(&gateway_, "127.0.0.1", unused);
  StartMainThread();
  auto wb = Workbench();
  EXPECT_EQ(wb->Status(wbclient::StartFrame(5, false, false, "")), 1) << "the partner cannot be reached";
  // From here on the test calls the gateway's passes itself, and they must not run on two threads
  // at once.
  StopMainThread();

  ScriptedPartner partner([](const Bytes& frame) -> std::optional<Bytes> { return StatusReply(frame[4], 0); });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  EXPECT_TRUE(GatewayServes(&gateway_));
  const auto end = std::chrono::steady_clock::now() + 10s;
  // No workbench request is sent in this loop, so the connection has to come from the passes
  // alone.
  while (partner.connections() == 0 && std::chrono::steady_clock::now() < end) {
    GatewayPass(&gateway_, &server_, nullptr);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(partner.connections(), 1) << "a new partner connection is made at once";
  StopGateway(&gateway_);
  EXPECT_FALSE(GatewayServes(&gateway_)) << "the supervisor serves again";
  EXPECT_EQ(gateway_.socket, kNoSocket);
}

TEST_F(WorkbenchGatewayTest, NothingIsAnsweredOrForwardedWhileTheSlotStillSends) {
  ScriptedPartner partner([](const Bytes& frame) -> std::optional<Bytes> { return StatusReply(frame[4], 0); });
  busy_ = std::make_unique<BusySendBuffers>(services_);
  BusySendBuffers& busy = *busy_;
  // Put in place before the main thread starts, so that its first pass already goes through these
  // services.
  InstallNetworkServices(&busy);
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  auto wb = Workbench();
  busy.busy = true;
  StartMainThread();
  const Bytes requests[] = {
      wbclient::ConnectionCheckFrame(3, 0),                                // answered here
      wbclient::Frame(128, Bytes{'j', '8', 'r', 'e', 'd', '?', 0}),        // answered here
      wbclient::StartFrame(5, false, false, ""),                           // forwarded
  };
  for (const Bytes& request : requests) {
    // Read before the request is sent; read afterwards, it might already include this release, and
    // the wait would run out.
    const int before = busy.released.load();
    ASSERT_TRUE(wb->Send(request));
    ASSERT_TRUE(WaitFor([&] { return busy.released.load() > before; })) << "taken off the slot";
  }
  EXPECT_FALSE(wb->Receive(200ms).has_value()) << "no reply was written";
  EXPECT_TRUE(partner.Frames().empty()) << "a stop nobody hears of is not carried out";
  busy.busy = false;
  EXPECT_EQ(wb->Status(wbclient::StartFrame(5, false, false, "")), 0) << "served again once the slot has room";
  // One frame, not two: the stop dropped while the slot was busy was not kept for later.
  EXPECT_EQ(partner.Frames().size(), 1u);
}

TEST_F(WorkbenchGatewayTest, TheEndOfTheLayerClosesTheConnection) {
  ScriptedPartner partner([](const Bytes& frame) -> std::optional<Bytes> { return StatusReply(frame[4], 0); });
  StartGateway(&gateway_, "127.0.0.1", partner.port());
  StartMainThread();
  auto wb = Workbench();
  ASSERT_EQ(wb->Status(wbclient::StartFrame(5, false, false, "")), 0);
  // With the thread joined, the test can read the socket and close the gateway without a pass
  // running beside it.
  StopMainThread();
  ASSERT_NE(gateway_.socket, kNoSocket) << "the connection stays for the next request";
  CloseGateway(&gateway_);
  EXPECT_EQ(gateway_.socket, kNoSocket);
  // The partner notices the close on its own thread, at its next receive, so the test has to wait
  // for it.
  EXPECT_TRUE(WaitFor([&] { return partner.peer_closed(); }));
}

TEST(GatewayPieces, LocalTypesRepliesAndTheMark) {
  for (int type = 0; type < 12; ++type) {
    EXPECT_EQ(IsGatewayLocalType(static_cast<uint8_t>(type)), type == 1 || (type >= 4 && type <= 7)) << type;
  }
  const struct {
    const char* what;
    Bytes header;
    uint32_t length;
  } headers[] = {
      {"a status reply", {'J', '8', 0, 3}, 7},
      {"the longest frame", {'J', '8', 4, 0}, 1028},
      {"too long", {'J', '8', 4, 1}, 0},
      {"empty", {'J', '8', 0, 0}, 0},
      {"not a workbench frame", {'J', '9', 0, 3}, 0},
  };
  // A length of 0 means that the header is refused. The longest body accepted is 0x0400 = 1024
  // bytes, 1028 with the header; 1025 is already too long.
  for (const auto& h : headers) EXPECT_EQ(GatewayReplyLength(h.header.data()), h.length) << h.what;

  // The data begin at byte 9, after the header (4), the kind (1) and the id, status and length
  // (4). So byte 10 is the first item's code, and byte 13 the first byte of its status word, where
  // the mark turns 0x00 into 0x08.
  Bytes reply = StatusItemReply(4);
  GatewayAfterForward(1, reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_EQ(reply[13], 0x08);
  Bytes other = StatusItemReply(4);
  other[10] = 1;  // the first item is the application name
  GatewayAfterForward(1, other.data(), static_cast<uint32_t>(other.size()));
  // The expected bytes are built anew with the same change, so the comparison covers the whole
  // reply and not just the byte the mark would touch.
  EXPECT_EQ(other, [] {
    Bytes b = StatusItemReply(4);
    b[10] = 1;
    return b;
  }());
  // Seven bytes long, so it has no byte 13 to mark; it must come through unchanged.
  Bytes short_reply = StatusReply(1, 0);
  GatewayAfterForward(1, short_reply.data(), static_cast<uint32_t>(short_reply.size()));
  EXPECT_EQ(short_reply, StatusReply(1, 0));
  // The same bytes that were marked above, but passed as the reply to a request of kind 3.
  Bytes download = StatusItemReply(4);
  GatewayAfterForward(3, download.data(), static_cast<uint32_t>(download.size()));
  EXPECT_EQ(download, StatusItemReply(4)) << "only an extended request's reply";

  uint8_t out[16];
  // The prepared key is 0x12000000, the value that the single byte 0x12 would give if it were read
  // high byte first and filled up with zeros. A partial read of that sort would be accepted; the
  // expected 255 rules it out.
  const uint8_t short_check[] = {7, 1, 0, 4, 0x12};  // claims four key bytes, brings one
  EXPECT_EQ(GatewayLocalRequest(short_check, sizeof short_check, 0x12000000, out), 6u);
  EXPECT_EQ(out[1], 255) << "a key cut short reads as 0";
}

}  // namespace
}  // namespace velmora
