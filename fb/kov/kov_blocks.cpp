/*
 * Lets application blocks reach the controller's rotary switch, LEDs, serial number, buzzer, clock
 * and runtime restart. Each handler answers commands other than execute through Common, after any
 * instance setup of its own. On execute it reads the enable from parameter 0 and compares it with
 * the previous value kept in the instance record, so the device call is made once per rising edge
 * and not in every cycle. The LED and buzzer blocks share EdgeAction for this, and the two clock
 * blocks share SetTime. The table at the end ties names, handlers and instance sizes together.
 */
#include "kov/kov_blocks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "blocks/block_args.h"
#include "blocks/block_call.h"
#include "foundation/byte_order.h"
#include "foundation/console_lines.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "kov/kov_host.h"
#include "kov/kov_restart.h"
#include "kovsdk/kovsdk.h"
#include "text/hex_digit.h"

namespace velmora::fb {
namespace {

// Instance records, laid out as the workbench reserves them.
struct RotaryInstance {
  uint8_t previous;
  uint8_t unused;
  int16_t position;
  uint8_t reserved[8];
};
// The same size is reported for kBlockInstanceDataSize and listed in kKovBlocks, so a field added
// here must come out of reserved.
static_assert(sizeof(RotaryInstance) == 12);

struct LedInstance {
  uint8_t previous;
  uint8_t selection;
  uint8_t state;
  uint8_t done;
  // 1 once a fall of the enable has been handled, so that done is cleared once and not in every
  // idle cycle.
  uint8_t released;
};
static_assert(sizeof(LedInstance) == 5);

struct SerialInstance {
  uint8_t previous;
};

struct BeepInstance {
  uint8_t previous;
  uint8_t unused;
  uint16_t first;
  uint32_t second;
  uint8_t done;
  uint8_t released;
  uint8_t reserved[2];
};
static_assert(sizeof(BeepInstance) == 12);

struct StopInstance {
  uint8_t previous;
  uint8_t done;
  uint8_t released;
};
static_assert(sizeof(StopInstance) == 3);

struct TimeInstance {
  uint8_t previous;
  uint8_t unused;
  KovDateTime time;
};
// Two single bytes and the eight 16-bit fields of the time: 2 + 16 = 18.
static_assert(sizeof(TimeInstance) == 18);

// The outputs of these blocks are written whatever their lock bits say.
BlockCall Call(Vmdb* vmdb, void* instance, const uint16_t* params) {
  return BlockCall{vmdb, instance, BlockParams(vmdb, params, OutputRule::kAlways)};
}

// The answers every block gives to the commands it does not act on.
int Common(uint16_t command, uint32_t instance_size) {
  // Instance init also ends here with 0, which is why handlers that prepare their record do it
  // before calling this.
  if (command == kBlockSupported) return 1;
  if (command == kBlockInstanceDataSize) return static_cast<int>(instance_size);
  return 0;
}

// A missing argument counts as 0.
uint16_t ArgU16(const BlockCall& c, int i) {
  const void* at = ArgAddress(c, i, kTypeUint);
  return at != nullptr ? LoadU16(at) : 0;
}

// The edge-triggered action of the LED and buzzer blocks: the call once on
// the rising edge, done 1 from then until the enable falls.
template <class Instance, class Action>
void EdgeAction(const BlockCall& c, Instance& s, int done_param, Action action) {
  // For enables 0, 1, 1, 0 in successive cycles the done output reads 0, 1, 1, 0, and the action
  // runs in the second cycle only.
  const bool enable = c.params.count() > 0 && c.params.Bool(0);
  if (!enable && s.released == 0) {
    s.released = 1;
    s.done = 0;
  } else if (s.previous == 0 && enable) {
    s.released = 0;
    s.done = 0;
    action();
    // The action returns nothing to check, so done means the call was made, not that the device
    // obeyed.
    s.done = 1;
  }
  // The output is written in every cycle, so it follows s.done even if something else changed the
  // variable in between.
  c.params.SetBool(done_param, s.done != 0);
  s.previous = enable ? 1 : 0;
}

// The hexadecimal number of at most two digits at the text's position; 0
// when no digit can be read there.
uint8_t HexPair(const char* text) {
  // "3F" gives 3 * 16 + 15 = 63, while "7G" stops at the second character and gives 7.
  uint32_t value = 0;
  for (int k = 0; k < 2; ++k) {
    const int digit = HexDigitValue(text[k]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<uint8_t>(value);
}

// Two hexadecimal digits for each of the 8 bytes make 16 characters, and one more holds the
// terminator.
constexpr uint32_t kSerialBuffer = 17;
constexpr uint32_t kSerialBytes = 8;

int SetTime(uint16_t command, Vmdb* vmdb, void* instance, const uint16_t* params, bool local) {
  if (command != kBlockExecute) return Common(command, sizeof(TimeInstance));
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = c.Instance<TimeInstance>();
  const bool enable = c.params.count() > 0 && c.params.Bool(0);
  // Output 9 is written on this edge only; it keeps its value while the enable stays 1 and after
  // it falls.
  if (enable && s.previous == 0) {
    uint16_t fields[8];
    // Parameters 1 to 8 become the time's fields in order. A parameter that is not passed gives 0,
    // and only the low 16 bits of each value are kept.
    for (int k = 0; k < 8; ++k) fields[k] = static_cast<uint16_t>(c.params.count() > k + 1 ? c.params.Dint(k + 1) : 0);
    s.time = KovDateTime{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]};
    const bool set = (local ? kov_SetLocalTime(&s.time) : kov_SetSystemTime(&s.time)) != 0;
    // The error code is fetched straight after the failed call, before another library call can
    // replace it. A failed local time shows only in the done output.
    if (!set && !local) ConsolePrintf(ConsoleStream::kOutput, "%d\n", static_cast<int>(kov_GetLastError()));
    c.params.SetBool(9, set);
  }
  s.previous = enable ? 1 : 0;
  return 0;
}

}  // namespace

int KovGetRotaryId(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  if (command == kBlockInstanceInit) std::memset(instance, 0, sizeof(RotaryInstance));
  if (command != kBlockExecute) return Common(command, sizeof(RotaryInstance));
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = c.Instance<RotaryInstance>();
  const bool enable = c.params.count() > 0 && c.params.Bool(0);
  // While the enable stays 1 neither branch runs, so the outputs hold the position read at the
  // edge even if the switch is turned.
  if (enable && s.previous == 0) {
    c.params.SetBool(1, false);
    s.position = static_cast<int16_t>(kov_GetRotaryID(0));
    // The position is written before done goes to 1, so a done of 1 belongs to the new value.
    SetArgInt16(c, 4, s.position);
    c.params.SetBool(1, true);
    s.previous = 1;
  } else if (!enable) {
    c.params.SetBool(1, false);
    SetArgInt16(c, 4, 0);
    s.previous = 0;
  }
  return 0;
}

int KovSetLed(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  if (command == kBlockInstanceInit) {
    std::memset(instance, 0, sizeof(LedInstance));
    // A new instance counts as released, with nothing to clear before its first edge.
    static_cast<LedInstance*>(instance)->released = 1;
  }
  if (command != kBlockExecute) return Common(command, sizeof(LedInstance));
  // Only a controller in standard mode drives its LEDs.
  if (CurrentKovHost().RuntimeMode() != 0) return 0;
  // In any other mode the handler has returned by now, leaving the done output and the stored edge
  // state as they were.
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = c.Instance<LedInstance>();
  // The arguments are read inside the action, so changing them while the enable stays 1 has no
  // effect until the next rising edge.
  EdgeAction(c, s, 3, [&] {
    s.selection = c.params.count() > 1 ? c.params.Byte(1) : 0;
    s.state = c.params.count() > 2 && c.params.Bool(2) ? 1 : 0;
    kov_EnableLEDs(s.selection, s.state);
  });
  return 0;
}

int KovGetSerialNo(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  if (command != kBlockExecute) return Common(command, sizeof(SerialInstance));
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = c.Instance<SerialInstance>();
  const bool enable = c.params.count() > 0 && c.params.Bool(0);
  if (enable && s.previous == 0) {
    char first[kSerialBuffer] = {};
    char second[kSerialBuffer] = {};
    // The number is read twice and accepted only if both readings agree in all 16 characters.
    kov_GetSerialNumber(first);
    kov_GetSerialNumber(second);
    first[kSerialBuffer - 1] = second[kSerialBuffer - 1] = '\0';
    // A requested length of 12 is cut to 8, which keeps the digit pairs inside the buffer: the
    // last one starts at 2 * 7 = 14.
    const uint32_t count = std::min<uint32_t>(ArgConstant(c, 2), kSerialBytes);
    uint8_t* array = c.params.count() > 2 ? ByteArrayInTable(vmdb, c.params.Word(1), count) : nullptr;
    // A count of 0 needs no array: the block then reports done and writes no bytes.
    if (std::memcmp(first, second, kSerialBuffer - 1) != 0 || (array == nullptr && count != 0)) {
      c.params.SetBool(3, false);
    } else {
      for (uint32_t i = 0; i < count; ++i) array[i] = HexPair(first + 2 * i);
      c.params.SetBool(3, true);
    }
    // Set after a failure too, so a reading that was refused is not tried again until the enable
    // has fallen.
    s.previous = 1;
  } else if (!enable) {
    c.params.SetBool(3, false);
    s.previous = 0;
  }
  return 0;
}

int KovBuzzerBeep(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  if (command == kBlockInstanceInit) {
    std::memset(instance, 0, sizeof(BeepInstance));
    static_cast<BeepInstance*>(instance)->released = 1;
  }
  if (command != kBlockExecute) return Common(command, sizeof(BeepInstance));
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = c.Instance<BeepInstance>();
  EdgeAction(c, s, 3, [&] {
    s.first = ArgU16(c, 1);
    // The signed parameter is passed on as unsigned, so -1 becomes 4294967295.
    s.second = static_cast<uint32_t>(c.params.count() > 2 ? c.params.Dint(2) : 0);
    kov_BuzzerBeep(s.first, s.second);
  });
  return 0;
}

int KovBuzzerStop(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  if (command == kBlockInstanceInit) {
    std::memset(instance, 0, sizeof(StopInstance));
    static_cast<StopInstance*>(instance)->released = 1;
  }
  if (command != kBlockExecute) return Common(command, sizeof(StopInstance));
  const BlockCall c = Call(vmdb, instance, params);
  // This block takes no arguments besides the enable, so its done output is parameter 1, not 3.
  EdgeAction(c, c.Instance<StopInstance>(), 1, [] { kov_StopBuzzer(); });
  return 0;
}

int KovRtRestart(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  auto* restart = static_cast<RestartInstance*>(instance);
  if (command == kBlockInstanceInit) InitRestartInstance(restart);
  // Forgetting the last enable makes one that is still 1 after the hot restart count as a new
  // rising edge.
  if (command == kBlockHotRestart) restart->previous = 0;
  if (command != kBlockExecute) return Common(command, sizeof(RestartInstance));
  const BlockCall c = Call(vmdb, instance, params);
  auto& s = *restart;
  const bool enable = c.params.count() > 0 && c.params.Bool(0);
  // Unlike the other blocks' done, output 1 shows s.present in every cycle, whatever the enable;
  // only in the cycle of a rising edge does the result of StartRestart replace it.
  bool ready = s.present != 0;
  c.params.SetBool(1, ready);
  if (ready && enable && s.previous == 0) {
    ready = StartRestart(s);
    c.params.SetBool(1, ready);
  } else if (enable && s.previous == 0) {
    // Reached only when s.present is 0, and once per rising edge, so a held enable does not repeat
    // the trace.
    TraceRestartMissing(s);
  }
  s.previous = enable ? 1 : 0;
  return 0;
}

int KovSetSystemTime(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  return SetTime(command, vmdb, instance, params, false);
}

int KovSetLocalTime(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t* params) {
  return SetTime(command, vmdb, instance, params, true);
}

// The position sets the block number, so inserting or moving an entry renumbers those behind it.
// The sizes must match what each handler passes to Common.
const KovBlock kKovBlocks[kKovBlockCount] = {
    {"KOV_GETROTARYID", KovGetRotaryId, sizeof(RotaryInstance)},
    {"KOV_SETLED", KovSetLed, sizeof(LedInstance)},
    {"KOV_GETSERIALNO", KovGetSerialNo, sizeof(SerialInstance)},
    {"KOV_BUZZERBEEP", KovBuzzerBeep, sizeof(BeepInstance)},
    {"KOV_BUZZERSTOP", KovBuzzerStop, sizeof(StopInstance)},
    {"KOV_RTRESTART", KovRtRestart, sizeof(RestartInstance)},
    {"KOV_SETSYSTEMTI", KovSetSystemTime, sizeof(TimeInstance)},
    {"KOV_SETLOCALTIM", KovSetLocalTime, sizeof(TimeInstance)},
};

// Numbers count from 1: 1 gives KOV_GETROTARYID, while 0 and numbers above kKovBlockCount give
// null.
const char* KovBlockName(int number) {
  return number >= 1 && number <= kKovBlockCount ? kKovBlocks[number - 1].name : nullptr;
}

}  // namespace velmora::fb
