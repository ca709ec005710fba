// Signal processing: moving averages, hysteresis, a time-weighted dead band,
// a limit alarm, integration and derivation over time, a first-order filter,
// a rate limiter and a signal generator. REAL arithmetic is single precision
// unless a block says otherwise.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "blocks/block_families.h"

namespace velmora {
namespace {

constexpr int32_t kMaxSamples = 128;

// ---------------------------------------------------------------------------
// Moving averages: 0 in run; 1 in sample; 2 in number of samples; 3 out average.

template <class Sample>
struct AverageInstance;

template <>
struct AverageInstance<float> {
  double sum;
  float average;
  float samples[kMaxSamples];
  int32_t position;
  int32_t size;  // N, taken while run is FALSE
  int32_t held;
};
static_assert(sizeof(AverageInstance<float>) == 536);

template <>
struct AverageInstance<double> {
  double sum;
  double average;
  double samples[kMaxSamples];
  int32_t position;
  int32_t size;
  int32_t held;
};
static_assert(sizeof(AverageInstance<double>) == 1056);

template <class Sample>
void AverageInit(BlockCall& c) {
  c.Instance<AverageInstance<Sample>>().size = kMaxSamples;
}

// A window whose position, size or count lies outside the buffer (a damaged
// saved block) starts again empty instead of indexing past it.
template <class Sample>
bool WindowValid(const AverageInstance<Sample>& a) {
  return a.size >= 0 && a.size <= kMaxSamples && a.held >= 0 && a.held <= a.size && a.position >= 0 &&
         (a.position < a.size || a.size == 0);
}

template <class Sample>
Sample InputSample(const BlockCall& c);
template <>
float InputSample<float>(const BlockCall& c) { return c.params.Real(1); }
template <>
double InputSample<double>(const BlockCall& c) { return c.params.Lreal(1); }

void SetAverage(const BlockCall& c, float value) { c.params.SetReal(3, value); }
void SetAverage(const BlockCall& c, double value) { c.params.SetLreal(3, value); }

template <class Sample>
void ClearWindow(AverageInstance<Sample>& a) {
  a.held = 0;
  a.position = 0;
  a.sum = 0;
  a.average = 0;
}

// N is taken only while run is FALSE; a block that runs from its first
// execution averages over the 128 samples of its instance init.
template <class Sample>
void Average(BlockCall& c) {
  auto& a = c.Instance<AverageInstance<Sample>>();
  if (!c.params.Bool(0)) {
    const int32_t n = c.params.Dint(2);
    a.size = n < 0 ? 0 : n > kMaxSamples ? kMaxSamples : n;
    ClearWindow(a);
  } else {
    if (!WindowValid(a)) {
      if (a.size < 0 || a.size > kMaxSamples) a.size = kMaxSamples;
      ClearWindow(a);
    }
    if (a.size == 0) {
      a.average = 0;
    } else {
      const Sample sample = InputSample<Sample>(c);
      if (a.held >= a.size) a.sum -= a.samples[a.position];  // the oldest leaves
      a.samples[a.position] = sample;
      a.sum += sample;
      a.position = a.position + 1 < a.size ? a.position + 1 : 0;
      if (a.held < a.size) ++a.held;
      a.average = static_cast<Sample>(a.sum / a.held);
    }
  }
  SetAverage(c, a.average);
}

// ---------------------------------------------------------------------------
// Hysteresis and limits

// 0 in input; 1 in reference; 2 in half band; 3 out state.
void Hyster(BlockCall& c) {
  uint8_t& state = c.Instance<uint8_t>();
  const float input = c.params.Real(0);
  const float reference = c.params.Real(1);
  const float half_band = c.params.Real(2);
  if (state != 0 && input < reference - half_band) {
    state = 0;
  } else if (state == 0 && input > reference + half_band) {
    state = 1;
  }
  c.params.SetBool(3, state != 0);
}

struct HysterAccInstance {
  double accumulated;  // deviation times seconds
  float held;
  uint32_t reference;
  uint8_t started;
};
static_assert(sizeof(HysterAccInstance) == 24);

// 0 in input; 1 in band; 2 in factor; 3 out held output. A deviation beyond
// the band moves the output at once; a smaller one once it has lasted long
// enough (its size times its duration beyond band times factor).
void HysterAcc(BlockCall& c) {
  HysterAccInstance& h = c.Instance<HysterAccInstance>();
  const float input = c.params.Real(0);
  const double band = c.params.Real(1);
  const uint32_t now = c.Now();
  if (h.started == 0) {
    h.accumulated = 0;
    h.held = input;
    h.started = 1;
  } else {
    const double deviation = std::fabs(static_cast<double>(input) - static_cast<double>(h.held));
    bool follow = deviation > band;
    if (!follow) {
      h.accumulated += deviation * ElapsedMsFromTo(h.reference, now) / 1000.0;
      follow = h.accumulated > band * c.params.Real(2);
    }
    if (follow) {
      h.accumulated = 0;
      h.held = input;
    }
  }
  h.reference = now;
  c.params.SetReal(3, h.held);
}

// 0 in high limit; 1 in input; 2 in low limit; 3 in hysteresis; 4 out high
// alarm; 5 out any alarm; 6 out low alarm. Instance: high state, low state.
void LimAlrm(BlockCall& c) {
  uint8_t* state = &c.Instance<uint8_t>();
  const float high = c.params.Real(0);
  const float input = c.params.Real(1);
  const float low = c.params.Real(2);
  const float hysteresis = c.params.Real(3);
  if (state[0] != 0 && input < high - hysteresis) {
    state[0] = 0;
  } else if (state[0] == 0 && input > high) {
    state[0] = 1;
  }
  if (state[1] != 0 && input > low + hysteresis) {
    state[1] = 0;
  } else if (state[1] == 0 && input < low) {
    state[1] = 1;
  }
  c.params.SetBool(4, state[0] != 0);
  c.params.SetBool(5, state[0] != 0 || state[1] != 0);
  c.params.SetBool(6, state[1] != 0);
}

// ---------------------------------------------------------------------------
// Integration and derivation over time

struct IntegralInstance {
  uint32_t reference;
  float integral;
};
static_assert(sizeof(IntegralInstance) == 8);

// 0 in run; 1 in reset; 2 in input; 3 in initial value; 4 in sample time;
// 5 out not in reset; 6 out integral. The time unit is the millisecond.
void Integral(BlockCall& c) {
  IntegralInstance& in = c.Instance<IntegralInstance>();
  const uint32_t now = c.Now();
  const bool reset = c.params.Bool(1);
  if (in.reference == 0) in.reference = now;
  if (reset) {
    in.integral = c.params.Real(3);
    in.reference = now;
  } else if (c.params.Bool(0)) {
    const uint32_t elapsed = ElapsedMsFromTo(in.reference, now);
    if (elapsed > c.params.Time(4)) {
      in.reference = now;
      in.integral += c.params.Real(2) * static_cast<float>(elapsed);
    }
  } else {
    in.reference = now;  // pauses are not integrated
  }
  c.params.SetBool(5, !reset);
  c.params.SetReal(6, in.integral);
}

void RestampIntegral(BlockCall& c) { c.Instance<IntegralInstance>().reference = c.Now(); }

constexpr uint32_t kNotStarted = 0xFFFFFFFF;

struct DerivateInstance {
  uint32_t reference;  // kNotStarted until the first execution
  float previous;
  float first[2];
  float derivative;
};
static_assert(sizeof(DerivateInstance) == 20);

// 0 in run; 1 in input; 2 in sample time; 3 out derivative per second. With
// run FALSE nothing changes, so the first result after a pause spans it.
void Derivate(BlockCall& c) {
  DerivateInstance& d = c.Instance<DerivateInstance>();
  const float input = c.params.Real(1);
  const uint32_t now = c.Now();
  if (d.reference == kNotStarted) {
    d.previous = d.first[0] = d.first[1] = input;
    d.reference = now;
  } else if (c.params.Bool(0)) {
    const uint32_t elapsed = ElapsedMsFromTo(d.reference, now);
    if (elapsed != 0 && elapsed >= c.params.Time(2)) {
      d.derivative = (input - d.previous) * 1000.0f / static_cast<float>(elapsed);
      d.previous = input;
      d.reference = now;
    }
  }
  c.params.SetReal(3, d.derivative);
}

void DerivateInit(BlockCall& c) { c.Instance<DerivateInstance>().reference = kNotStarted; }

// An instance that has not run yet keeps its mark: it has no previous input
// a derivative could be taken against.
void RestampDerivate(BlockCall& c) {
  DerivateInstance& d = c.Instance<DerivateInstance>();
  if (d.reference != kNotStarted) d.reference = c.Now();
}

// ---------------------------------------------------------------------------
// Filter, ramp and generator

// 0 in input; 1 in gain; 2 out output. The gain is held to 0.05 .. 1.
void FilterOrder1(BlockCall& c) {
  float& output = c.Instance<float>();
  float gain = c.params.Real(1);
  if (gain > 1.0f) gain = 1.0f;
  if (gain < 0.05f) gain = 0.05f;
  output = output * (1.0f - gain) + c.params.Real(0) * gain;
  c.params.SetReal(2, output);
}

struct RampInstance {
  uint32_t reference;
  float output;
  float rising;
  float falling;
  float time_base;  // ms
};
static_assert(sizeof(RampInstance) == 20);

// 0 in target; 1 in rising rate; 2 in falling rate; 3 in time base; 4 in
// reset; 5 out output. Rates are units per time base and are taken only at
// a reset or the first execution.
void Ramp(BlockCall& c) {
  RampInstance& r = c.Instance<RampInstance>();
  const uint32_t now = c.Now();
  const uint32_t elapsed = ElapsedMsFromTo(r.reference, now);
  const float target = c.params.Real(0);
  if (c.params.Bool(4) || r.reference == 0) {
    r.output = target;
    r.rising = c.params.Real(1);
    r.falling = c.params.Real(2);
    r.time_base = static_cast<float>(c.params.Time(3));
  } else if (target > r.output && elapsed != 0 && r.rising > 0.0f) {
    // A time base of 0 reaches the target in one step.
    const float step = r.time_base != 0.0f ? r.rising * static_cast<float>(elapsed) / r.time_base : INFINITY;
    r.output = r.output + step < target ? r.output + step : target;
  } else if (target < r.output && elapsed != 0 && r.falling > 0.0f) {
    const float step = r.time_base != 0.0f ? r.falling * static_cast<float>(elapsed) / r.time_base : INFINITY;
    r.output = r.output - step > target ? r.output - step : target;
  }
  r.reference = now;
  c.params.SetReal(5, r.output);
}

struct SigGenInstance {
  uint32_t reference;
  uint32_t accumulated;
  int32_t step;
  uint8_t pulse;
  uint8_t started;
};
static_assert(sizeof(SigGenInstance) == 16);

// The single-precision constant the generator's sine uses for a full turn.
constexpr float kSigGenTurn = 6.2826f;

// 0 in run; 1 in step period; 2 in steps; 3 out pulse; 4 out step; 5 out at
// start; 6 out sine. The step counts 0 .. steps, so a full sine period takes
// steps + 1 step periods.
void SigGen(BlockCall& c) {
  SigGenInstance& g = c.Instance<SigGenInstance>();
  const int32_t steps = c.params.Dint(2);
  if (c.params.Bool(0)) {
    const uint32_t now = c.Now();
    if (g.started == 0) {
      g.reference = now;
      g.started = 1;
    }
    g.accumulated = AddSaturated(g.accumulated, ElapsedMsFromTo(g.reference, now));
    g.reference = now;
    if (g.accumulated >= c.params.Time(1)) {
      g.accumulated = 0;
      g.pulse = g.pulse != 0 ? 0 : 1;
      g.step = g.step < steps ? g.step + 1 : 0;
    }
  } else {
    g.accumulated = 0;
    g.step = 0;
    g.started = 0;
    g.pulse = 0;
  }
  c.params.SetBool(3, g.pulse != 0);
  c.params.SetDint(4, g.step);
  c.params.SetBool(5, g.step == 0);
  if (!c.params.Locked(6, kTypeReal)) {
    float sine = 0.0f;
    if (steps != 0) {
      const float angle = static_cast<float>(g.step) / static_cast<float>(steps) * kSigGenTurn;
      sine = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
    c.params.SetReal(6, sine);
  }
}

void RestampSigGen(BlockCall& c) { c.Instance<SigGenInstance>().reference = c.Now(); }

constexpr BlockDef kBlocks[] = {
    {.name = "SIG_GEN", .class_code = 1, .instance_bytes = 16, .execute = SigGen, .hot_restart = RestampSigGen},
    {.name = "DERIVATE", .class_code = 15, .instance_bytes = 20, .execute = Derivate, .instance_init = DerivateInit,
     .hot_restart = RestampDerivate},
    {.name = "HYSTER", .class_code = 16, .instance_bytes = 1, .execute = Hyster},
    {.name = "AVERAGE", .class_code = 17, .instance_bytes = 536, .execute = Average<float>,
     .instance_init = AverageInit<float>},
    {.name = "LIM_ALRM", .class_code = 18, .instance_bytes = 2, .execute = LimAlrm},
    {.name = "INTEGRAL", .class_code = 20, .instance_bytes = 8, .execute = Integral,
     .hot_restart = RestampIntegral},
    {.name = "RAMP", .class_code = 27, .instance_bytes = 20, .execute = Ramp},
    {.name = "AVERAGEL", .class_code = 43, .instance_bytes = 1056, .execute = Average<double>,
     .instance_init = AverageInit<double>},
    {.name = "HYSTERACC", .class_code = 54, .instance_bytes = 24, .execute = HysterAcc},
    {.name = "FILTERORDER1", .class_code = 58, .instance_bytes = 4, .execute = FilterOrder1},
};

}  // namespace

BlockFamily SignalBlocks() { return kBlocks; }

}  // namespace velmora
