// The PID controller of the library table. It computes once per sample
// period and writes its outputs whatever their lock bits.
#include <cstdint>

#include "blocks/block_families.h"

namespace velmora {
namespace {

struct PidInstance {
  uint32_t reference;
  float error;  // the stored error, held inside the dead band
  float integral;
  uint8_t at_limit;  // freezes the integration in the next sample
  uint8_t started;
};
static_assert(sizeof(PidInstance) == 16);

enum PidParam : int {
  kAutomatic = 0,
  kProcessValue = 1,
  kSetPoint = 2,
  kManualOutput = 3,
  kGain = 4,
  kIntegralTime = 5,  // s
  kDerivativeTime = 6,
  kSamplePeriod = 7,
  kLowLimit = 8,
  kHighLimit = 9,
  kIntegralOn = 10,
  kIntegralHold = 11,
  kIntegralPreset = 12,
  kIntegralPresetValue = 13,
  kDeadBand = 14,
  kBias = 15,
  kOutput = 16,
  kError = 17,
  kProportionalPart = 18,
  kIntegralPart = 19,
  kDerivativePart = 20,
  kAtHighLimit = 21,
  kAtLowLimit = 22,
};

void Pid(BlockCall& c) {
  PidInstance& pid = c.Instance<PidInstance>();
  const BlockParams& p = c.params;
  const uint32_t now = c.Now();
  if (pid.started == 0) {
    pid.reference = now;
    pid.started = 1;
  }
  const uint32_t elapsed = ElapsedMsFromTo(pid.reference, now);
  if (elapsed == 0 || elapsed < p.Time(kSamplePeriod)) return;
  pid.reference = now;
  const float dt = static_cast<float>(elapsed) / 1000.0f;

  const float raw_error = p.Real(kSetPoint) - p.Real(kProcessValue);
  const float previous_error = pid.error;
  const float dead_band = p.Real(kDeadBand);
  if (dead_band < 0.0f || raw_error <= pid.error - dead_band || raw_error >= pid.error + dead_band) {
    pid.error = raw_error;
  }
  p.SetReal(kError, pid.error);

  const float gain = p.Real(kGain);
  // Per sample, not divided by the sample time.
  const float derivative = (raw_error - previous_error) * p.Real(kDerivativeTime) * gain;
  p.SetReal(kDerivativePart, derivative);
  const float proportional = pid.error * gain;
  p.SetReal(kProportionalPart, proportional);

  const bool automatic = p.Bool(kAutomatic);
  const float integral_time = p.Real(kIntegralTime);
  if (p.Bool(kIntegralPreset)) {
    pid.integral = p.Real(kIntegralPresetValue);
  } else if (!p.Bool(kIntegralHold) && pid.at_limit == 0 && automatic && integral_time != 0.0f) {
    pid.integral += proportional * dt / integral_time;
  }
  const float integral = p.Bool(kIntegralOn) ? pid.integral : 0.0f;
  p.SetReal(kIntegralPart, integral);

  float output = automatic ? proportional + integral + derivative : p.Real(kManualOutput);
  output += p.Real(kBias);
  const float low = p.Real(kLowLimit);
  const float high = p.Real(kHighLimit);
  bool at_high = false;
  bool at_low = false;
  if (output < low) {
    output = low;
    at_low = true;
  } else if (output > high) {
    output = high;
    at_high = true;
  }
  pid.at_limit = at_low || at_high ? 1 : 0;
  p.SetReal(kOutput, output);
  p.SetBool(kAtHighLimit, at_high);
  p.SetBool(kAtLowLimit, at_low);
}

// A new instance and a kept one after an online change or warm start start
// their sample period from the present stamp.
void Restart(BlockCall& c) {
  PidInstance& pid = c.Instance<PidInstance>();
  pid.reference = c.Now();
  pid.started = 0;
}

constexpr BlockDef kBlocks[] = {
    {.name = "PID", .class_code = 0, .instance_bytes = 16, .generic = true, .execute = Pid, .instance_init = Restart,
     .hot_restart = Restart, .outputs = OutputRule::kAlways},
};

}  // namespace

BlockFamily PidBlock() { return kBlocks; }

}  // namespace velmora
