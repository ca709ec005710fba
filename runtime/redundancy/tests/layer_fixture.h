#pragma once
// What the redundancy layer's tests share: the controller's world with the
// test's own LANs and ports (and, for a test that steps time itself, a clock
// it drives), a simple owner that counts what the layer asked of it, what a
// unit's passes told its role machine, and a port whose connects never
// complete.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "redundancy/layer_owner.h"
#include "redundancy/role_feed.h"
#include "redundancy/system_world.h"

namespace velmora::redundancy_testing {

inline uint32_t Address(const char* text) {
  in_addr a{};
  inet_aton(text, &a);
  return a.s_addr;
}

// A TCP port nobody uses now on loopback, for a link's fixed local port:
// runs side by side do not meet on it.
inline uint16_t FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
  close(probe);
  return ntohs(local.sin_port);
}

// The controller's world (sockets, serial line, traces) with the LAN
// settings and ports a test gives, so that no runtime setting is touched.
class TestWorld : public SystemWorld {
 public:
  TestWorld() : link_local_port_(FreePort()) {}

  void SetLan(int lan, const char* address) { lans_[lan - 1] = Address(address); }
  void SetLanAddress(int lan, uint32_t address) { lans_[lan - 1] = address; }
  void SetServerPort(uint16_t port) { server_port_ = port; }
  // No serial line can be opened (the layer goes on without one).
  void WithoutSerialLine() { serial_absent_ = true; }
  // From here on the tick is the test's: it moves only with Advance.
  void DriveClock(uint32_t start) {
    driven_now_ = start;
    driven_ = true;
  }
  void Advance(uint32_t ms) { driven_now_ += ms; }

  uint32_t Now() override { return driven_ ? driven_now_.load() : SystemWorld::Now(); }
  void LanSetting(int lan, uint32_t setting[2]) override {
    setting[0] = lan == 1 || lan == 2 ? lans_[lan - 1].load() : 0;
    setting[1] = 0;
  }
  uint16_t ServerPort() override { return server_port_; }
  uint16_t LinkLocalPort() override { return link_local_port_; }
  int32_t SerialOpen(const char* config) override { return serial_absent_ ? -1 : SystemWorld::SerialOpen(config); }

  // Connects are counted by the address they went to; those that gave a
  // socket are kept in view until it is closed.
  Socket Connect(uint32_t local_address, uint16_t local_port, uint32_t address, uint16_t port,
                 bool* refused) override {
    const Socket s = SystemWorld::Connect(local_address, local_port, address, port, refused);
    std::lock_guard<std::mutex> hold(sockets_lock_);
    if (s != kNoSocket) {
      connect_sockets_.insert(s);
      ++connects_with_socket_[address == lans_[1].load() ? 1 : 0];
    }
    return s;
  }
  void Close(Socket socket) override {
    {
      std::lock_guard<std::mutex> hold(sockets_lock_);
      connect_sockets_.erase(socket);
    }
    SystemWorld::Close(socket);
  }
  // Connects towards LAN n that gave a socket (connected or still connecting).
  int connects_with_socket(int lan) {
    std::lock_guard<std::mutex> hold(sockets_lock_);
    return connects_with_socket_[lan - 1];
  }
  // Sockets of connects not closed yet.
  size_t open_connects() {
    std::lock_guard<std::mutex> hold(sockets_lock_);
    return connect_sockets_.size();
  }

 private:
  std::atomic<uint32_t> lans_[2] = {0, 0};
  std::atomic<uint16_t> server_port_{0};
  const uint16_t link_local_port_;
  bool serial_absent_ = false;
  std::atomic<bool> driven_{false};
  std::atomic<uint32_t> driven_now_{0};
  std::mutex sockets_lock_;
  std::set<Socket> connect_sockets_;
  int connects_with_socket_[2] = {0, 0};
};

