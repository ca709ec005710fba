#pragma once
// The interpreter's machine: the tables and run state of one RunProgram call,
// shared by the switch interpreter (the reference, interpreter.cpp) and the
// threaded one (threaded_interpreter.cpp). Internal to the virtual machine.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/error_queue.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "vm/block_tables.h"
#include "vm/program_interrupt.h"
#include "vm/running_timers.h"

namespace velmora {

struct ThreadedCode;
struct ThreadedProgram;
struct ThreadedCell;
struct ThreadedHandler;

namespace vm_detail {

constexpr uint32_t kOptionFirstCycle = kOptionOnlineChange;  // the first pass after an online change
constexpr uint16_t kStatusLowBits = 0x000F;
constexpr uint16_t kStatusHalted = 0x0002;
constexpr uint32_t kLoopPasses = 1000000;

// Replacements for a zero divisor.
constexpr uint32_t kRealDivZeroBits = 0x7CF0BDC2;             // 1.0e37
constexpr uint64_t kLrealDivZeroBits = 0x7FAC7B1F3CAC7433ull;  // 1.0e307

struct ValueTable {
  uint8_t* base = nullptr;
  uint32_t capacity = 0;
};

// A table's capacity, never more entries than its bytes hold.
inline uint32_t EntriesOf(Vmdb* vmdb, int table, uint32_t element) {
  const uint64_t fit = VmdbTableBytes(vmdb, table) / element;
  const uint32_t capacity = vmdb->tables[table].capacity;
  return capacity < fit ? capacity : static_cast<uint32_t>(fit);
}

inline ValueTable TableOf(Vmdb* vmdb, int table, uint32_t element) {
  ValueTable t;
  t.base = VmdbTableData(vmdb, table);
  t.capacity = t.base != nullptr ? EntriesOf(vmdb, table, element) : 0;
  return t;
}

template <class T>
T Get(const ValueTable& t, uint32_t index) {
  T v;
  std::memcpy(&v, t.base + size_t{index} * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void Put(const ValueTable& t, uint32_t index, T v) {
  std::memcpy(t.base + size_t{index} * sizeof(T), &v, sizeof(T));
}

template <class T>
using Wide = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

// Integer arithmetic wraps to the operand width; nothing here may trap.
template <class T>
T Add(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return a + b;
  else return static_cast<T>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b));
}
template <class T>
T Sub(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return a - b;
  else return static_cast<T>(static_cast<Wide<T>>(a) - static_cast<Wide<T>>(b));
}
template <class T>
T Mul(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return a * b;
  else return static_cast<T>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b));
}
template <class T>
T Neg(T a) {
  if constexpr (std::is_floating_point_v<T>) return -a;
  else return static_cast<T>(Wide<T>{0} - static_cast<Wide<T>>(a));
}
// False for a zero divisor. The most negative value divided by -1 wraps to
// itself instead of trapping.
template <class T>
bool Div(T a, T b, T* out) {
  if (b == 0) return false;
  if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
    if (b == -1) {
      *out = Neg(a);
      return true;
    }
  }
  *out = static_cast<T>(a / b);
  return true;
}

