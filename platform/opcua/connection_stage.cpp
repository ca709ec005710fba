/*
 * Times a connection's stages by keeping the moment the current one began and adding that stage's
 * limit when the deadline is asked for.
 */
#include "connection_stage.h"

#include <cstdint>

namespace velmora::ua {

StageLimits StageLimits::From(const ServerLimits& limits) {
  return StageLimits{limits.helloTimeoutMs, limits.openChannelTimeoutMs, limits.sessionlessChannelTimeoutMs};
}

void StageClock::enter(ConnectionStage stage, int64_t nowMs) {
  // Entering the same stage again keeps its start, so repeated calls do not extend the deadline.
  if (stage == stage_) return;
  stage_ = stage;
  sinceMs_ = nowMs;
}

int64_t StageClock::deadlineMs(const StageLimits& limits) const {
  switch (stage_) {
    case ConnectionStage::AwaitingHello: return sinceMs_ + limits.helloMs;
    case ConnectionStage::AwaitingChannel: return sinceMs_ + limits.openChannelMs;
    case ConnectionStage::AwaitingSession: return sinceMs_ + limits.sessionlessMs;
    case ConnectionStage::InSession: break;
  }
  return INT64_MAX;
}

}  // namespace velmora::ua
