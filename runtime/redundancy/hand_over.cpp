#include "redundancy/hand_over.h"

#include "foundation/elapsed_time.h"
#include "redundancy/layer_owner.h"
#include "redundancy/redundancy_server.h"
#include "redundancy/redundancy_timings.h"

namespace velmora {
namespace {

// The last data go out with the partner's next status and are acknowledged
// by the one after; a partner that stays silent is dropped by the server
// after the link time-out, which ends the wait as well.
constexpr uint32_t kLastDataWaitMs = 4 * kLinkTimeoutMs;

}  // namespace

HandOverRun::HandOverRun(RedundancyServer* server, RunningApplication* application, uint32_t now)
    : server_(server), application_(application), since_(now), messages_before_(server->partner_messages.load()) {}

HandOverRun::Step HandOverRun::Refuse(const char* why_not, bool continue_cycle) {
  if (continue_cycle) application_->ContinueCycle();
  why = why_not;
  return Step::kRefused;
}

HandOverRun::Step HandOverRun::Next(uint32_t now) {
  const uint32_t waited = ElapsedMsFromTo(since_, now);
  switch (stage_) {
    case Stage::kPartnerAnswers:
      // The record may still show a partner that hung or died since its last
      // message: it must be heard again now.
      if (!IsPartnerRunning(server_)) return Refuse("the partner does not answer", false);
      if (server_->partner_messages.load() == messages_before_) {
        return waited > kLinkTimeoutMs ? Refuse("the partner does not answer", false) : Step::kGoesOn;
      }
      stage_ = Stage::kPause;
      [[fallthrough]];
    case Stage::kPause:
      if (!application_->PauseCycle()) {
        return Refuse(application_->data() != nullptr ? "the application's cycle has not come back"
                                                      : "no application runs on this unit",
                      false);
      }
      stage_ = Stage::kQueueLastData;
      since_ = now;
      [[fallthrough]];
    case Stage::kQueueLastData:
      if (!QueueLastData(server_, application_->data(), now)) {
        if (!IsPartnerRunning(server_) || ElapsedMsFromTo(since_, now) > kLastDataWaitMs) {
          return Refuse("the partner did not take the application's last data", true);
        }
        return Step::kGoesOn;
      }
      stage_ = Stage::kAwaitAcknowledgement;
      since_ = now;
      return Step::kGoesOn;
    case Stage::kAwaitAcknowledgement:
      if (!server_->data_pending.load()) {
        if (!IsPartnerRunning(server_)) return Refuse("the partner did not take the application's last data", true);
        kept = application_->KeepPaused();
        return Step::kDone;
      }
      if (server_->active_link.load() == -1 || waited > kLastDataWaitMs) {
        return Refuse("the partner did not take the application's last data", true);
      }
      return Step::kGoesOn;
  }
  return Step::kRefused;
}

uint16_t YieldApplication(RunningApplication* application, std::unique_ptr<HeldApplication>* kept) {
  if (application->data() != nullptr) {
    if (!application->PauseCycle()) return 1;
    *kept = application->KeepPaused();
  }
  return 0;
}

}  // namespace velmora