template <class T>
T FromBits(Wide<T> bits) {
  T v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

constexpr int kGoOn = 2;  // Step: the run goes on

class Machine {
 public:
  Machine() = default;  // holds nothing: only for exporting the threaded handlers
  Machine(Vmdb* vmdb, VmdbStatus* status);
  // `threaded`: the form to run the programs in, or null for the switch
  // interpreter alone.
  uint8_t Run(const uint8_t* code_start, uint16_t program, const ThreadedCode* threaded);
  // Runs from `cell` of `program`; with `export_table` it runs nothing and
  // fills the table instead (see ExportThreadedHandlers).
  uint8_t RunThreaded(const ThreadedProgram* program, const ThreadedCell* cell, ThreadedHandler* export_table = nullptr);

 private:
  uint8_t Execute(const uint16_t* pc);
  int Step(const uint16_t*& pc);
  int StepOutOfLine(const uint16_t*& pc);

  bool Locked(uint32_t index, uint8_t bit) const { return index < lock_cap_ && (lock_[index] & bit) != 0; }
  uint32_t Position(const uint16_t* operands) const {
    return MakeErrorPosition(cur_, static_cast<uint16_t>((operands - code_) * 2));
  }
  uint8_t Halt() {
    status_->flags = static_cast<uint16_t>((status_->flags & ~kStatusLowBits) | kStatusHalted);
    return 0;
  }
  uint8_t Fault(uint16_t code, uint16_t argument, const uint16_t* operands) {
    PostEngineError(vmdb_, code, argument, Position(operands));
    return Halt();
  }
  // Ends the run at a pass on a raised program interrupt
  // (program_interrupt.h); `next` is the instruction the program would have
  // gone on with.
  [[gnu::cold]] [[gnu::noinline]] uint8_t Interrupted(const uint16_t* next);
  // A jump of the switch interpreter from the instruction at `pc`; one back
  // is a pass (program_interrupt.h).
  int JumpTo(const uint16_t*& pc, const uint16_t* target) {
    if (target <= pc && ProgramPassRequested() && ProgramPassEnds()) return Interrupted(target);
    pc = target;
    return kGoOn;
  }
  const uint16_t* Absolute(uint16_t byte_position) const { return code_ + byte_position / 2; }
  static const uint16_t* Relative(const uint16_t* offset_word) {
    return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(offset_word + 1) +
                                             static_cast<int16_t>(*offset_word));
  }
  const uint16_t* ProgramCode(uint16_t program) const;
  // The cells of a program when its table entry names the code they were
  // made from, else null.
  const ThreadedProgram* ThreadedProgramOf(uint16_t program) const;
  uint16_t Flags() const { return flags_ != nullptr ? *flags_ : 0; }
  uint32_t Now() const { return status_->cycle_stamp; }
  void AdvanceStep(SfcStep& step) const {
    if (step.stamp == Now()) return;
    step.elapsed = AdvanceMilliseconds(step.elapsed, step.stamp, Now());
    step.stamp = Now();
  }

  // Bytes of the raw data area at a byte offset, or null when they do not fit.
  uint8_t* Raw(uint64_t offset, uint64_t length) const {
    return offset + length <= raw_size_ ? raw_ + offset : nullptr;
  }
  uint8_t* RawAt(uint16_t offset_var, uint64_t length) const {
    return Raw(Get<uint32_t>(t32_, offset_var), length);
  }
  StringValue* RawString(uint64_t offset) const;
  // The target of a pointer-table entry, `length` bytes inside the block; null
  // for a zero or stray entry.
  void* PointerTarget(uint32_t q, uint32_t length) const {
    return q < pointer_cap_ ? FromEngine(vmdb_, pointers_[q], length) : nullptr;
  }
  StringValue* PointerString(uint32_t q) const;
  // The pending raw destination of an immediate store with index 0, consumed.
  uint8_t* TakeRawDestination(uint32_t length, bool consume);

  bool RawToVariable(uint16_t group, uint16_t index, uint16_t offset_var);
  bool VariableToRaw(uint16_t group, uint16_t index, uint16_t offset_var);
  bool RawAreaCopy(uint16_t dest_var, uint16_t source_var, uint16_t count_var);

  Vmdb* vmdb_ = nullptr;
  VmdbStatus* status_ = nullptr;
  ValueTable t8_, t16_, t32_, t64_, time_;
  uint8_t* lock_ = nullptr;
  uint32_t lock_cap_ = 0;
  EngineAddr* pointers_ = nullptr;
  uint32_t pointer_cap_ = 0;
  uint8_t* raw_ = nullptr;
  uint64_t raw_size_ = 0;
  SfcStep* steps_ = nullptr;
  SfcTransition* transitions_ = nullptr;
  ProgramEntry* programs_ = nullptr;
  uint32_t program_count_ = 0;
  CallStackEntry* stack_ = nullptr;
  uint32_t stack_cap_ = 0;
  uint16_t* depth_ = nullptr;
  BlockInstance* instances_ = nullptr;
  uint32_t instance_cap_ = 0;
  CustomFunctionRecord* functions_ = nullptr;
  VmdbAppInfo* app_ = nullptr;

  // Run state.
  const ThreadedCode* threaded_ = nullptr;
  const ThreadedProgram* forms_ = nullptr;  // threaded_'s programs, while RunThreaded runs
  uint32_t form_count_ = 0;
  uint16_t run_program_ = 0;
  uint16_t cur_ = 0;
  const uint16_t* code_ = nullptr;
  uint16_t* flags_ = nullptr;
  bool raw_pending_ = false;
  uint32_t raw_destination_ = 0;
  const uint16_t* loop_head_ = nullptr;
  uint16_t loop_program_ = 0;
  uint32_t loop_count_ = 0;
};

}  // namespace vm_detail
}  // namespace velmora
