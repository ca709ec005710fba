// The integer stack STACKINT, kept in its instance, and the FIFO queue and
// LIFO stack of any elementary type but STRING, kept in an array of the
// application. All three act on rising edges of push and pop; pop wins.
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "foundation/engine_address.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "vm/value_bytes.h"

namespace velmora {
namespace {

bool Rising(uint8_t previous, bool input) { return input && previous == 0; }

// ---------------------------------------------------------------------------
// STACKINT

constexpr int32_t kStackSize = 128;

struct StackInstance {
  int32_t values[kStackSize];
  int32_t depth;
  int32_t capacity;
  uint8_t previous_push;
  uint8_t previous_pop;
};
static_assert(sizeof(StackInstance) == 524);

// 0 in push; 1 in pop; 2 in reset; 3 in DINT value; 4 in DINT capacity;
// 5 out empty; 6 out overflow; 7 out DINT top value. The overflow output is
// written on reset and edges only, so it keeps its value in between.
void StackInt(BlockCall& c) {
  StackInstance& s = c.Instance<StackInstance>();
  const BlockParams& p = c.params;
  // A depth or capacity outside the stack (a damaged saved block) starts
  // the stack again rather than index outside it.
  if (s.capacity < 0 || s.capacity > kStackSize) s.capacity = kStackSize;
  if (s.depth < 0 || s.depth > s.capacity) s.depth = 0;
  const bool push = p.Bool(0);
  const bool pop = p.Bool(1);
  if (p.Bool(2)) {
    const int32_t capacity = p.Dint(4);
    s.capacity = capacity < 0 ? 0 : capacity > kStackSize ? kStackSize : capacity;
    s.depth = 0;
    p.SetBool(6, false);
  } else if (Rising(s.previous_pop, pop)) {
    if (s.depth > 0) --s.depth;
    p.SetBool(6, false);
  } else if (Rising(s.previous_push, push)) {
    const bool overflow = s.depth >= s.capacity;
    if (!overflow) s.values[s.depth++] = p.Dint(3);
    p.SetBool(6, overflow);
  }
  s.previous_push = push ? 1 : 0;
  s.previous_pop = pop ? 1 : 0;
  p.SetBool(5, s.depth == 0);
  p.SetDint(7, s.depth > 0 ? s.values[s.depth - 1] : 0);
}

void StackIntInit(BlockCall& c) { c.Instance<StackInstance>().capacity = kStackSize; }

// ---------------------------------------------------------------------------
// FIFO and LIFO

// FIFO: read and write positions; LIFO: top and next free position.
struct QueueInstance {
  uint32_t first;
  uint32_t second;
  int32_t held;
  uint32_t capacity;
  EngineAddr array;  // the storage, fixed at the first execution; 0: not yet taken
  uint8_t previous_push;
  uint8_t previous_pop;
  uint8_t spare[2];
};
static_assert(sizeof(QueueInstance) == 24);

// Parameters: 0 constant type code; 1 push; 2 pop; 3 reset; 4 in value;
// 5 out value; 6-7 the array; 8 out empty; 9 out overflow; 10 out DINT held;
// 11 out DINT read (top) position; 12 out DINT write (next free) position.
enum QueueParam : int {
  kQueueType = 0,
  kQueuePush = 1,
  kQueuePop = 2,
  kQueueReset = 3,
  kQueueValue = 4,
  kQueueOutput = 5,
  kQueueArray = 6,
  kQueueEmpty = 8,
  kQueueOverflow = 9,
  kQueueHeld = 10,
  kQueueFirst = 11,
  kQueueSecond = 12,
};

// The refusal of a STRING type code, of a code that names no elementary
// type (which has no storage to queue in) and of a changed array.
void Refuse(const BlockCall& c, bool empty_output) {
  const BlockParams& p = c.params;
  if (empty_output) {
    if (StringValue* out = ArgString(c, kQueueOutput)) StringAssignBytes(out, "", 0);
  }
  p.SetBool(kQueueEmpty, true);
  p.SetDint(kQueueHeld, 0);
  p.SetDint(kQueueFirst, 0);
  p.SetDint(kQueueSecond, 0);
}

uint32_t Advance(uint32_t position, uint32_t capacity) { return position + 1 >= capacity ? 0 : position + 1; }

struct QueueOps {
  // Whether the positions fit the capacity; pop: moves the positions of a
  // non-empty queue; push: where the value goes and the positions after it;
  // the element the output shows.
  bool (*valid)(const QueueInstance&);
  void (*pop)(QueueInstance&);
  uint32_t (*push)(QueueInstance&);
  uint32_t (*shown)(const QueueInstance&);
};

template <const QueueOps& Ops>
void Queue(BlockCall& c) {
  QueueInstance& q = c.Instance<QueueInstance>();
  const BlockParams& p = c.params;
  p.SetBool(kQueueOverflow, false);
  const uint16_t type = ArgConstant(c, kQueueType);
  const uint32_t width = ValueWidth(type);
  if (width == 0) return Refuse(c, type == kTypeString);
  const ArrayArg array = TypedArrayArg(c, kQueueArray, type);
  const EngineAddr storage = ToEngine(c.vmdb, array.first);
  if (q.array == 0 && storage != 0) {
    if (q.capacity != array.count) q.held = -1;  // another array size: start empty
    q.array = storage;
    q.capacity = array.count;
  }
  if (q.array == 0 || q.array != storage || array.count < q.capacity) return Refuse(c, false);
  // Positions that do not fit the capacity (a damaged saved block, or an
  // array that changed its size) start the queue again empty.
  if (q.held < 0 || static_cast<uint32_t>(q.held) > q.capacity || !Ops.valid(q)) {
    q.first = q.second = 0;
    q.held = 0;
  }

  const bool push = p.Bool(kQueuePush);
  const bool pop = p.Bool(kQueuePop);
  if (p.Bool(kQueueReset)) {
    q.first = q.second = 0;
    q.held = 0;
  } else if (Rising(q.previous_pop, pop) && q.held > 0) {
    Ops.pop(q);
  } else if (Rising(q.previous_push, push)) {
    if (static_cast<uint32_t>(q.held) == q.capacity) {
      p.SetBool(kQueueOverflow, true);
    } else {
      uint8_t* element = array.At(Ops.push(q));
      const void* value = ArgAddress(c, kQueueValue, type);
      if (value != nullptr) {
        std::memcpy(element, value, width);
      } else {
        std::memset(element, 0, width);
      }
    }
  }
  q.previous_push = push ? 1 : 0;
  q.previous_pop = pop ? 1 : 0;

  if (void* out = ArgAddress(c, kQueueOutput, type)) {
    if (q.held > 0) {
      std::memcpy(out, array.At(Ops.shown(q)), width);
    } else {
      std::memset(out, 0, width);
    }
  }
  p.SetBool(kQueueEmpty, q.held == 0);
  p.SetDint(kQueueHeld, q.held);
  p.SetDint(kQueueFirst, static_cast<int32_t>(q.first));
  p.SetDint(kQueueSecond, static_cast<int32_t>(q.second));
}

// FIFO: first = read, second = write; the output is the oldest element.
constexpr QueueOps kFifo = {
    [](const QueueInstance& q) { return q.first < q.capacity && q.second < q.capacity; },
    [](QueueInstance& q) {
      q.first = Advance(q.first, q.capacity);
      --q.held;
    },
    [](QueueInstance& q) {
      const uint32_t at = q.second;
      q.second = Advance(q.second, q.capacity);
      ++q.held;
      return at;
    },
    [](const QueueInstance& q) { return q.first; },
};

// LIFO: first = top, second = next free; the output is the newest element.
constexpr QueueOps kLifo = {
    [](const QueueInstance& q) {
      const auto held = static_cast<uint32_t>(q.held);
      return q.second == held && q.first == (held > 0 ? held - 1 : 0);
    },
    [](QueueInstance& q) {
      if (q.first > 0) --q.first;
      --q.second;
      --q.held;
    },
    [](QueueInstance& q) {
      const uint32_t at = q.second;
      if (q.held > 0) ++q.first;
      ++q.second;
      ++q.held;
      return at;
    },
    [](const QueueInstance& q) { return q.first; },
};

// A kept instance takes its array again at its next execution, so an online
// change that moved the array (or a block saved by another layout) goes on
// with it instead of refusing every execution.
void RetakeArray(BlockCall& c) { c.Instance<QueueInstance>().array = 0; }

constexpr BlockDef kBlocks[] = {
    {.name = "STACKINT", .class_code = 14, .instance_bytes = 524, .execute = StackInt, .instance_init = StackIntInit},
    {.name = "FIFO", .class_code = 31, .instance_bytes = 24, .generic = true, .execute = Queue<kFifo>,
     .hot_restart = RetakeArray, .outputs = OutputRule::kAlways},
    {.name = "LIFO", .class_code = 32, .instance_bytes = 24, .generic = true, .execute = Queue<kLifo>,
     .hot_restart = RetakeArray, .outputs = OutputRule::kAlways},
};

}  // namespace

BlockFamily StackQueueBlocks() { return kBlocks; }

}  // namespace velmora
