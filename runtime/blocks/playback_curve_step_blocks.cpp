// Signal playback (SIGPLAY), linear interpolation on a curve (CURVELIN) and
// bilinear on a surface (SURFLIN), and the step state machines of
// sequential function charts (ISFCSTEP, ISFCINITSTEP). All write their
// outputs under the lock bits.
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/signal_table.h"
#include "foundation/byte_order.h"
#include "foundation/engine_address.h"

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// SIGPLAY

struct PlayInstance {
  CodeAddr signal;  // the signal in the running code; 0: none
  float value;
  int32_t number;  // the signal number in use
  uint32_t play_time;
  uint32_t reference;
  uint32_t sampled;  // stamp of the last sample; 0: none taken yet
  uint32_t end_time;
  uint8_t end_reached;
  uint8_t spare[3];
};
static_assert(sizeof(PlayInstance) == 32);

void LookUpSignal(BlockCall& c, PlayInstance& s) {
  uint32_t end_time = 0;
  s.signal = CodeOffset(c.vmdb, FindSignalTable(c.vmdb, s.number, &end_time));
  s.end_time = end_time;
}

// 0 in play; 1 in DINT signal number; 2 in reset; 3 in TIME sample period;
// 4 out end reached; 5 out REAL value; 6 out TIME play time.
void SigPlay(BlockCall& c) {
  PlayInstance& s = c.Instance<PlayInstance>();
  const BlockParams& p = c.params;
  const uint32_t now = c.Now();
  const bool reset = p.Bool(2);
  if (!reset && p.Dint(1) != s.number) {
    s.number = p.Dint(1);
    LookUpSignal(c, s);
  }
  if (s.reference == 0) s.reference = now;
  // The kept address is checked against the running image at every use.
  const uint8_t* signal = SignalAtCode(c.vmdb, s.signal);
  if (reset) {
    std::memset(&s, 0, sizeof s);
  } else if (p.Bool(0) && s.end_reached == 0 && signal != nullptr) {
    const uint32_t elapsed = ElapsedMsFromTo(s.reference, now);
    if (elapsed != 0) s.play_time = AddSaturated(s.play_time, elapsed);
    if (s.play_time >= s.end_time && s.sampled != 0) {
      s.play_time = s.end_time;
      s.end_reached = 1;
      s.value = SignalTableValueAt(signal, s.end_time);
      s.sampled = now;
    }
    if (s.sampled == 0 || ElapsedMsFromTo(s.sampled, now) >= p.Time(3)) {
      s.value = SignalTableValueAt(signal, s.play_time);
      s.sampled = now;
    }
  }
  s.reference = now;  // time with play FALSE is not played
  p.SetBool(4, s.end_reached != 0);
  p.SetReal(5, s.value);
  p.SetTime(6, s.play_time);
}

// The code may have changed: the signal is looked up again, and the next
// execution takes a sample at once.
void RestartSigPlay(BlockCall& c) {
  PlayInstance& s = c.Instance<PlayInstance>();
  s.reference = c.Now();
  s.sampled = 0;
  LookUpSignal(c, s);
}

// ---------------------------------------------------------------------------
// CURVELIN and SURFLIN

enum CurveStatus : int32_t {
  kInterpolated = 0,
  kCountsInvalid = 1,
  kXNotRising = 2,
  kYNotRising = 3,
  kBelowX = 4,    // SURFLIN: x outside the X axis
  kAboveX = 5,    // SURFLIN: y outside the Y axis, x inside
};

float RealAt(const ArrayArg& a, uint32_t k) {
  float v;
  std::memcpy(&v, a.At(k), sizeof v);
  return v;
}

bool StrictlyRising(const ArrayArg& a) {
  for (uint32_t k = 1; k < a.count; ++k) {
    if (RealAt(a, k) <= RealAt(a, k - 1)) return false;
  }
  return true;
}

// 0 in REAL x; 1-2 X array; 3-4 Y array; 5 out REAL y; 6 out ok; 7 out DINT status.
void CurveLin(BlockCall& c) {
  const BlockParams& p = c.params;
  p.SetReal(5, 0.0f);
  p.SetBool(6, false);
  const ArrayArg xs = RealArrayArg(c, 1);
  const ArrayArg ys = RealArrayArg(c, 3);
  const uint32_t n = xs.count;
  // An array without an address counts as an invalid count.
  if (xs.first == nullptr || ys.first == nullptr || n < 2 || ys.count != n) return p.SetDint(7, kCountsInvalid);
  if (!StrictlyRising(xs)) return p.SetDint(7, kXNotRising);
  const float x = p.Real(0);
  if (x < RealAt(xs, 0)) {
    p.SetReal(5, RealAt(ys, 0));
    return p.SetDint(7, kBelowX);
  }
  for (uint32_t j = 1; j < n; ++j) {
    const float x0 = RealAt(xs, j - 1);
    const float x1 = RealAt(xs, j);
    if (x0 <= x && x <= x1) {
      const float y0 = RealAt(ys, j - 1);
      p.SetReal(5, y0 + (RealAt(ys, j) - y0) / (x1 - x0) * (x - x0));
      p.SetBool(6, true);
      return p.SetDint(7, kInterpolated);
    }
  }
  p.SetReal(5, RealAt(ys, n - 1));
  p.SetDint(7, kAboveX);
}

// The first k with axis[k] <= v <= axis[k + 1]; 0 when none.
uint32_t Segment(const ArrayArg& axis, float v) {
  for (uint32_t k = 0; k + 1 < axis.count; ++k) {
    if (RealAt(axis, k) <= v && v <= RealAt(axis, k + 1)) return k;
  }
  return 0;
}

