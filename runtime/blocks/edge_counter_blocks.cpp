// Edge detectors, bistables, counters and the small logic blocks. The
// standard counters count on every execution while their input is TRUE; the
// library counters CTUR, CTDR and CTUDR count edges and write their outputs
// whatever the lock bits.
#include <cstdint>

#include "blocks/block_families.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

struct CounterInstance {
  int32_t count;
};
static_assert(sizeof(CounterInstance) == 4);

// CTUR and CTDR: the previous count and reset (or load) inputs.
// CTUDR: the previous count up, reset, count down and load inputs.
struct EdgeCounterInstance {
  int32_t count;
  uint8_t previous[4];
};
static_assert(sizeof(EdgeCounterInstance) == 8);

// Rising edge of `input` against its stored previous value, which it updates.
bool RisingEdge(uint8_t& previous, bool input) {
  const bool edge = input && previous == 0;
  previous = input ? 1 : 0;
  return edge;
}

// ---------------------------------------------------------------------------
// Edges and bistables

// 0 in signal; 1 out pulse. Instance: the previous signal.
void RTrig(BlockCall& c) {
  uint8_t& previous = c.Instance<uint8_t>();
  const bool signal = c.params.Bool(0);
  c.params.SetBool(1, signal && previous == 0);
  previous = signal ? 1 : 0;
}

// With preset edge memories, a signal already TRUE at start gives no pulse.
void RTrigInit(BlockCall& c) {
  if ((c.Options() & kOptionEdgesStartTrue) != 0) c.Instance<uint8_t>() = 1;
}

void FTrig(BlockCall& c) {
  uint8_t& previous = c.Instance<uint8_t>();
  const bool signal = c.params.Bool(0);
  c.params.SetBool(1, !signal && previous != 0);
  previous = signal ? 1 : 0;
}

// 0 in set; 1 in reset; 2 out state. Reset wins.
void Rs(BlockCall& c) {
  uint8_t& state = c.Instance<uint8_t>();
  if (c.params.Bool(1)) {
    state = 0;
  } else if (c.params.Bool(0)) {
    state = 1;
  }
  c.params.SetBool(2, state != 0);
}

// Set wins.
void Sr(BlockCall& c) {
  uint8_t& state = c.Instance<uint8_t>();
  if (c.params.Bool(0)) {
    state = 1;
  } else if (c.params.Bool(1)) {
    state = 0;
  }
  c.params.SetBool(2, state != 0);
}

// 0 in claim; 1 in release; 2 out busy. A claim shows busy from the next
// execution on; release clears it at once; claim wins.
void Sema(BlockCall& c) {
  uint8_t& semaphore = c.Instance<uint8_t>();
  bool busy = semaphore != 0;
  if (c.params.Bool(0)) {
    semaphore = 1;
  } else if (c.params.Bool(1)) {
    busy = false;
    semaphore = 0;
  }
  c.params.SetBool(2, busy);
}

// 0 in toggle input; 1 in reset; 2 out state. Instance: previous input, state.
void FlipFlop(BlockCall& c) {
  uint8_t* memory = &c.Instance<uint8_t>();
  uint8_t& previous = memory[0];
  uint8_t& state = memory[1];
  if (c.params.Bool(1)) {
    state = 0;
    previous = 0;
  } else if (RisingEdge(previous, c.params.Bool(0))) {
    state = state != 0 ? 0 : 1;
  }
  c.params.SetBool(2, state != 0);
}

// 0 in DINT a; 1 in DINT b; 2 out a < b; 3 out a = b; 4 out a > b.
void Cmp(BlockCall& c) {
  const int32_t a = c.params.Dint(0);
  const int32_t b = c.params.Dint(1);
  c.params.SetBool(2, a < b);
  c.params.SetBool(3, a == b);
  c.params.SetBool(4, a > b);
}

// 0 in 8-bit value; 1 to 8 out bits 0 to 7, written whatever the lock bits.
void Unpack8(BlockCall& c) {
  const uint8_t value = c.params.Byte(0);
  for (int bit = 0; bit < 8; ++bit) c.params.SetBool(1 + bit, ((value >> bit) & 1) != 0);
}

// ---------------------------------------------------------------------------
// Counters: 0 in count; 1 in reset (CTD: load); 2 in preset; 3 out reached; 4 out count.

void Ctu(BlockCall& c) {
  int32_t& count = c.Instance<CounterInstance>().count;
  const int32_t preset = c.params.Dint(2);
  if (c.params.Bool(1)) {
    count = 0;
  } else if (c.params.Bool(0) && count < preset) {
    ++count;
  }
  c.params.SetBool(3, count >= preset);
  c.params.SetDint(4, count);
}

