#pragma once
// Test support: an event server in memory of its own on a port the system
// chooses, polled by the test itself with a tick the test gives, and the
// event client of tools/ on the other end of loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "event_client/event_client.h"
#include "events/event_server.h"

namespace velmora {

inline EventServerConfig RuntimeEventConfig(uint16_t port = 0) {
  EventServerConfig config{};
  config.queue_sizes[0] = 1024;
  config.queue_sizes[1] = config.queue_sizes[2] = config.queue_sizes[3] = 32000;
  config.port = port;
  return config;
}

class DrivenServer {
 public:
  explicit DrivenServer(const EventServerConfig& config = RuntimeEventConfig()) {
    memory_ = std::malloc(EventServerSize(&config));
    server_ = static_cast<EventServer*>(memory_);
    opened_ = EventServerOpen(server_, &config) == 0;
  }
  ~DrivenServer() {
    if (opened_) EventServerClose(server_);
    std::free(memory_);
  }
  DrivenServer(const DrivenServer&) = delete;
  DrivenServer& operator=(const DrivenServer&) = delete;

  bool opened() const { return opened_; }
  EventServer* get() { return server_; }
  uint16_t port() { return EventServerLocalPort(server_); }
  EventClient* record(int k) { return EventClientRecord(server_, k); }

  void Poll(uint32_t now) { EventServerPoll(server_, now); }

  // Polls at `now` until the client has something to read (at most 2 s),
  // then reads one frame.
  std::optional<evclient::Frame> NextFrame(evclient::Link& link, uint32_t now) {
    for (int i = 0; i < 400; ++i) {
      Poll(now);
      if (link.Readable(evclient::Millis(5))) return link.Receive(evclient::Millis(1000));
    }
    return std::nullopt;
  }
  // Polls a few times at `now`; true when nothing reached the client.
  bool NoFrame(evclient::Link& link, uint32_t now) {
    for (int i = 0; i < 5; ++i) {
      Poll(now);
      if (link.Readable(evclient::Millis(5))) return false;
    }
    return true;
  }
  // Polls at `now` until the server has closed the client (at most 2 s).
  bool Closed(evclient::Link& link, uint32_t now) {
    for (int i = 0; i < 400; ++i) {
      Poll(now);
      if (link.ClosedByPeer(evclient::Millis(5))) return true;
    }
    return false;
  }
  // Connects (from the loopback address `source` when given) and takes the
  // hello frame at `now`.
  bool Connect(evclient::Link& link, uint32_t now, const char* source = nullptr) {
    if (!link.Connect(port(), evclient::Millis(3000), source)) return false;
    const auto hello = NextFrame(link, now);
    return hello && hello->items.size() == 1 && hello->items[0].event_class == 8 && hello->items[0].code == 0;
  }
  // Every client connected has asked for the streaming of events.
  bool EveryClientStreams() {
    for (int k = 0; k < kEventClientCount; ++k) {
      if (record(k)->socket != kNoSocket && (EventClientMask(server_, k) & kMaskStreaming) == 0) return false;
    }
    return true;
  }
  // Polls at `now` until `done` holds (at most 2 s).
  bool PollUntil(uint32_t now, const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      Poll(now);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Connects as record k's client at `now` and asks for streaming with the
  // classes of `mask`; the test reads from it only what it chooses to.
  bool ConnectStreaming(evclient::Link& link, int k, uint32_t now, uint8_t mask = 0, const char* source = nullptr) {
    return Connect(link, now, source) &&
           link.Request(evclient::RequestOptions().Mask(mask | evclient::kMaskStreaming)) &&
           PollUntil(now, [&] { return (EventClientMask(server_, k) & kMaskStreaming) != 0; });
  }

 private:
  void* memory_ = nullptr;
  EventServer* server_ = nullptr;
  bool opened_ = false;
};

}  // namespace velmora