// v held to the axis; true when it was outside.
bool HoldToAxis(const ArrayArg& axis, float& v) {
  const float low = RealAt(axis, 0);
  const float high = RealAt(axis, axis.count - 1);
  if (v < low) {
    v = low;
    return true;
  }
  if (v > high) {
    v = high;
    return true;
  }
  return false;
}

// 0 in REAL x; 1 in REAL y; 2-3 X axis, nx; 4-5 Y axis, ny; 6-7 Z table
// (row-major by X: entry (i, j) is element i x ny + j); 8 out REAL z; 9 out
// ok; 10 out DINT status.
void SurfLin(BlockCall& c) {
  const BlockParams& p = c.params;
  p.SetReal(8, 0.0f);
  p.SetBool(9, false);
  const ArrayArg xs = RealArrayArg(c, 2);
  const ArrayArg ys = RealArrayArg(c, 4);
  const ArrayArg zs = RealArrayArg(c, 6);
  if (xs.first == nullptr || ys.first == nullptr || zs.first == nullptr || xs.count < 2 || ys.count < 2 ||
      zs.count != xs.count * ys.count) {
    return p.SetDint(10, kCountsInvalid);
  }
  if (!StrictlyRising(xs)) return p.SetDint(10, kXNotRising);
  if (!StrictlyRising(ys)) return p.SetDint(10, kYNotRising);
  float x = p.Real(0);
  float y = p.Real(1);
  const bool x_outside = HoldToAxis(xs, x);
  const bool y_outside = HoldToAxis(ys, y);
  const int32_t status = x_outside ? kBelowX : y_outside ? kAboveX : kInterpolated;
  const uint32_t k = Segment(xs, x);
  const uint32_t l = Segment(ys, y);
  const float y0 = RealAt(ys, l);
  const float y1 = RealAt(ys, l + 1);
  auto row = [&](uint32_t i) {
    const float z0 = RealAt(zs, i * ys.count + l);
    return z0 + (RealAt(zs, i * ys.count + l + 1) - z0) / (y1 - y0) * (y - y0);
  };
  const float low = row(k);
  const float high = row(k + 1);
  const float x0 = RealAt(xs, k);
  p.SetReal(8, low + (high - low) / (RealAt(xs, k + 1) - x0) * (x - x0));
  p.SetBool(9, true);
  p.SetDint(10, status);
}

// ---------------------------------------------------------------------------
// ISFCSTEP and ISFCINITSTEP

enum StepState : uint8_t { kInactive = 0, kActivating = 1, kActive = 2, kDeactivating = 3 };

struct StepInstance {
  uint32_t step_time;
  uint32_t reference;
  uint8_t state;
  uint8_t spare[3];
};
static_assert(sizeof(StepInstance) == 12);

// The time since the reference stamp is added, held at one day.
void CountStepTime(StepInstance& s, uint32_t now) {
  if (s.reference == 0) return;
  const uint32_t sum = AddSaturated(s.step_time, ElapsedMsFromTo(s.reference, now));
  s.step_time = sum < kDayMs ? sum : kDayMs;
}

// 0 in DINT command; 1 out active; 2 out TIME step time; 3 out activating;
// 4 out step flag; 5 out deactivating.
void SfcStep(BlockCall& c) {
  StepInstance& s = c.Instance<StepInstance>();
  const uint32_t now = c.Now();
  // A state outside the four (a damaged saved block) is inactive.
  if (s.state > kDeactivating) s.state = kInactive;
  switch (c.params.Dint(0)) {
    case 0:  // deactivate
      s.state = s.state == kActive ? kDeactivating : kInactive;
      s.reference = now;
      break;
    case 1:  // activate
      if (s.state == kActivating || s.state == kActive) {
        s.state = kActive;
        CountStepTime(s, now);
      } else {
        s.state = kActivating;
        s.step_time = 0;
      }
      s.reference = now;
      break;
    case 2:  // hold: the time held is counted at the next counting command
      break;
    default:
      if (s.state == kActivating) s.state = kActive;
      if (s.state == kDeactivating) s.state = kInactive;
      if (s.state == kActive) CountStepTime(s, now);
      s.reference = now;
      break;
  }
  const BlockParams& p = c.params;
  p.SetBool(1, s.state == kActive);
  p.SetBool(3, s.state == kActivating);
  p.SetBool(4, s.state == kActivating || s.state == kActive);
  p.SetBool(5, s.state == kDeactivating);
  p.SetTime(2, s.step_time);
}

void InitialStepInit(BlockCall& c) { c.Instance<StepInstance>().state = kActivating; }
void RestampStep(BlockCall& c) { c.Instance<StepInstance>().reference = c.Now(); }

constexpr BlockDef kBlocks[] = {
    {.name = "SIGPLAY", .class_code = 40, .instance_bytes = 32, .execute = SigPlay, .hot_restart = RestartSigPlay},
    {.name = "ISFCSTEP", .class_code = 41, .instance_bytes = 12, .execute = SfcStep, .hot_restart = RestampStep},
    {.name = "ISFCINITSTEP", .class_code = 42, .instance_bytes = 12, .execute = SfcStep,
     .instance_init = InitialStepInit, .hot_restart = RestampStep},
    {.name = "CURVELIN", .class_code = 44, .instance_bytes = 0, .generic = true, .execute = CurveLin},
    {.name = "SURFLIN", .class_code = 45, .instance_bytes = 0, .generic = true, .execute = SurfLin},
};

}  // namespace

BlockFamily PlaybackCurveStepBlocks() { return kBlocks; }

}  // namespace velmora