void Ctd(BlockCall& c) {
  int32_t& count = c.Instance<CounterInstance>().count;
  if (c.params.Bool(1)) {
    count = c.params.Dint(2);
  } else if (c.params.Bool(0) && count > 0) {
    --count;
  }
  c.params.SetBool(3, count <= 0);
  c.params.SetDint(4, count);
}

// 0 in count up; 1 in count down; 2 in reset; 3 in load; 4 in preset;
// 5 out upper reached; 6 out lower reached; 7 out count.
void Ctud(BlockCall& c) {
  int32_t& count = c.Instance<CounterInstance>().count;
  const bool up = c.params.Bool(0);
  const int32_t preset = c.params.Dint(4);
  if (c.params.Bool(2)) {
    count = 0;
  } else if (c.params.Bool(3)) {
    count = preset;
  } else if (up && count < preset) {
    ++count;
  } else if (c.params.Bool(1) && !up && count > 0) {
    --count;
  }
  c.params.SetBool(5, count >= preset);
  c.params.SetBool(6, count <= 0);
  c.params.SetDint(7, count);
}

void Ctur(BlockCall& c) {
  EdgeCounterInstance& in = c.Instance<EdgeCounterInstance>();
  const int32_t preset = c.params.Dint(2);
  const bool count_edge = RisingEdge(in.previous[0], c.params.Bool(0));
  const bool reset_edge = RisingEdge(in.previous[1], c.params.Bool(1));
  if (reset_edge) {
    in.count = 0;
  } else if (count_edge && in.count < preset) {
    ++in.count;
  }
  c.params.SetBool(3, in.count >= preset);
  c.params.SetDint(4, in.count);
}

void Ctdr(BlockCall& c) {
  EdgeCounterInstance& in = c.Instance<EdgeCounterInstance>();
  const bool count_edge = RisingEdge(in.previous[0], c.params.Bool(0));
  const bool load_edge = RisingEdge(in.previous[1], c.params.Bool(1));
  if (load_edge) {
    in.count = c.params.Dint(2);
  } else if (count_edge && in.count > 0) {
    --in.count;
  }
  c.params.SetBool(3, in.count <= 0);
  c.params.SetDint(4, in.count);
}

void Ctudr(BlockCall& c) {
  EdgeCounterInstance& in = c.Instance<EdgeCounterInstance>();
  const int32_t preset = c.params.Dint(4);
  const bool up_edge = RisingEdge(in.previous[0], c.params.Bool(0));
  const bool reset_edge = RisingEdge(in.previous[1], c.params.Bool(2));
  const bool down_edge = RisingEdge(in.previous[2], c.params.Bool(1));
  const bool load_edge = RisingEdge(in.previous[3], c.params.Bool(3));
  if (reset_edge) {
    in.count = 0;
  } else if (load_edge) {
    in.count = preset;
  } else if (up_edge && in.count < preset) {
    ++in.count;
  } else if (down_edge && !up_edge && in.count > 0) {
    --in.count;
  }
  c.params.SetBool(5, in.count >= preset);
  c.params.SetBool(6, in.count <= 0);
  c.params.SetDint(7, in.count);
}

constexpr OutputRule kAlways = OutputRule::kAlways;

constexpr BlockDef kBlocks[] = {
    {.name = "R_TRIG", .class_code = 4, .instance_bytes = 1, .execute = RTrig, .instance_init = RTrigInit},
    {.name = "F_TRIG", .class_code = 5, .instance_bytes = 1, .execute = FTrig},
    {.name = "RS", .class_code = 2, .instance_bytes = 1, .execute = Rs},
    {.name = "SR", .class_code = 3, .instance_bytes = 1, .execute = Sr},
    {.name = "CTU", .class_code = 6, .instance_bytes = 4, .execute = Ctu},
    {.name = "CTD", .class_code = 7, .instance_bytes = 4, .execute = Ctd},
    {.name = "CTUD", .class_code = 8, .instance_bytes = 4, .execute = Ctud},
    {.name = "SEMA", .class_code = 12, .instance_bytes = 1, .execute = Sema},
    {.name = "CMP", .class_code = 13, .instance_bytes = 4, .execute = Cmp},
    {.name = "UNPACK8", .class_code = 22, .instance_bytes = 0, .generic = true, .execute = Unpack8,
     .outputs = kAlways},
    {.name = "FLIPFLOP", .class_code = 26, .instance_bytes = 2, .execute = FlipFlop},
    {.name = "CTUR", .class_code = 0, .instance_bytes = 8, .execute = Ctur, .outputs = kAlways},
    {.name = "CTDR", .class_code = 0, .instance_bytes = 8, .execute = Ctdr, .outputs = kAlways},
    {.name = "CTUDR", .class_code = 0, .instance_bytes = 8, .execute = Ctudr, .outputs = kAlways},
};

}  // namespace

BlockFamily EdgeCounterBlocks() { return kBlocks; }

}  // namespace velmora