// A small VMDB: the status table and 32-bit values (`values` of them), and a
// table that is not exchanged.
inline Vmdb* SmallVmdb(uint16_t values = 16) {
  VmdbTable dir[kVmdbTableCount]{};
  dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
  dir[kTable32Bit] = {0, 0, 4, 0, values, values};
  dir[kTableSymbols] = {0, 64, 1, 0, 0, 0};
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(dir));
  std::memcpy(vmdb->tables, dir, sizeof dir);
  AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
  return vmdb;
}

// A prepared copy or a kept application of the test owner: a small VMDB.
class TestHeld : public HeldApplication {
 public:
  TestHeld() : vmdb_(SmallVmdb()) {}
  ~TestHeld() override { FreeVmdb(vmdb_); }
  Vmdb* data() override { return vmdb_; }
  uint32_t key() override { return 0; }

 private:
  Vmdb* vmdb_;
};

// An owner that keeps the stored code in memory, builds copies as small
// VMDBs, answers every request at once with status 0, and counts it all.
class TestOwner : public LayerOwner {
 public:
  void SetStoredCode(std::vector<uint8_t> code) {
    std::lock_guard<std::mutex> hold(lock_);
    code_ = std::move(code);
  }
  std::atomic<int> stored{0}, prepared{0}, released{0}, posted{0};
  std::atomic<OwnerRequest> last_request{OwnerRequest::kGiveUp};

  uint32_t StoredCodeCrc(uint32_t* size) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (code_.size() < 4) {
      *size = 0;
      return 0xFFFFFFFFu;
    }
    *size = static_cast<uint32_t>(code_.size());
    const uint8_t* end = code_.data() + code_.size() - 4;
    return static_cast<uint32_t>(end[0] | end[1] << 8 | end[2] << 16) | static_cast<uint32_t>(end[3]) << 24;
  }
  std::shared_ptr<const std::vector<uint8_t>> StoredCode() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (code_.size() < 4) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(code_);
  }
  bool StoreCode(const std::vector<uint8_t>& code) override {
    SetStoredCode(code);
    ++stored;
    return true;
  }
  std::unique_ptr<HeldApplication> PrepareCopy() override {
    ++prepared;
    return std::make_unique<TestHeld>();
  }
  void Release(std::unique_ptr<HeldApplication> application) override {
    if (application != nullptr) ++released;
  }
  void Post(OwnerRequest what, std::unique_ptr<HeldApplication> with) override {
    ++posted;
    last_request = what;
    if (with != nullptr) Release(std::move(with));
    answer_waits_ = true;
  }
  bool Answered(OwnerAnswer* answer) override {
    if (!answer_waits_.exchange(false)) return false;
    *answer = OwnerAnswer{};
    answer->status = 0;
    return true;
  }
  OwnerAnswer WaitForAnswer() override {
    OwnerAnswer answer;
    answer.status = answer_waits_.exchange(false) ? 0 : 1;
    return answer;
  }

 private:
  std::mutex lock_;
  std::vector<uint8_t> code_;
  std::atomic<bool> answer_waits_{false};
};

// What the passes told the role machine, gathered from the feed as the role
// thread would take it.
class FeedLog {
 public:
  explicit FeedLog(RoleFeed* feed) : feed_(feed) {}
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
  // Every observation so far, in the order posted.
  const std::vector<Observation>& All() {
    Gather();
    return all_;
  }

 private:
  void Gather() {
    std::vector<Observation> now;
    feed_->TakeAll(&now);
    all_.insert(all_.end(), now.begin(), now.end());
  }
  RoleFeed* feed_;
  std::vector<Observation> all_;
};

// A port on `address` where a connect never completes: its listener's
// accept queue is full (one connection, never accepted), so the system
// drops every further SYN, as a LAN that carries nothing does.
class DeafPort {
 public:
  // On `address` with `port` (0: any free one); ok() false when it cannot
  // be had.
  DeafPort(const char* address, uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = Address(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener_, 0) != 0) return;
    socklen_t length = sizeof local;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    ok_ = connect(filler_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~DeafPort() {
    if (filler_ >= 0) close(filler_);
    close(listener_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace velmora::redundancy_testing
