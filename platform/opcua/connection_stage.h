#pragma once
// How far a client connection got towards a session, and how long it may
// stay in each stage before one. Connections without an activated session
// hold a slot only for a bounded time, and they are the ones a new
// connection replaces when every slot is taken: the one idle the longest
// goes first.
#include <cstdint>

#include "server_config.h"

namespace velmora::ua {

enum class ConnectionStage : uint8_t {
  AwaitingHello,    // accepted
  AwaitingChannel,  // Hello answered, no secure channel open
  AwaitingSession,  // secure channel open, no activated session on it
  InSession,        // carries an activated session: bounded by the session's time-out
};

struct StageLimits {
  uint32_t helloMs;
  uint32_t openChannelMs;
  uint32_t sessionlessMs;
  static StageLimits From(const ServerLimits& limits);
};

// The times of one connection, in milliseconds of the server's clock.
class StageClock {
 public:
  explicit StageClock(int64_t acceptedMs) : sinceMs_(acceptedMs), lastInputMs_(acceptedMs) {}
  ConnectionStage stage() const { return stage_; }
  // Restarts the stage's time when the connection moved on (or back, from a
  // closed session to an open channel without one).
  void enter(ConnectionStage stage, int64_t nowMs);
  void input(int64_t nowMs) { lastInputMs_ = nowMs; }
  int64_t lastInputMs() const { return lastInputMs_; }
  // When the connection is to be closed unless it moves on; INT64_MAX in a
  // session.
  int64_t deadlineMs(const StageLimits& limits) const;
  bool replaceable() const { return stage_ != ConnectionStage::InSession; }

 private:
  ConnectionStage stage_ = ConnectionStage::AwaitingHello;
  int64_t sinceMs_;
  int64_t lastInputMs_;
};

}  // namespace velmora::ua
