// Timers, blinkers and pulse generators. None has a timer of its own: each
// advances, when executed, by the time elapsed since its reference stamp.
// All keep the same 12-byte instance, and a kept instance takes the present
// stamp as its reference on a hot restart, so the time of an online change
// or of a stop before a warm start is not counted.
#include <cstdint>
#include <cstring>

#include "blocks/block_families.h"

namespace velmora {
namespace {

struct TimerInstance {
  uint32_t accumulated;  // ms (TMD: remaining; TMUSEC: seconds)
  uint32_t reference;    // the stamp (TMUSEC: the seconds counter) it was last brought up to
  uint8_t flag8;         // started; TOF: input was TRUE; TP: trigger latched
  uint8_t flag9;         // done or output
  uint8_t flag10;        // TP: pulse
  uint8_t spare;
};
static_assert(sizeof(TimerInstance) == 12);

TimerInstance& Timer(BlockCall& c) { return c.Instance<TimerInstance>(); }

void Advance(TimerInstance& t, uint32_t now) {
  t.accumulated = AddSaturated(t.accumulated, ElapsedMsFromTo(t.reference, now));
  t.reference = now;
}

void Clear(TimerInstance& t) { std::memset(&t, 0, sizeof t); }

void Restamp(BlockCall& c) { Timer(c).reference = c.Now(); }
void RestampSeconds(BlockCall& c) { Timer(c).reference = c.RunSeconds(); }

// Outputs: a BOOL at `out`, the time at `out` + 1.
void Outputs(BlockCall& c, int out, bool state, uint32_t time) {
  c.params.SetBool(out, state);
  c.params.SetTime(out + 1, time);
}

// ---------------------------------------------------------------------------
// Standard timers

// 0 in start; 1 in preset; 2 out done; 3 out elapsed.
void Ton(BlockCall& c) {
  TimerInstance& t = Timer(c);
  const uint32_t preset = c.params.Time(1);
  if (c.params.Bool(0)) {
    if (t.flag8 == 0) {
      t.reference = c.Now();
      t.flag8 = 1;
    }
    if (t.flag9 == 0) {
      Advance(t, c.Now());
      if (t.accumulated >= preset) {
        t.accumulated = preset;
        t.flag9 = 1;
      }
    }
  } else {
    t.accumulated = 0;
    t.flag8 = 0;
    t.flag9 = 0;
  }
  Outputs(c, 2, t.flag9 != 0, t.accumulated);
}

// The off-delay of TOF and TOFR: input, preset; byte 8 input was TRUE, byte 9 output.
void OffDelay(BlockCall& c, bool input, uint32_t preset) {
  TimerInstance& t = Timer(c);
  if (input) {
    t.accumulated = 0;
    t.flag8 = 1;
    t.flag9 = 1;
    return;
  }
  if (t.flag8 != 0) {  // the falling edge starts the delay
    t.reference = c.Now();
    t.flag8 = 0;
  }
  if (t.flag9 != 0) {
    Advance(t, c.Now());
    if (t.accumulated >= preset) {
      t.accumulated = preset;
      t.flag9 = 0;
    }
  }
}

// The pulse of TP and TPR: trigger, length; byte 8 latched, byte 10 pulse.
void Pulse(BlockCall& c, bool trigger, uint32_t length) {
  TimerInstance& t = Timer(c);
  if (trigger && t.flag8 == 0) {
    t.reference = c.Now();
    t.flag10 = 1;
    t.flag8 = 1;
  }
  if (t.flag10 != 0) {
    Advance(t, c.Now());
    if (t.accumulated >= length) {
      t.accumulated = length;
      t.flag10 = 0;
    }
  }
  if (t.flag10 == 0 && !trigger) {
    t.accumulated = 0;
    t.flag8 = 0;
  }
}

// 0 in input; 1 in preset; 2 out output; 3 out elapsed.
void Tof(BlockCall& c) {
  OffDelay(c, c.params.Bool(0), c.params.Time(1));
  Outputs(c, 2, Timer(c).flag9 != 0, Timer(c).accumulated);
}

// 0 in trigger; 1 in pulse length; 2 out pulse; 3 out elapsed.
void Tp(BlockCall& c) {
  Pulse(c, c.params.Bool(0), c.params.Time(1));
  Outputs(c, 2, Timer(c).flag10 != 0, Timer(c).accumulated);
}

// 0 in input; 1 in preset; 2 in reset; 3 out output; 4 out elapsed.
void Tofr(BlockCall& c) {
  if (c.params.Bool(2)) {
    Clear(Timer(c));
  } else {
    OffDelay(c, c.params.Bool(0), c.params.Time(1));
  }
  Outputs(c, 3, Timer(c).flag9 != 0, Timer(c).accumulated);
}

// 0 in trigger; 1 in pulse length; 2 in reset; 3 out pulse; 4 out elapsed.
void Tpr(BlockCall& c) {
  if (c.params.Bool(2)) {
    Clear(Timer(c));
  } else {
    Pulse(c, c.params.Bool(0), c.params.Time(1));
  }
  Outputs(c, 3, Timer(c).flag10 != 0, Timer(c).accumulated);
}

// ---------------------------------------------------------------------------
// Accumulating timers: 0 in run; 1 in reset; 2 in preset; 3 out done; 4 out time.
// The reference moves in every execution, so time with run FALSE is not counted.

void Tmu(BlockCall& c) {
  TimerInstance& t = Timer(c);
  const uint32_t now = c.Now();
  if (c.params.Bool(1)) {
    Clear(t);
  } else if (c.params.Bool(0) && t.flag9 == 0) {
    if (t.reference == 0) t.reference = now;
    Advance(t, now);
    const uint32_t preset = c.params.Time(2);
    if (t.accumulated >= preset) {
      t.accumulated = preset;
      t.flag9 = 1;
    }
  }
  t.reference = now;
  Outputs(c, 3, t.flag9 != 0, t.accumulated);
}

// Counts the preset down; a new instance has nothing left, so it is done as
// soon as it runs, until a reset loads the preset.
void Tmd(BlockCall& c) {
  TimerInstance& t = Timer(c);
  const uint32_t now = c.Now();
  if (c.params.Bool(1)) {
    Clear(t);
    t.accumulated = c.params.Time(2);
  } else if (c.params.Bool(0) && t.flag9 == 0) {
    if (t.reference == 0) t.reference = now;
    const uint32_t elapsed = ElapsedMsFromTo(t.reference, now);
    if (elapsed < t.accumulated) {
      t.accumulated -= elapsed;
    } else {
      t.accumulated = 0;
      t.flag9 = 1;
    }
  }
  t.reference = now;
  Outputs(c, 3, t.flag9 != 0, t.accumulated);
}

// As TMU on the seconds of application run time, with a DINT preset and count.
void Tmusec(BlockCall& c) {
  TimerInstance& t = Timer(c);
  const uint32_t now = c.RunSeconds();
  if (c.params.Bool(1)) {
    Clear(t);
  } else if (c.params.Bool(0) && t.flag9 == 0) {
    if (t.reference == 0) t.reference = now;
    t.accumulated = AddSaturated(t.accumulated, now - t.reference);
    const auto preset = static_cast<uint32_t>(c.params.Dint(2));
    if (t.accumulated >= preset) {
      t.accumulated = preset;
      t.flag9 = 1;
    }
  }
  t.reference = now;
  c.params.SetBool(3, t.flag9 != 0);
  c.params.SetDint(4, static_cast<int32_t>(t.accumulated));
}

// ---------------------------------------------------------------------------
// Blinkers and pulse generators; byte 8 started, byte 9 output.

// Starts the reference when the block starts running, then advances.
void RunningAdvance(BlockCall& c) {
  TimerInstance& t = Timer(c);
  if (t.flag8 == 0) {
    t.reference = c.Now();
    t.flag8 = 1;
  }
  Advance(t, c.Now());
}

void StopRunning(TimerInstance& t) {
  t.accumulated = 0;
  t.flag8 = 0;
  t.flag9 = 0;
}

// 0 in run; 1 in cycle; 2 out output. The output first turns TRUE half a
// cycle after run turns TRUE.
void Blink(BlockCall& c) {
  TimerInstance& t = Timer(c);
  if (c.params.Bool(0)) {
    RunningAdvance(c);
    if (t.accumulated >= c.params.Time(1) / 2) {
      t.accumulated = 0;
      t.flag9 = t.flag9 != 0 ? 0 : 1;
    }
  } else {
    StopRunning(t);
  }
  c.params.SetBool(2, t.flag9 != 0);
}

// 0 in run; 1 in time FALSE; 2 in time TRUE; 3 out output.
void Blinka(BlockCall& c) {
  TimerInstance& t = Timer(c);
  if (c.params.Bool(0)) {
    RunningAdvance(c);
    const uint32_t phase = t.flag9 != 0 ? c.params.Time(2) : c.params.Time(1);
    if (t.accumulated >= phase) {
      t.accumulated = 0;
      t.flag9 = t.flag9 != 0 ? 0 : 1;
    }
  } else {
    StopRunning(t);
  }
  c.params.SetBool(3, t.flag9 != 0);
}

// 0 in enable; 1 in period; 2 out pulse. A pulse lasts one execution; time
// beyond the period is dropped at each pulse.
void Pls(BlockCall& c) {
  TimerInstance& t = Timer(c);
  if (!c.params.Bool(0)) {
    StopRunning(t);
  } else if (t.flag9 != 0) {
    t.flag9 = 0;
  } else {
    RunningAdvance(c);
    if (t.accumulated >= c.params.Time(1)) {
      t.accumulated = 0;
      t.flag9 = 1;
    }
  }
  c.params.SetBool(2, t.flag9 != 0);
}

// The on-time of a period for a value between minimum and maximum, truncated
// to whole ms. A quotient that is not a number gives 0.
uint32_t OnTime(float value, float minimum, float maximum, uint32_t period) {
  if (value < minimum) value = minimum;
  if (value > maximum) value = maximum;
  const float on = static_cast<float>(period) * (value - minimum) / (maximum - minimum);
  if (!(on > 0.0f)) return 0;
  if (on >= static_cast<float>(period)) return period;
  return static_cast<uint32_t>(on);
}

// 0 in value; 1 in minimum; 2 in maximum; 3 in shortest pulse; 4 in period; 5 out output.
void Pwm(BlockCall& c) {
  TimerInstance& t = Timer(c);
  const float minimum = c.params.Real(1);
  const float maximum = c.params.Real(2);
  const uint32_t shortest = c.params.Time(3);
  const uint32_t period = c.params.Time(4);
  if (!(minimum < maximum)) {
    t.accumulated = 0;
    t.flag9 = 0;
  } else {
    uint32_t on = OnTime(c.params.Real(0), minimum, maximum, period);
    if (shortest < period) {
      if (on < shortest) {
        on = shortest;
      } else if (on > period - shortest) {
        on = period - shortest;
      }
    }
    if (on == 0) {
      t.accumulated = 0;
      t.flag9 = 0;
    } else if (on == period) {
      t.accumulated = 0;
      t.flag9 = 1;
    } else {
      t.accumulated = AddSaturated(t.accumulated, ElapsedMsFromTo(t.reference, c.Now()));
      if (t.flag9 == 0 && t.accumulated >= period - on) {
        t.accumulated = 0;
        t.flag9 = 1;
      } else if (t.flag9 != 0 && t.accumulated >= on) {
        t.accumulated = 0;
        t.flag9 = 0;
      }
    }
  }
  t.reference = c.Now();
  c.params.SetBool(5, t.flag9 != 0);
}

constexpr BlockDef kBlocks[] = {
    {.name = "TON", .class_code = 9, .instance_bytes = 12, .execute = Ton, .hot_restart = Restamp},
    {.name = "TOF", .class_code = 10, .instance_bytes = 12, .execute = Tof, .hot_restart = Restamp},
    {.name = "TP", .class_code = 11, .instance_bytes = 12, .execute = Tp, .hot_restart = Restamp},
    {.name = "BLINK", .class_code = 19, .instance_bytes = 12, .execute = Blink, .hot_restart = Restamp},
    {.name = "TOFR", .class_code = 23, .instance_bytes = 12, .execute = Tofr, .hot_restart = Restamp},
    {.name = "TPR", .class_code = 24, .instance_bytes = 12, .execute = Tpr, .hot_restart = Restamp},
    {.name = "PLS", .class_code = 25, .instance_bytes = 12, .execute = Pls, .hot_restart = Restamp},
    {.name = "BLINKA", .class_code = 28, .instance_bytes = 12, .execute = Blinka, .hot_restart = Restamp},
    {.name = "TMU", .class_code = 36, .instance_bytes = 12, .execute = Tmu, .hot_restart = Restamp},
    {.name = "TMD", .class_code = 37, .instance_bytes = 12, .execute = Tmd, .hot_restart = Restamp},
    {.name = "TMUSEC", .class_code = 52, .instance_bytes = 12, .execute = Tmusec, .hot_restart = RestampSeconds},
    {.name = "PWM", .class_code = 59, .instance_bytes = 12, .execute = Pwm, .instance_init = Restamp,
     .hot_restart = Restamp},
};

}  // namespace

BlockFamily TimerBlocks() { return kBlocks; }

}  // namespace velmora
