#pragma once
// Test support for the binding: the binding services installed for a
// fixture's life, a consumer VMDB built from an image as a cold start builds
// it, producer frames written from the wire's tables, and a producer on
// loopback TCP that the test drives by hand.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.h"
#include "binding/binding_services.h"
#include "binding/tests/binding_consumer_image.h"
#include "codeimage/binding_section_writer.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/tests/built_vmdb.h"
#include "foundation/string_value.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "trace_capture.h"

namespace velmora {

using Bytes = std::vector<uint8_t>;

// ---- Frames as a producer writes them ----------------------------------------------

inline void PutBe(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct WireItem {
  uint8_t event_class;
  uint8_t code;
  uint32_t date;
  uint32_t time;
  Bytes data;
};

// "J8", length of the rest, version, item count, the items (client id 1).
inline Bytes FrameBytes(const std::vector<WireItem>& items, uint8_t version = 18) {
  Bytes body{version, static_cast<uint8_t>(items.size())};
  for (const WireItem& item : items) {
    body.push_back(item.event_class);
    body.push_back(item.code);
    body.push_back(static_cast<uint8_t>(item.data.size()));
    body.push_back(1);
    PutBe(body, item.date, 4);
    PutBe(body, item.time, 4);
    body.insert(body.end(), item.data.begin(), item.data.end());
  }
  // Sized once: a frame grown from its first bytes leads GCC 12 at -O3 to
  // warn (wrongly) of copies out of bounds in the vector's growth.
  Bytes frame(4 + body.size());
  frame[0] = 'J';
  frame[1] = '8';
  frame[2] = static_cast<uint8_t>(body.size() >> 8);
  frame[3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Value data of a public variable: key, type, index, the value's big-endian
// bytes, the raw offset when the index is 0, the status bits when given.
inline Bytes ValueData(uint16_t key, uint8_t type, uint16_t index, const Bytes& value,
                       const std::vector<uint32_t>& status = {}, uint32_t raw_offset = 0) {
  Bytes d;
  PutBe(d, key, 2);
  d.push_back(type);
  PutBe(d, index, 2);
  d.insert(d.end(), value.begin(), value.end());
  if (index == 0) PutBe(d, raw_offset, 4);
  for (uint32_t word : status) PutBe(d, word, 4);
  return d;
}

template <class T>
Bytes BigEndian(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  Bytes out;
  PutBe(out, bits, sizeof value);
  return out;
}

inline Bytes StringValueBytes(const std::string& text) {
  Bytes out(1 + text.size());
  out[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

inline WireItem Value(uint16_t key, uint8_t type, const Bytes& value, uint32_t date = 0x07E80101,
                      uint32_t time = 1000) {
  return WireItem{4, 255, date, time, ValueData(key, type, 1, value)};
}
inline WireItem Hello() { return WireItem{8, 0, 0, 0, {9, 4, 1}}; }
inline WireItem ProductionEnded() { return WireItem{1, 9, 0, 0, {}}; }

// The request every connection answers a frame with.
inline const Bytes& BindingRequest() {
  static const Bytes request{'J', '8', 0, 10, 18, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};
  return request;
}

// ---- The consumer -----------------------------------------------------------------

// The binding services in force while it lives.
class InstalledBinding {
 public:
  InstalledBinding() { InstallNetworkServices(&services_); }
  ~InstalledBinding() { InstallNetworkServices(nullptr); }
  InstalledBinding(const InstalledBinding&) = delete;
  InstalledBinding& operator=(const InstalledBinding&) = delete;

 private:
  BindingServices services_;
};

class Consumer {
 public:
  explicit Consumer(const tools::BindingSectionWriter& binding,
                    tools::CodeImageBuilder builder = ConsumerImage())
      : built_(binding.BuildInto(std::move(builder))) {}
  ~Consumer() {
    if (built_.vmdb != nullptr) CloseBindingConnections(built_.vmdb);
  }

  bool ok() const { return built_.sizing == 0 && built_.result == 0; }
  Vmdb* vmdb() const { return built_.vmdb; }
  const CodeImage& image() const { return built_.image(); }
  BindingTables tables() const { return GetBindingTables(built_.vmdb); }
  BindingConnection& connection(uint32_t i) const { return tables().connections[i]; }
  BindingVariable& variable(uint32_t i) const { return tables().variables[i]; }

  template <class T>
  T Get(uint8_t type, uint16_t index) const {
    T value{};
    std::memcpy(&value, VarAddress(built_.vmdb, type, index), sizeof value);
    return value;
  }
  template <class T>
  void Set(uint8_t type, uint16_t index, T value) const {
    std::memcpy(VarAddress(built_.vmdb, type, index), &value, sizeof value);
  }
  std::string String(uint16_t index) const {
    const StringValue* s = StringValueAt(built_.vmdb, index);
    return s != nullptr ? std::string(s->chars(), s->len) : "?";
  }
  void Lock(uint16_t index, uint8_t bit) const { VmdbTableData(built_.vmdb, kTableLockFlags)[index] |= bit; }

  // Puts the frame into connection i's buffer, as received, and applies it.
  void Apply(uint32_t i, const Bytes& frame) const {
    BindingConnection& c = connection(i);
    std::memcpy(c.buffer, frame.data(), frame.size());
    c.total = c.received = static_cast<uint16_t>(frame.size());
    ApplyProducerFrame(built_.vmdb, i);
  }
  // Connection i as connected (state 2) without a socket.
  void Connected(uint32_t i, bool values = false) const {
    BindingConnection& c = connection(i);
    c.state = kBindingReceiving;
    c.flags = static_cast<uint16_t>(values ? c.flags | kBindingValuesReceived : c.flags & ~kBindingValuesReceived);
    UpdateConnectionVariables(built_.vmdb, i);
  }

 private:
  InstalledBinding installed_;
  BuiltVmdb built_;
};

using testing_support::TraceCapture;

// ---- A producer on loopback TCP ------------------------------------------------------

class FakeProducer {
 public:
  // Listens on the port (0: one the system chooses) with the backlog.
  explicit FakeProducer(int backlog = 4, uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, backlog) != 0) return;
    socklen_t length = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
  }
  ~FakeProducer() {
    Drop();
    if (listener_ >= 0) close(listener_);
  }
  FakeProducer(const FakeProducer&) = delete;
  FakeProducer& operator=(const FakeProducer&) = delete;

  uint16_t port() const { return port_; }
  // Stops listening: later attempts are refused.
  void StopListening() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  // Takes a waiting connection (the previous one is dropped).
  bool Accept(int timeout_ms = 0) {
    pollfd p{listener_, POLLIN, 0};
    if (listener_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
    Drop();
    client_ = accept(listener_, nullptr, nullptr);
    if (client_ >= 0) {
      const int on = 1;
      setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return client_ >= 0;
  }
  bool Send(const Bytes& bytes) const {
    return client_ >= 0 && send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whatever has arrived within the time.
  Bytes Receive(int timeout_ms) const {
    Bytes out;
    pollfd p{client_, POLLIN, 0};
    if (client_ < 0 || poll(&p, 1, timeout_ms) <= 0) return out;
    uint8_t buffer[2048];
    const ssize_t got = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) out.assign(buffer, buffer + got);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    return out;
  }
  // True once Receive found the connection closed by the consumer.
  bool Closed() const { return closed_; }
  // True when the consumer has closed the connection.
  bool PeerClosed(int timeout_ms) const {
    pollfd p{client_, POLLIN, 0};
    if (client_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t byte;
    return recv(client_, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  void Drop() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    closed_ = false;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  mutable bool closed_ = false;
  uint16_t port_ = 0;
};

// Cycles at `now` until `done` holds, waiting a little between cycles (at
// most 5 s): loopback bytes need a moment, the driven clock stands still.
inline bool CycleUntil(Vmdb* vmdb, uint32_t now, const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    BindingCycle(vmdb, now);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace velmora
