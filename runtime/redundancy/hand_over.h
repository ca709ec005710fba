#pragma once
// What the life-cycle owner does for the layer to the running application:
// the hand-over of a switch to passive, and the yield to a second active
// unit. Both run on the owner (lifecycle_owner.h), which alone changes the
// running application; the application's own steps (pause its cycle, run it
// on, keep it aside) are the owner's, behind RunningApplication.
//
// A hand-over is taken only from a partner that answers now and has
// acknowledged the application's last data after its cycle ended; until
// then nothing is lost: a refusal at any step leaves the application
// running on. It goes step by step (Next), so that the owner on the
// controller and the simulated owner in the simulated pair run the same
// steps, each waiting no longer than its bound.
#include <cstdint>
#include <memory>

namespace velmora {

class HeldApplication;
struct RedundancyServer;
struct Vmdb;

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  // Ends the running cycle, the application staying loaded: false when no
  // application runs or its cycle did not come back.
  virtual bool PauseCycle() = 0;
  virtual void ContinueCycle() = 0;
  // The loaded application's VMDB; null when none is loaded.
  virtual Vmdb* data() = 0;
  // The paused application closed to the outside and kept aside.
  virtual std::unique_ptr<HeldApplication> KeepPaused() = 0;
};

class HandOverRun {
 public:
  enum class Step : uint8_t { kGoesOn, kDone, kRefused };
  HandOverRun(RedundancyServer* server, RunningApplication* application, uint32_t now);
  // One step; kGoesOn until the hand-over is done or refused.
  Step Next(uint32_t now);

  std::unique_ptr<HeldApplication> kept;  // once done
  const char* why = "";                   // once refused

 private:
  enum class Stage : uint8_t { kPartnerAnswers, kPause, kQueueLastData, kAwaitAcknowledgement };
  Step Refuse(const char* why, bool continue_cycle);

  RedundancyServer* server_;
  RunningApplication* application_;
  Stage stage_ = Stage::kPartnerAnswers;
  uint32_t since_;
  uint32_t messages_before_;
};

// The yield: the running application, if any, kept aside. 0 when done.
uint16_t YieldApplication(RunningApplication* application, std::unique_ptr<HeldApplication>* kept);

}  // namespace velmora
