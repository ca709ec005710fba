/*
 * Runs the 16-bit word code of a program against the tables of a Vmdb block. RunProgram builds a
 * Machine that caches table bases and capacities; Run then picks the program and position to
 * continue from and hands over to the threaded form or to Execute, which calls Step until it
 * returns something other than kGoOn. Each case of Step works on the operands at pc and then moves
 * pc past them or to a jump target. Whatever must outlast a run, such as resume positions, program
 * flags, call stack, step states and locks, is kept in the tables, while the pending raw
 * destination and the loop guard start anew with each Run. Operands that index programs, steps and
 * transitions are used as they stand, so the code must have passed the check pass first.
 */
#include "vm/interpreter.h"

#include <cstring>
#include <type_traits>

#include "foundation/block_handler.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/error_queue.h"
#include "foundation/function_table.h"
#include "foundation/string_value.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/value_convert.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"
#include "services/network_services.h"
#include "vm/block_tables.h"
#include "vm/machine.h"
#include "vm/program_interrupt.h"
#include "vm/program_scheduler.h"
#include "vm/running_timers.h"
#include "vm/threaded_code.h"

namespace velmora {
namespace vm_detail {


// Looks up each table once, so that instructions work with plain pointers and capacities. The
// pointers hold for one run: a table moved while a Machine exists would leave them stale. A
// missing table gets capacity 0 where a capacity is kept, which makes the bounds tests of the
// instructions refuse every index before the null base is used.
Machine::Machine(Vmdb* vmdb, VmdbStatus* status) : vmdb_(vmdb), status_(status) {
  t8_ = TableOf(vmdb, kTable8Bit, 1);
  t16_ = TableOf(vmdb, kTable16Bit, 2);
  t32_ = TableOf(vmdb, kTable32Bit, 4);
  t64_ = TableOf(vmdb, kTable64Bit, 8);
  time_ = TableOf(vmdb, kTableTime, 4);
  lock_ = VmdbTableData(vmdb, kTableLockFlags);
  lock_cap_ = lock_ != nullptr ? EntriesOf(vmdb, kTableLockFlags, 1) : 0;
  pointers_ = VmdbTableAs<EngineAddr>(vmdb, kTablePointers);
  pointer_cap_ = pointers_ != nullptr ? EntriesOf(vmdb, kTablePointers, 4) : 0;
  raw_ = VmdbTableData(vmdb, kTableRawArea);
  raw_size_ = raw_ != nullptr ? VmdbTableBytes(vmdb, kTableRawArea) : 0;
  steps_ = VmdbTableAs<SfcStep>(vmdb, kTableSfcSteps);
  transitions_ = VmdbTableAs<SfcTransition>(vmdb, kTableSfcTransitions);
  programs_ = VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms);
  if (programs_ != nullptr) {
    program_count_ = vmdb->tables[kTablePrograms].used;
    const uint32_t cap = EntriesOf(vmdb, kTablePrograms, sizeof(ProgramEntry));
    // Programs are numbered from 1 and program_count_ is the highest valid number, not a number of
    // slots, so it must stay below the capacity. With room for 10 entries, a used value of 10
    // becomes 9; with no room it becomes 0, and no program can be named.
    if (program_count_ >= cap) program_count_ = cap > 0 ? cap - 1 : 0;
  }
  stack_ = VmdbTableAs<CallStackEntry>(vmdb, kTableCallStack);
  stack_cap_ = stack_ != nullptr ? EntriesOf(vmdb, kTableCallStack, sizeof(CallStackEntry)) : 0;
  // Points at the live field instead of a copy: a call or return changes the depth in the Vmdb at
  // once, and a run held inside a called program finds its depth there again.
  depth_ = &vmdb->tables[kTableCallStack].used;
  instances_ = VmdbTableAs<BlockInstance>(vmdb, kTableBlockInstances);
  instance_cap_ = instances_ != nullptr ? EntriesOf(vmdb, kTableBlockInstances, sizeof(BlockInstance)) : 0;
  functions_ = VmdbTableAs<CustomFunctionRecord>(vmdb, kTableCustomFunctions);
  app_ = GetVmdbAppInfo(vmdb);
}

// Null stands for program 0 and for numbers above program_count_; callers treat it as a call or
// return that cannot be made.
const uint16_t* Machine::ProgramCode(uint16_t program) const {
  if (program == 0 || program > program_count_) return nullptr;
  return reinterpret_cast<const uint16_t*>(CodeAt(vmdb_, programs_[program].code, 2));
}

// Works in two steps, because the size of the string is stored in the string: the fixed head must
// lie in the raw area before max can be read, and only then can the full extent be tested. A max
// of 80 asks for 83 bytes.
StringValue* Machine::RawString(uint64_t offset) const {
  uint8_t* head = Raw(offset, sizeof(StringValue));
  if (head == nullptr) return nullptr;
  auto* value = reinterpret_cast<StringValue*>(head);
  return Raw(offset, uint64_t{value->max} + 3) != nullptr ? value : nullptr;
}

// Same two steps as RawString, for a string reached through pointer entry q: first the head, then
// the length that its max calls for.
StringValue* Machine::PointerString(uint32_t q) const {
  auto* value = static_cast<StringValue*>(PointerTarget(q, sizeof(StringValue)));
  if (value == nullptr) return nullptr;
  return PointerTarget(q, uint32_t{value->max} + 3) != nullptr ? value : nullptr;
}

// Null means either that nothing is pending or that length bytes do not fit at the destination.
// IMMEDIATE tests raw_pending_ first, so for it null is always a range error. With consume the
// pending mark is gone even when the range test fails.
uint8_t* Machine::TakeRawDestination(uint32_t length, bool consume) {
  if (!raw_pending_) return nullptr;
  if (consume) raw_pending_ = false;
  return Raw(raw_destination_, length);
}

// Copies a value out of the raw area into the variable that group and index name, at the offset
// held in a 32-bit variable. False means that a range test failed. An unknown group does nothing
// and returns true, so the program goes on.
bool Machine::RawToVariable(uint16_t group, uint16_t index, uint16_t offset_var) {
  const uint32_t offset = Get<uint32_t>(t32_, offset_var);
  auto copy = [&](const ValueTable& t, uint32_t size, uint8_t bit) {
    if (index >= t.capacity) return false;
    const uint8_t* source = Raw(offset, size);
    if (source == nullptr) return false;
    // The lock is looked at after both range tests, so a bad offset is reported even when the
    // variable is locked and would not change. memcpy is used because an offset in the raw area
    // need not be aligned for the type.
    if (!Locked(index, bit)) std::memcpy(t.base + size_t{index} * size, source, size);
    return true;
  };
  switch (group) {
    case 1: return copy(t8_, 1, kLock8Bit);
    case 11: return copy(t16_, 2, kLock16Bit);
    case 2: return copy(t32_, 4, kLock32Bit);
    case 12: return copy(t64_, 8, kLock64Bit);
    case 4: return copy(time_, 4, kLockTime);
    case 5: {
      const uint8_t* head = Raw(offset, 2);
      // The length byte at head[1] decides how much more must be in range. For a length of 5 the
      // second test covers 6 bytes from offset + 1: the length byte and five characters.
      if (head == nullptr || Raw(offset + 1, uint64_t{head[1]} + 1) == nullptr) return false;
      if (!Locked(index, kLockString)) StringAssignCounted(vmdb_, index, head + 1);
      return true;
    }
    default: return true;
  }
}

// Counterpart of RawToVariable with the same groups and the same meaning of the result. Locks are
// not looked at, since they protect variables and the variable is only read here.
bool Machine::VariableToRaw(uint16_t group, uint16_t index, uint16_t offset_var) {
  const uint32_t offset = Get<uint32_t>(t32_, offset_var);
  auto copy = [&](const ValueTable& t, uint32_t size) {
    uint8_t* dest = Raw(offset, size);
    if (index >= t.capacity || dest == nullptr) return false;
    std::memcpy(dest, t.base + size_t{index} * size, size);
    return true;
  };
  switch (group) {
    case 1: return copy(t8_, 1);
    case 11: return copy(t16_, 2);
    case 2: return copy(t32_, 4);
    case 12: return copy(t64_, 8);
    case 4: return copy(time_, 4);
    case 5: {
      // The string in the raw area brings its own max, which must already be stored there: it sets
      // both the range to test and the room for the copy.
      StringValue* dest = RawString(offset);
      if (dest == nullptr) return false;
      StringCopyBuffer(dest, StringValueAt(vmdb_, index));
      return true;
    }
    default: return true;
  }
}

bool Machine::RawAreaCopy(uint16_t dest_var, uint16_t source_var, uint16_t count_var) {
  const uint32_t count = Get<uint32_t>(t32_, count_var);
  uint8_t* dest = RawAt(dest_var, count);
  const uint8_t* source = RawAt(source_var, count);
  if (dest == nullptr || source == nullptr) return false;
  // Both ranges are tested before the first byte is written, so a failing copy leaves the area as
  // it was. They may overlap, hence memmove.
  std::memmove(dest, source, count);
  return true;
}

// Program 0 is a bare piece of code: it runs from code_start with no program entry, no call stack
// and no resume position. For other numbers the run may continue inside a program that the given
// one called, when the stack still has depth, and at the word offset stored in that program's
// entry. The result is 1 when the code ended its pass normally and 0 when it was held at a
// breakpoint; errors give the result of Halt or Fault.
uint8_t Machine::Run(const uint8_t* code_start, uint16_t program, const ThreadedCode* threaded) {
  threaded_ = threaded;
  run_program_ = program;
  raw_pending_ = false;
  loop_head_ = reinterpret_cast<const uint16_t*>(code_start);
  loop_program_ = program;
  loop_count_ = 0;
  if (program == 0) {
    cur_ = 0;
    code_ = reinterpret_cast<const uint16_t*>(code_start);
    flags_ = nullptr;
    return Execute(code_);
  }
  if (programs_ == nullptr || program > program_count_ || stack_ == nullptr) return Halt();
  // Comes before the depth is read, so that the stack it puts back decides which program the run
  // continues in.
  RestoreCallStack(vmdb_, program);
  if (*depth_ >= stack_cap_) *depth_ = 0;  // a damaged block: start over
  if (*depth_ != 0) {
    cur_ = stack_[*depth_].program;
    code_ = ProgramCode(cur_);
    if (code_ == nullptr) {  // a stack that names no program: start the given one afresh
      *depth_ = 0;
      cur_ = program;
      code_ = reinterpret_cast<const uint16_t*>(code_start);
    }
  } else {
    cur_ = program;
    code_ = reinterpret_cast<const uint16_t*>(code_start);
  }
  // Entry 0 must name the program the run starts with, since a later return to depth 0 looks up
  // the caller's code through it.
  stack_[*depth_].program = cur_;
  ProgramEntry& entry = programs_[cur_];
  int32_t resume = entry.resume;
  // The resume position serves one run only. Unless opcode 506 or a breakpoint stores it again,
  // the next run starts at the first word.
  entry.resume = 0;
  // The offset counts words. Call positions are 16-bit byte offsets, so the last word they can
  // name is 0x7FFF (byte 0xFFFE); anything outside that range starts the program from the top.
  if (resume < 0 || resume >= 0x8000) resume = 0;
  status_->held_program = 0;
  status_->held_position = 0;
  // Taken from the program the run starts in. Opcode 423 does not move it, so a called program
  // that sets flags through flags_ changes those of the program that began the run.
  flags_ = &entry.flags;
  if (threaded_ != nullptr) {
    const ThreadedProgram* form = threaded_->Program(cur_);
    // The threaded form is used only when it was made from this very code and has a cell for the
    // resume offset. Otherwise the same position is run by Execute.
    const ThreadedCell* cell = form != nullptr && form->code == code_ ? form->CellAt(resume) : nullptr;
    if (cell != nullptr) return RunThreaded(form, cell);
  }
  return Execute(code_ + resume);
}

// Operand k of the current instruction, counted from 0, since pc already stands behind the opcode.
#define W(k) pc[k]
// Ends the case by returning from Step. n counts operand words without the opcode and must agree
// with the operand letters in the shape table, or the next opcode would be read from the middle of
// an instruction.
#define NEXT(n)      \
  {                  \
    pc += (n);       \
    return kGoOn;    \
  }
// Skips the instruction as a whole: no operand is evaluated, so nothing that the skipped work
// would have reported is reported.
#define SKIP_IF_LOCKED(index, bit, n) \
  if (Locked(index, bit)) NEXT(n)
// Most storing instructions come as a pair of opcodes. The checked one tests the lock and falls
// into the plain one, so the plain case label has to follow directly. With D locked, opcode 113
// steps over its three operands and leaves D alone, while opcode 4 stores the product regardless.
#define CHECKED(checked, index, bit, n) \
  case checked:                         \
    SKIP_IF_LOCKED(index, bit, n);      \
    [[fallthrough]]

// Binary arithmetic D := A op B within one table.
#define BINARY(plain, checked, TBL, T, BIT, FN)                     \
  CHECKED(checked, W(0), BIT, 3);                                   \
  case plain:                                                       \
    Put<T>(TBL, W(0), FN(Get<T>(TBL, W(1)), Get<T>(TBL, W(2))));    \
    NEXT(3)
#define NEGATE(plain, checked, TBL, T, BIT) \
  CHECKED(checked, W(0), BIT, 2);           \
  case plain:                               \
    Put<T>(TBL, W(0), Neg(Get<T>(TBL, W(1)))); \
    NEXT(2)
// A zero divisor does not end the run. The substitute ZERO is stored, an error naming the
// divisor's variable W(2) is posted, and the program goes on. In the checked form a locked D skips
// the division, so then no error is posted either.
#define DIVIDE(plain, checked, TBL, T, BIT, ZERO, ERROR)             \
  CHECKED(checked, W(0), BIT, 3);                                    \
  case plain: {                                                      \
    T q;                                                             \
    if (!Div(Get<T>(TBL, W(1)), Get<T>(TBL, W(2)), &q)) {            \
      q = ZERO;                                                      \
      PostEngineError(vmdb_, ERROR, W(2), Position(pc));             \
    }                                                                \
    Put<T>(TBL, W(0), q);                                            \
    NEXT(3)                                                          \
  }
// Comparison into a BOOL.
#define COMPARE(plain, checked, TBL, T, OP)                                                   \
  CHECKED(checked, W(0), kLock8Bit, 3);                                                       \
  case plain:                                                                                 \
    Put<uint8_t>(t8_, W(0), Get<T>(TBL, W(1)) OP Get<T>(TBL, W(2)) ? 1 : 0);                  \
    NEXT(3)
// Turns the three-way result of the comparison into a BOOL by comparing it with 0. D lies in the
// 8-bit table whatever is compared, hence the 8-bit lock.
#define STRING_COMPARE(plain, checked, OP)                                                    \
  CHECKED(checked, W(0), kLock8Bit, 3);                                                       \
  case plain:                                                                                 \
    Put<uint8_t>(t8_, W(0), StringCompareVars(vmdb_, W(1), W(2)) OP 0 ? 1 : 0);               \
    NEXT(3)
// The types used with it are unsigned integers of the table's width, so a copy keeps every bit,
// also where the value stands for a REAL.
#define MOVE(plain, checked, TBL, T, BIT) \
  CHECKED(checked, W(0), BIT, 2);         \
  case plain:                             \
    Put<T>(TBL, W(0), Get<T>(TBL, W(1))); \
    NEXT(2)
// Array element read D := [A + I] and write [D + I] := B.
#define ARRAY_READ(plain, checked, TBL, T, BIT)                                \
  CHECKED(checked, W(0), BIT, 3);                                              \
  case plain: {                                                                \
    const int64_t e = int64_t{W(1)} + Get<int32_t>(t32_, W(2));                \
    if (e < 0 || e >= TBL.capacity) return Fault(kVmErrorIndexOutOfRange, W(2), pc); \
    Put<T>(TBL, W(0), Get<T>(TBL, static_cast<uint32_t>(e)));                  \
    NEXT(3)                                                                    \
  }
// The lock belongs to the element and not to the array's base, so e must be computed and found in
// range before Locked can be asked; a bad index faults even in the checked form. With base 10, an
// index of 5 writes element 15 and an index of -11 gives -1 and faults. The sum is 64 bits wide,
// so a huge index cannot wrap back into range. The limit is the whole table; opcode 422 tests
// narrower bounds.
#define ARRAY_WRITE(plain, checked, TBL, T, BIT)                               \
  case plain:                                                                  \
  case checked: {                                                              \
    const int64_t e = int64_t{W(0)} + Get<int32_t>(t32_, W(1));                \
    if (e < 0 || e >= TBL.capacity) return Fault(kVmErrorIndexOutOfRange, W(1), pc); \
    if (op == checked && Locked(static_cast<uint32_t>(e), BIT)) NEXT(3);       \
    Put<T>(TBL, static_cast<uint32_t>(e), Get<T>(TBL, W(2)));                  \
    NEXT(3)                                                                    \
  }
// Immediate store; index 0 writes at the pending raw destination.
#define IMMEDIATE(plain, checked, TBL, T, BIT, VALUE, WORDS, CONSUME) \
  CHECKED(checked, W(0), BIT, WORDS);                                 \
  case plain: {                                                       \
    const T v = static_cast<T>(VALUE);                                \
    if (W(0) != 0) {                                                  \
      Put<T>(TBL, W(0), v);                                           \
    } else if (raw_pending_) {                                        \
      uint8_t* dest = TakeRawDestination(sizeof(T), CONSUME);         \
      if (dest == nullptr) return Fault(kVmErrorIndexOutOfRange, 0, pc); \
      std::memcpy(dest, &v, sizeof(T));                               \
    }                                                                 \
    NEXT(WORDS)                                                       \
  }
// Pointer-table transfers: plain read Q -> D, write A -> Q, and the indexed
// forms with Q + value of I.
#define POINTER_FAMILY(rd, rdc, wr, wrc, ird, irdc, iwr, iwrc, TBL, T, BIT)                 \
  case rd:                                                                                  \
  case rdc:                                                                                 \
  case ird:                                                                                 \
  case irdc: {                                                                              \
    const bool indexed = op == ird || op == irdc;                                           \
    const uint32_t words = indexed ? 3 : 2;                                                 \
    if ((op == rdc || op == irdc) && Locked(W(1), BIT)) NEXT(words);                        \
    int64_t q = W(0);                                                                       \
    if (indexed) {                                                                          \
      q += Get<int32_t>(t32_, W(2));                                                        \
      if (q < 0 || q >= pointer_cap_) return Fault(kVmErrorIndexOutOfRange, W(2), pc);     \
    }                                                                                       \
    const void* target = PointerTarget(static_cast<uint32_t>(q), sizeof(T));                \
    if (target == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);            \
    T v;                                                                                    \
    std::memcpy(&v, target, sizeof(T));                                                     \
    Put<T>(TBL, W(1), v);                                                                   \
    NEXT(words)                                                                             \
  }                                                                                         \
  case wr:                                                                                  \
  case wrc:                                                                                 \
  case iwr:                                                                                 \
  case iwrc: {                                                                              \
    const bool indexed = op == iwr || op == iwrc;                                           \
    const uint32_t words = indexed ? 3 : 2;                                                 \
    int64_t q = W(0);                                                                       \
    if (indexed) {                                                                          \
      q += Get<int32_t>(t32_, W(2));                                                        \
      if (q < 0 || q >= pointer_cap_) return Fault(kVmErrorIndexOutOfRange, W(2), pc);     \
    }                                                                                       \
    if ((op == wrc || op == iwrc) && Locked(static_cast<uint32_t>(q), kLockByPointer)) NEXT(words); \
    void* target = PointerTarget(static_cast<uint32_t>(q), sizeof(T));                      \
    if (target == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);            \
    const T v = Get<T>(TBL, W(1));                                                          \
    std::memcpy(target, &v, sizeof(T));                                                     \
    NEXT(words)                                                                             \
  }

// One instruction: kGoOn with `pc` at the instruction to run next, else the
// run's result.
[[gnu::always_inline]] inline int Machine::Step(const uint16_t*& pc) {
  {
    // pc moves past the opcode at once. From here on pc - 1 is the instruction's own position,
    // which the resume and breakpoint code depends on.
    const uint16_t op = *pc++;
    switch (op) {
      // ---- Arithmetic.
      NEGATE(1, 110, t32_, int32_t, kLock32Bit);
      // The 32-bit table holds int32_t, uint32_t and float alike. Nothing in the table tells them
      // apart; the opcode alone decides how the bits are read.
      NEGATE(2, 111, t32_, float, kLock32Bit);
      NEGATE(289, 288, t64_, int64_t, kLock64Bit);
      NEGATE(321, 320, t64_, double, kLock64Bit);
      NEGATE(349, 348, t16_, int16_t, kLock16Bit);
      NEGATE(377, 376, t8_, int8_t, kLock8Bit);
      BINARY(4, 113, t32_, int32_t, kLock32Bit, Mul);
      BINARY(5, 114, t32_, float, kLock32Bit, Mul);
      BINARY(291, 290, t64_, int64_t, kLock64Bit, Mul);
      BINARY(323, 322, t64_, double, kLock64Bit, Mul);
      BINARY(351, 350, t16_, int16_t, kLock16Bit, Mul);
      BINARY(379, 378, t8_, int8_t, kLock8Bit, Mul);
      BINARY(484, 488, t8_, uint8_t, kLock8Bit, Mul);
      BINARY(492, 496, t16_, uint16_t, kLock16Bit, Mul);
      BINARY(500, 504, t32_, uint32_t, kLock32Bit, Mul);
      BINARY(558, 562, t64_, uint64_t, kLock64Bit, Mul);
      BINARY(8, 117, t32_, int32_t, kLock32Bit, Add);
      BINARY(9, 118, t32_, float, kLock32Bit, Add);
      BINARY(295, 294, t64_, int64_t, kLock64Bit, Add);
      BINARY(327, 326, t64_, double, kLock64Bit, Add);
      BINARY(355, 354, t16_, int16_t, kLock16Bit, Add);
      BINARY(383, 382, t8_, int8_t, kLock8Bit, Add);
      BINARY(12, 120, t32_, int32_t, kLock32Bit, Sub);
      BINARY(13, 121, t32_, float, kLock32Bit, Sub);
      BINARY(297, 296, t64_, int64_t, kLock64Bit, Sub);
      BINARY(329, 328, t64_, double, kLock64Bit, Sub);
      BINARY(357, 356, t16_, int16_t, kLock16Bit, Sub);
      BINARY(385, 384, t8_, int8_t, kLock8Bit, Sub);
      DIVIDE(6, 115, t32_, int32_t, kLock32Bit, INT32_MAX, kVmErrorDivideByZero32);
      // The unsigned form stores the signed maximum as well, so dividing by zero leaves the same
      // bits as opcode 6.
      DIVIDE(501, 505, t32_, uint32_t, kLock32Bit, 0x7FFFFFFFu, kVmErrorDivideByZero32);
      DIVIDE(7, 116, t32_, float, kLock32Bit, FromBits<float>(kRealDivZeroBits), kVmErrorDivideByZero32);
      DIVIDE(293, 292, t64_, int64_t, kLock64Bit, INT64_MAX, kVmErrorDivideByZero64);
      DIVIDE(559, 563, t64_, uint64_t, kLock64Bit, UINT64_MAX, kVmErrorDivideByZero32);
      DIVIDE(325, 324, t64_, double, kLock64Bit, FromBits<double>(kLrealDivZeroBits), kVmErrorDivideByZero64);
      DIVIDE(353, 352, t16_, int16_t, kLock16Bit, 32767, kVmErrorDivideByZero16);
      DIVIDE(493, 497, t16_, uint16_t, kLock16Bit, 32767, kVmErrorDivideByZero16);
      DIVIDE(381, 380, t8_, int8_t, kLock8Bit, 127, kVmErrorDivideByZero8);
      // 200 / 0 stores 127 here, not 255, in line with the 16-bit and 32-bit unsigned forms.
      DIVIDE(485, 489, t8_, uint8_t, kLock8Bit, 127, kVmErrorDivideByZero8);

      // ---- TIME and STRING arithmetic.
      BINARY(10, 283, time_, uint32_t, kLockTime, Add);
      CHECKED(284, W(0), kLockTime, 3);
      case 14: {
        const uint32_t a = Get<uint32_t>(time_, W(1)), b = Get<uint32_t>(time_, W(2));
        // A TIME difference stops at zero instead of wrapping: 300 - 500 gives 0, not 4294967096.
        Put<uint32_t>(time_, W(0), a < b ? 0 : a - b);
        NEXT(3)
      }
      CHECKED(119, W(0), kLockString, 3);
      case 11:
        StringConcatVars(vmdb_, W(0), W(1), W(2));
        NEXT(3)

      // ---- Boolean and bit operations.
      CHECKED(112, W(0), kLock8Bit, 2);
      case 3:
        // Logical and not bitwise: 0 becomes 1 and every other value becomes 0, so 2 gives 0 and
        // not 0xFD.
        Put<uint8_t>(t8_, W(0), Get<uint8_t>(t8_, W(1)) == 0 ? 1 : 0);
        NEXT(2)
      BINARY(41, 148, t8_, uint8_t, kLock8Bit, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a | b); });
      // Bitwise on the whole byte. 1 & 2 gives 0 although a jump would take either operand for
      // true, so BOOL operands should hold just 0 or 1.
      BINARY(42, 149, t8_, uint8_t, kLock8Bit, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a & b); });
      BINARY(43, 150, t8_, uint8_t, kLock8Bit, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a ^ b); });
      CHECKED(517, W(0), kLock8Bit, 3);
      case 509:
        // One common bit is enough: 0x06 with mask 0x03 gives 1, with mask 0x01 it gives 0. The
        // 16-bit and 32-bit forms below put their result in the 8-bit table too, hence the 8-bit
        // lock there.
        Put<uint8_t>(t8_, W(0), (Get<uint8_t>(t8_, W(1)) & Get<uint8_t>(t8_, W(2))) != 0 ? 1 : 0);
        NEXT(3)
      CHECKED(518, W(0), kLock8Bit, 3);
      case 510:
        Put<uint8_t>(t8_, W(0), (Get<uint16_t>(t16_, W(1)) & Get<uint16_t>(t16_, W(2))) != 0 ? 1 : 0);
        NEXT(3)
      CHECKED(519, W(0), kLock8Bit, 3);
      case 511:
        Put<uint8_t>(t8_, W(0), (Get<uint32_t>(t32_, W(1)) & Get<uint32_t>(t32_, W(2))) != 0 ? 1 : 0);
        NEXT(3)
      CHECKED(521, W(0), kLock8Bit, 3);
      case 513: {
        const uint8_t d = Get<uint8_t>(t8_, W(0)), m = Get<uint8_t>(t8_, W(1));
        // D is read as well as written: the mask bits are set when the third operand is nonzero
        // and cleared otherwise, the rest staying as it was. D 1010 with mask 0110 becomes 1110 or
        // 1000.
        Put<uint8_t>(t8_, W(0), static_cast<uint8_t>(Get<uint8_t>(t8_, W(2)) != 0 ? d | m : d & ~m));
        NEXT(3)
      }
      // The lock follows the table of D, which is 16 bits wide here, not the BOOL that chooses
      // between setting and clearing.
      CHECKED(522, W(0), kLock16Bit, 3);
      case 514: {
        const uint16_t d = Get<uint16_t>(t16_, W(0)), m = Get<uint16_t>(t16_, W(1));
        Put<uint16_t>(t16_, W(0), static_cast<uint16_t>(Get<uint8_t>(t8_, W(2)) != 0 ? d | m : d & ~m));
        NEXT(3)
      }
      CHECKED(523, W(0), kLock32Bit, 3);
      case 515: {
        const uint32_t d = Get<uint32_t>(t32_, W(0)), m = Get<uint32_t>(t32_, W(1));
        Put<uint32_t>(t32_, W(0), Get<uint8_t>(t8_, W(2)) != 0 ? d | m : d & ~m);
        NEXT(3)
      }

      // ---- Comparisons.
      COMPARE(19, 126, t32_, int32_t, >);
      COMPARE(27, 134, t32_, int32_t, >=);
      COMPARE(31, 138, t32_, int32_t, ==);
      COMPARE(36, 143, t32_, int32_t, !=);
      // There is no less-than opcode, so A < B has to be written as B > A. For floats it cannot be
      // had by negating A >= B: with a NaN operand every ordering gives 0, and only != gives 1.
      COMPARE(20, 127, t32_, float, >);
      COMPARE(28, 135, t32_, float, >=);
      COMPARE(32, 139, t32_, float, ==);
      COMPARE(37, 144, t32_, float, !=);
      COMPARE(21, 129, time_, uint32_t, >);
      COMPARE(29, 137, time_, uint32_t, >=);
      COMPARE(33, 142, time_, uint32_t, ==);
      COMPARE(38, 147, time_, uint32_t, !=);
      STRING_COMPARE(22, 128, >);
      STRING_COMPARE(30, 136, >=);
      STRING_COMPARE(34, 140, ==);
      STRING_COMPARE(39, 145, !=);
      COMPARE(35, 141, t8_, uint8_t, ==);
      COMPARE(40, 146, t8_, uint8_t, !=);
      COMPARE(301, 300, t64_, int64_t, >);
      COMPARE(305, 304, t64_, int64_t, >=);
      COMPARE(307, 306, t64_, int64_t, ==);
      COMPARE(309, 308, t64_, int64_t, !=);
      COMPARE(333, 332, t64_, double, >);
      COMPARE(337, 336, t64_, double, >=);
      COMPARE(339, 338, t64_, double, ==);
      COMPARE(341, 340, t64_, double, !=);
      COMPARE(361, 360, t16_, int16_t, >);
      COMPARE(365, 364, t16_, int16_t, >=);
      COMPARE(367, 366, t16_, int16_t, ==);
      COMPARE(369, 368, t16_, int16_t, !=);
      COMPARE(389, 388, t8_, int8_t, >);
      COMPARE(393, 392, t8_, int8_t, >=);
      COMPARE(395, 394, t8_, int8_t, ==);
      COMPARE(397, 396, t8_, int8_t, !=);
      // Ordering depends on the sign, so unsigned bytes have opcodes of their own: 0xFF > 0x01 is
      // 1 here (255 > 1) but 0 under opcode 389 (-1 > 1).
      COMPARE(482, 486, t8_, uint8_t, >);
      COMPARE(483, 487, t8_, uint8_t, >=);
      COMPARE(490, 494, t16_, uint16_t, >);
      COMPARE(491, 495, t16_, uint16_t, >=);
      COMPARE(498, 502, t32_, uint32_t, >);
      COMPARE(499, 503, t32_, uint32_t, >=);
      COMPARE(556, 560, t64_, uint64_t, >);
      COMPARE(557, 561, t64_, uint64_t, >=);

      // ---- Moves.
      MOVE(44, 151, t8_, uint8_t, kLock8Bit);
      MOVE(399, 398, t8_, uint8_t, kLock8Bit);
      MOVE(371, 370, t16_, uint16_t, kLock16Bit);
      MOVE(45, 152, t32_, uint32_t, kLock32Bit);
      MOVE(46, 153, t32_, uint32_t, kLock32Bit);
      MOVE(311, 310, t64_, uint64_t, kLock64Bit);
      MOVE(343, 342, t64_, uint64_t, kLock64Bit);
      MOVE(47, 155, time_, uint32_t, kLockTime);
      CHECKED(154, W(0), kLockString, 2);
      case 48:
        StringCopyVar(vmdb_, W(0), W(1));
        NEXT(2)

      // ---- Array elements.
      ARRAY_READ(55, 161, t8_, uint8_t, kLock8Bit);
      ARRAY_READ(401, 400, t8_, uint8_t, kLock8Bit);
      ARRAY_READ(373, 372, t16_, uint16_t, kLock16Bit);
      ARRAY_READ(56, 162, t32_, uint32_t, kLock32Bit);
      ARRAY_READ(57, 163, t32_, uint32_t, kLock32Bit);
      ARRAY_READ(313, 312, t64_, uint64_t, kLock64Bit);
      ARRAY_READ(345, 344, t64_, uint64_t, kLock64Bit);
      ARRAY_READ(58, 165, time_, uint32_t, kLockTime);
      ARRAY_WRITE(60, 166, t8_, uint8_t, kLock8Bit);
      ARRAY_WRITE(403, 402, t8_, uint8_t, kLock8Bit);
      ARRAY_WRITE(375, 374, t16_, uint16_t, kLock16Bit);
      ARRAY_WRITE(61, 167, t32_, uint32_t, kLock32Bit);
      ARRAY_WRITE(62, 168, t32_, uint32_t, kLock32Bit);
      ARRAY_WRITE(315, 314, t64_, uint64_t, kLock64Bit);
      ARRAY_WRITE(347, 346, t64_, uint64_t, kLock64Bit);
      ARRAY_WRITE(63, 256, time_, uint32_t, kLockTime);
      // The lock tested is that of the receiving string, so a locked D hides an index that would
      // otherwise fault.
      CHECKED(164, W(0), kLockString, 3);
      case 59: {
        const int64_t e = int64_t{W(1)} + Get<int32_t>(t32_, W(2));
        // String numbers are 16 bits wide. Without the 0xFFFF test an element number of 65536
        // would be cut to 0 and reach another string instead of faulting.
        if (e < 0 || e > 0xFFFF || StringValueAt(vmdb_, static_cast<uint16_t>(e)) == nullptr)
          return Fault(kVmErrorIndexOutOfRange, W(2), pc);
        StringCopyVar(vmdb_, W(0), static_cast<uint16_t>(e));
        NEXT(3)
      }
      case 64:
      case 169: {
        const int64_t e = int64_t{W(0)} + Get<int32_t>(t32_, W(1));
        if (e < 0 || e > 0xFFFF || StringValueAt(vmdb_, static_cast<uint16_t>(e)) == nullptr)
          return Fault(kVmErrorIndexOutOfRange, W(1), pc);
        // Only now is e known to be a real string, so its lock byte can be looked at.
        if (op == 169 && Locked(static_cast<uint32_t>(e), kLockString)) NEXT(3);
        StringCopyVar(vmdb_, static_cast<uint16_t>(e), W(2));
        NEXT(3)
      }
      case 422: {
        const int32_t v = Get<int32_t>(t32_, W(0));
        // Both bounds are inclusive and come from unsigned words, so a negative value is below
        // each possible lower bound. With bounds 0 and 9, the value 9 passes while 10 and -1
        // fault. Nothing is stored; the test guards the instructions that use the value as an
        // index.
        if (v < W(1) || v > W(2)) return Fault(kVmErrorIndexOutOfRange, W(0), pc);
        NEXT(3)
      }

      // ---- Immediate stores.
      IMMEDIATE(404, 405, t8_, uint8_t, kLock8Bit, W(1) & 0xFF, 2, true);
      // The value is part of the opcode here, which leaves the index as the only operand word.
      IMMEDIATE(261, 263, t8_, uint8_t, kLock8Bit, 1, 1, true);
      IMMEDIATE(262, 264, t8_, uint8_t, kLock8Bit, 0, 1, true);
      IMMEDIATE(267, 268, t16_, uint16_t, kLock16Bit, W(1), 2, true);
      // Immediates of 32 bits have the high word first: 0x0001 followed by 0x0002 is 0x00010002.
      // The cast comes before the shift because a plain 16-bit word would be promoted to int, and
      // a high bit would be shifted into its sign.
      IMMEDIATE(271, 272, t32_, uint32_t, kLock32Bit, uint32_t{W(1)} << 16 | W(2), 3, true);
      // The TIME immediate leaves a pending raw destination in place.
      IMMEDIATE(279, 280, time_, uint32_t, kLockTime, uint32_t{W(1)} << 16 | W(2), 3, false);
      // Four words, highest first. Each is widened to 64 bits before its shift, since shifting an
      // int by 32 or more is undefined.
      IMMEDIATE(316, 317, t64_, uint64_t, kLock64Bit,
                uint64_t{W(1)} << 48 | uint64_t{W(2)} << 32 | uint64_t{W(3)} << 16 | W(4), 5, true);
      // W(1) counts the words of text after it. They belong to the skip length, or the text would
      // be run as code when the string is locked.
      CHECKED(409, W(0), kLockString, 2u + W(1));
      case 408: {
        // The literal starts at the count word, not behind it, so the string routines find the
        // length together with the text.
        const auto* literal = reinterpret_cast<const uint8_t*>(pc + 1);
        if (W(0) != 0) {
          StringAssignLiteral(vmdb_, W(0), literal);
        } else if (raw_pending_) {
          // The destination is used up before it is tested, so a range fault does not leave it
          // pending for a later store.
          raw_pending_ = false;
          StringValue* dest = RawString(raw_destination_);
          if (dest == nullptr) return Fault(kVmErrorIndexOutOfRange, 0, pc);
          CopyLiteralToString(dest, literal);
        }
        NEXT(2u + W(1))
      }

      // ---- Lock and unlock.
      case 265:
      case 406: LockVariable(vmdb_, W(0), kLock8Bit); NEXT(1)
      case 266:
      case 407: UnlockVariable(vmdb_, W(0), kLock8Bit); NEXT(1)
      case 269: LockVariable(vmdb_, W(0), kLock16Bit); NEXT(1)
      case 270: UnlockVariable(vmdb_, W(0), kLock16Bit); NEXT(1)
      case 273: LockVariable(vmdb_, W(0), kLock32Bit); NEXT(1)
      case 274: UnlockVariable(vmdb_, W(0), kLock32Bit); NEXT(1)
      case 318: LockVariable(vmdb_, W(0), kLock64Bit); NEXT(1)
      case 319: UnlockVariable(vmdb_, W(0), kLock64Bit); NEXT(1)
      case 281: LockVariable(vmdb_, W(0), kLockTime); NEXT(1)
      case 282: UnlockVariable(vmdb_, W(0), kLockTime); NEXT(1)
      case 410: LockVariable(vmdb_, W(0), kLockString); NEXT(1)
      case 411: UnlockVariable(vmdb_, W(0), kLockString); NEXT(1)
      case 454:
        // Pointer entries share the lock bytes with variables of the same number, under a bit of
        // their own. Unlike LockVariable this changes neither locked_count nor kStatusForced, so a
        // lock by pointer does not show in the status.
        if (W(0) < lock_cap_) lock_[W(0)] |= kLockByPointer;
        NEXT(1)
      case 455:
        if (W(0) < lock_cap_) lock_[W(0)] &= static_cast<uint8_t>(~kLockByPointer);
        NEXT(1)
      case 554: UnlockAllVariables(vmdb_); NEXT(0)

      // ---- Jumps.
      case 65:
        if (Get<uint8_t>(t8_, W(0)) != 0) {
          return JumpTo(pc, Relative(pc + 1));
        }
        NEXT(2)
      case 66:
        if (Get<uint8_t>(t8_, W(0)) == 0) {
          return JumpTo(pc, Relative(pc + 1));
        }
        NEXT(2)
      case 67: return JumpTo(pc, Relative(pc));
      case 528: return JumpTo(pc, Absolute(W(0)));
      case 529:
        if (Get<uint8_t>(t8_, W(0)) != 0) {
          return JumpTo(pc, Absolute(W(1)));
        }
        NEXT(2)
      case 530:
        if (Get<uint8_t>(t8_, W(0)) == 0) {
          return JumpTo(pc, Absolute(W(1)));
        }
        NEXT(2)
      case 543: {
        // The low 16 bits select the target: 65537 acts like 1. A selector of -1 becomes 65535,
        // which is not below any 16-bit count, so it falls through.
        const uint16_t selector = static_cast<uint16_t>(Get<uint32_t>(t32_, W(0)));
        if (selector < W(1)) {
          // Targets follow the count word. With a count of 3, selector 1 takes W(3); selectors
          // from 3 upwards continue behind the list, 5 words on.
          return JumpTo(pc, Absolute(W(2 + selector)));
        }
        NEXT(2u + W(1))
      }
      case 544:
        // Unlike the other conditional jumps, this one has its target in the first operand and the
        // compared variables behind it.
        if (Get<uint32_t>(t32_, W(1)) == Get<uint32_t>(t32_, W(2))) {
          return JumpTo(pc, Absolute(W(0)));
        }
        NEXT(3)
      case 545:
        // Jumps when none of the mask's flags is set; a single set one is enough to go on.
        if ((Flags() & W(0)) == 0) {
          return JumpTo(pc, Absolute(W(1)));
        }
        NEXT(2)
      case 550:
        if (transitions_[W(0)].value == 0) {
          return JumpTo(pc, Absolute(W(1)));
        }
        NEXT(2)
      case 551:
        if ((Flags() & kProgramStopRequested) != 0) {
          // The variable is zeroed only on the way out, so after the jump it reads 0 because of
          // the stop request, whatever it held before.
          Put<uint32_t>(t32_, W(0), 0);
          return JumpTo(pc, Absolute(W(1)));
        }
        NEXT(2)

      // ---- Calls and returns.
      case 285: {
        auto dispatcher = app_ != nullptr ? FunctionAs<StandardFunctionDispatcher>(vmdb_, app_->dispatcher) : nullptr;
        if (dispatcher == nullptr) return Fault(kVmErrorStandardFunction, W(0), pc);
        // The dispatcher gets pc at the function number and finds count and parameters behind it.
        // Its return of 0 ends the run; pc is passed by value, so stepping over the operands
        // remains the work of NEXT.
        if (dispatcher(vmdb_, pc) == 0) return Halt();
        NEXT(2u + W(1))
      }
      case 286: {
        const auto handler = FunctionAs<BlockHandler>(vmdb_, functions_[W(0)].handler);
        if (handler == nullptr) return Fault(kVmErrorUnsupportedInstruction, 0, pc);
        // Parameters start behind the function index and the count. A function has no class or
        // instance data, hence the two nulls.
        handler(kBlockExecute, vmdb_, nullptr, nullptr, pc + 2);
        // One more word follows the counted parameters: with a count of 2 the operands take 5
        // words.
        NEXT(3u + W(1))
      }
      case 287:
      case 535: {
        // Opcode 287 carries the instance number in the code. For 535, W(0) is a variable with an
        // offset into the raw area, where the number is stored as two bytes.
        uint32_t index = W(0);
        if (op == 535) {
          const uint8_t* stored = RawAt(W(0), 2);
          if (stored == nullptr) return Fault(kVmErrorIndexOutOfRange, W(0), pc);
          index = LoadU16(stored);
        }
        const BlockInstance* instance = index < instance_cap_ ? &instances_[index] : nullptr;
        const auto handler = instance != nullptr ? FunctionAs<BlockHandler>(vmdb_, instance->handler) : nullptr;
        // The number used by 535 is run-time data that no look at the code could have tested, so
        // it is also compared with the entries in use. This failure halts with a trace line
        // instead of going through Fault.
        if (op == 535 && (index > vmdb_->tables[kTableBlockInstances].used || handler == nullptr)) {
          TracePrint("Invalid FB index encoutered: %u\n", index);
          return Halt();
        }
        if (handler == nullptr) return Fault(kVmErrorUnsupportedInstruction, 0, pc);
        handler(kBlockExecute, vmdb_, FromEngine(vmdb_, instance->class_data),
                FromEngine(vmdb_, instance->instance_data), pc + 2);
        NEXT(2u + W(1))
      }
      case 536: {
        const auto handler = FunctionAs<BlockHandler>(vmdb_, functions_[W(0)].handler);
        // The query carries no call: a handler gets the VMDB alone, never words of the code it could take for
        // parameters.
        if (handler == nullptr || handler(kBlockSupported, vmdb_, nullptr, nullptr, nullptr) == 0) {
          TracePrint("Argument type not supported by function\n");
          return Fault(kVmErrorUnsupportedInstruction, 0, pc);
        }
        NEXT(1)
      }
      case 537: {
        const uint8_t* stored = RawAt(W(0), 2);
        // When the stored number cannot be read, 0xFFFFFFFF stands in for it. It fails the test
        // against instance_cap_, so that case ends in the same fault as an unknown instance.
        const uint32_t index = stored != nullptr ? LoadU16(stored) : 0xFFFFFFFFu;
        const bool known = index <= vmdb_->tables[kTableBlockInstances].used && index < instance_cap_;
        const BlockInstance* instance = known ? &instances_[index] : nullptr;
        const auto handler = instance != nullptr ? FunctionAs<BlockHandler>(vmdb_, instance->handler) : nullptr;
        if (handler == nullptr || handler(kBlockSupported, vmdb_, nullptr, nullptr, nullptr) == 0) {
          TracePrint("Argument type not supported by function block\n");
          return Fault(kVmErrorUnsupportedInstruction, 0, pc);
        }
        NEXT(1)
      }
      case 423: {
        // A call writes the entry above the current depth, so the last depth that may still call
        // is capacity - 2. With 8 entries the limit is 7: depth 6 fills entry 7, and depth 7
        // faults. A smaller call_depth in the status lowers the limit further.
        const uint32_t limit = status_->call_depth < stack_cap_ ? status_->call_depth : stack_cap_ - 1;
        const uint16_t callee = W(0);
        const uint16_t* callee_code = ProgramCode(callee);
        if (*depth_ >= limit) return Fault(kVmErrorCallStackOverflow, callee, pc);
        if (callee_code == nullptr || run_program_ == 0) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        // The return position is the byte offset of the word behind this instruction, stored in
        // the caller's entry before the depth goes up. For a call at word 10, pc is at 11 and the
        // position is (11 + 1) * 2 = 24, so the return lands on word 12.
        stack_[*depth_].position = static_cast<uint16_t>((pc + 1 - code_) * 2);
        ++*depth_;
        stack_[*depth_] = CallStackEntry{callee, 0};
        cur_ = callee;
        code_ = callee_code;
        pc = code_;
        // Tested after cur_, code_ and pc have changed over, so an interrupted run is reported as
        // the called program at position 0.
        if (ProgramPassRequested() && ProgramPassEnds()) return Interrupted(pc);
        return kGoOn;
      }
      case 68:
      case 234: {
        // A return without a caller is the normal end of the run.
        if (run_program_ == 0 || *depth_ == 0) return 1;
        --*depth_;
        const CallStackEntry caller = stack_[*depth_];
        const uint16_t* caller_code = ProgramCode(caller.program);
        if (caller_code == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        cur_ = caller.program;
        code_ = caller_code;
        // The saved position counts from the caller's code, so code_ has to be switched back
        // before it is resolved.
        pc = Absolute(caller.position);
        return kGoOn;
      }

      // ---- Program control.
      case 187: {
        ProgramEntry& p = programs_[W(0)];
        // Starting works only from the idle state 0. Programs with a nonzero kind are marked
        // started, and opcode 416 or 419 later makes them active and sets their first steps; the
        // others are active at once.
        if (p.flags == 0) p.flags = p.kind != 0 ? kProgramStarted : kProgramActive;
        NEXT(1)
      }
      case 188: {
        ProgramEntry& p = programs_[W(0)];
        // The flags must equal kProgramActive exactly: a program already suspended or asked to
        // stop is left as it is.
        if (p.flags == kProgramActive) p.flags |= kProgramSuspended;
        NEXT(1)
      }
      case 189: {
        ProgramEntry& p = programs_[W(0)];
        if ((p.flags & kProgramActive) != 0) {
          // Suspension is lifted first, because a program of nonzero kind is only asked to stop
          // here and has to run again to wind down; opcode 420 then clears its flags. Kind 0 has
          // nothing to wind down and becomes idle at once.
          p.flags = static_cast<uint16_t>(p.flags & ~kProgramSuspended);
          p.flags = p.kind != 0 ? static_cast<uint16_t>(p.flags | kProgramStopRequested) : 0;
        }
        NEXT(1)
      }
      case 190: {
        ProgramEntry& p = programs_[W(0)];
        if ((p.flags & (kProgramActive | kProgramSuspended)) == (kProgramActive | kProgramSuspended))
          p.flags = static_cast<uint16_t>(p.flags & ~kProgramSuspended);
        NEXT(1)
      }
      CHECKED(200, W(0), kLock32Bit, 2);
      case 193: {
        const uint16_t f = programs_[W(1)].flags;
        // Gives 1 for a program that is active and nothing else, the kProgramSuspended bit itself
        // when suspended, and 0 otherwise, so an active program with a stop request reads 0.
        Put<uint32_t>(t32_, W(0), f == kProgramActive ? 1u : f & kProgramSuspended);
        NEXT(2)
      }
      case 546:
        if (flags_ != nullptr) *flags_ = W(0);
        NEXT(1)
      case 421: {
        // Lets the code behind it run in one pass out of W(0). With operands 4 and 1, divider
        // steps through 0, 1, 2, 3 and only the pass that finds 1 goes on; the others end with 1.
        // The test for more than 1 also keeps the modulo from dividing by 0. In a called program
        // the instruction has no effect.
        if (W(0) > 1 && *depth_ == 0 && run_program_ != 0) {
          ProgramEntry& p = programs_[cur_];
          const uint16_t k = p.divider;
          p.divider = static_cast<uint16_t>((k + 1u) % W(0));
          if (k != W(1)) return 1;
        }
        NEXT(2)
      }
      case 506:
        // Stores the position of this instruction itself. Run clears the position when it uses it,
        // so starting here again is what stores it anew for the following pass.
        if (run_program_ != 0) programs_[cur_].resume = static_cast<int32_t>(pc - 1 - code_);
        NEXT(0)
      case 507:
        // Forms a wait together with opcode 506: while the condition is 0 the pass ends and the
        // next one starts again at 506, working the condition out afresh. Once it is nonzero the
        // position is cleared and the program goes on.
        if (Get<uint8_t>(t8_, W(0)) != 0) {
          if (run_program_ != 0) programs_[cur_].resume = 0;
          NEXT(1)
        }
        // The wait may lie in a called program, so the stack is saved before the pass ends; Run
        // restores it before choosing where to continue.
        if (run_program_ != 0) SaveCallStack(vmdb_, cur_);
        return 1;

      // ---- Application control and breakpoints.
      case 257: status_->flags &= static_cast<uint16_t>(~(kStatusRunning | kStatusHeld)); NEXT(0)
      case 258:
        status_->flags |= kStatusRunning;
        status_->flags &= static_cast<uint16_t>(~(kStatusStopped | kStatusHeld));
        NEXT(0)
      case 259:
        // The held flag must go, since opcode 508 stops at every statement while it is set; this
        // pass should stop only at breakpoints.
        status_->flags &= static_cast<uint16_t>(~kStatusHeld);
        status_->flags |= kStatusOnePass;
        NEXT(0)
      case 525:
        // Single step: one pass is allowed while held stays set, so the next opcode 508 stops
        // again. Without effect while the application is running.
        if ((status_->flags & kStatusRunning) == 0) status_->flags |= kStatusOnePass | kStatusHeld;
        NEXT(0)
      case 260:
        status_->timing.period_us = uint32_t{W(0)} << 16 | W(1);
        // Longest time and overruns were measured against the old period, so they start again with
        // the new one.
        status_->timing.longest_us = 0;
        status_->overruns = 0;
        NEXT(2)
      case 527:
        SetBreakpoint(vmdb_, static_cast<int16_t>(W(0)), static_cast<int16_t>(W(1)), static_cast<int16_t>(W(2)));
        NEXT(3)
      case 508: {
        // Byte offset of this instruction's opcode, the form in which breakpoints are set and the
        // held position is reported.
        const uint16_t at = static_cast<uint16_t>((pc - 1 - code_) * 2);
        const bool stop = (status_->flags & kStatusHeld) != 0 ||
                          TestBreakpoint(vmdb_, static_cast<int16_t>(cur_), static_cast<int16_t>(at),
                                         static_cast<int16_t>(W(0))) != 0;
        if (!stop || run_program_ == 0) NEXT(1)
        status_->flags &= static_cast<uint16_t>(~kStatusRunning);
        status_->flags |= kStatusOnePass | kStatusHeld;
        // Resumes behind the operand, or the same breakpoint would stop the run again at once. For
        // the instruction at word 6, held_position is 12 and resume is 8. The call stack stays as
        // it is, so a stop in a called program continues there.
        programs_[cur_].resume = static_cast<int32_t>(pc + 1 - code_);
        status_->held_program = cur_;
        status_->held_position = at;
        return 0;
      }

      // ---- Edges and conversion.
      case 196:
      case 203:
      case 197:
      case 204: {
        // A locked D skips the memory operand too, so W(2) keeps the value from before the lock
        // until the instruction runs unlocked again.
        if ((op == 203 || op == 204) && Locked(W(0), kLock8Bit)) NEXT(3);
        const uint8_t a = Get<uint8_t>(t8_, W(1)), m = Get<uint8_t>(t8_, W(2));
        const bool first = (status_->options & kOptionFirstCycle) != 0;
        // a is the present value and m the one from the last time. 196 reports the change from
        // nonzero to 0, 197 the change from 0 to nonzero.
        const bool edge = (op == 196 || op == 203) ? (a == 0 && m != 0) : (a != 0 && m == 0);
        Put<uint8_t>(t8_, W(0), edge && !first ? 1 : 0);
        // Updated after the comparison and also in the first cycle, where no edge is reported, so
        // that the second cycle compares with a real value.
        Put<uint8_t>(t8_, W(2), a);
        NEXT(3)
      }
      case 207: {
        uint8_t bit = 0;
        // The target's type code decides which table W(0) belongs to, and so which lock counts. An
        // unknown code leaves bit at 0 and converts without a lock test.
        switch (W(2)) {
          case kTypeBool: case kTypeSint: case kTypeUsint: bit = kLock8Bit; break;
          case kTypeInt: case kTypeUint: bit = kLock16Bit; break;
          case kTypeDint: case kTypeReal: case kTypeUdint: bit = kLock32Bit; break;
          case kTypeLint: case kTypeLreal: case kTypeUlint: bit = kLock64Bit; break;
          case kTypeTime: bit = kLockTime; break;
          case kTypeString: bit = kLockString; break;
          default: break;
        }
        if (bit != 0 && Locked(W(0), bit)) NEXT(4);
        [[fallthrough]];
      }
      case 205:
        ConvertInstruction(vmdb_, W(0), W(1), W(2), W(3));
        NEXT(4)

      // ---- Running timers.
      CHECKED(277, W(0), kLockTime, 1);
      case 275: StartRunningTimer(vmdb_, time_.base + size_t{W(0)} * 4); NEXT(1)
      CHECKED(278, W(0), kLockTime, 1);
      case 276: StopRunningTimer(vmdb_, time_.base + size_t{W(0)} * 4); NEXT(1)
      case 538:
      case 539: {
        // The timer's value lies in the raw area here, at an offset held in a variable, so there
        // is no lock to test, only the range of its 4 bytes.
        uint8_t* value = RawAt(W(0), 4);
        if (value == nullptr) return Fault(kVmErrorIndexOutOfRange, W(0), pc);
        if (op == 538) StartRunningTimer(vmdb_, value);
        else StopRunningTimer(vmdb_, value);
        NEXT(1)
      }

      // ---- SFC.
      case 107: transitions_[W(0)].value = Get<uint8_t>(t8_, W(1)); NEXT(2)
      case 208:
        if (!Locked(W(0), kLock8Bit)) Put<uint8_t>(t8_, W(0), steps_[W(1)].state != 0 ? 1 : 0);
        NEXT(2)
      case 209:
        if (!Locked(W(0), kLockTime)) {
          SfcStep& step = steps_[W(1)];
          // Elapsed time is brought up to date only on demand. A step in another state returns the
          // time it had when it was last advanced or reset.
          if (step.state == 1) AdvanceStep(step);
          Put<uint32_t>(time_, W(0), step.elapsed);
        }
        NEXT(2)
      case 412: {
        // The state is 0 for idle, 1 for active, 2 for about to be entered and 3 for about to be
        // left. The three offsets lead to the entry code, the exit code and the place behind the
        // step; an active step continues directly with the next instruction.
        SfcStep& step = steps_[W(0)];
        if (step.state == 0) {
          return JumpTo(pc, Relative(pc + 3));
        }
        // A stop request sends an active step through its exit code as well. A step in state 2 is
        // not caught here: it is entered first and left the next time.
        if (step.state == 3 || (step.state == 1 && (Flags() & kProgramStopRequested) != 0)) {
          step.state = 0;
          return JumpTo(pc, Relative(pc + 2));
        }
        if (step.state == 2) {
          // The clock starts on entry, and the state becomes 1 before the jump, so the entry code
          // is taken once.
          step.elapsed = 0;
          step.stamp = Now();
          step.state = 1;
          return JumpTo(pc, Relative(pc + 1));
        }
        if (step.state == 1) AdvanceStep(step);
        NEXT(4)
      }
      case 413:
      case 417: {
        // 417 is the short form with one source step and no count word, so its source stands one
        // word earlier.
        const uint16_t count = op == 413 ? W(2) : 1;
        const uint16_t* sources = op == 413 ? pc + 3 : pc + 2;
        bool enabled = (Flags() & kProgramStopRequested) == 0;
        // The transition is enabled only while all its source steps are in state 1; a single idle
        // one disables it. A stop request disables it before any step is looked at.
        for (uint16_t i = 0; i < count && enabled; ++i) enabled = steps_[sources[i]].state == 1;
        transitions_[W(1)].value = enabled ? 1 : 0;
        if (!enabled) {
          return JumpTo(pc, Relative(pc));
        }
        NEXT(op == 413 ? 3u + count : 3u)
      }
      case 414:
      case 415: {
        const SfcTransition& t = transitions_[W(0)];
        if (t.value == 0) NEXT(2u + W(1));
        // 414 marks the source steps for leaving and 415 the target steps for entering. The steps
        // act on it when their own opcode 412 runs.
        for (uint16_t i = 0; i < W(1); ++i) steps_[W(2 + i)].state = op == 414 ? 3 : 2;
        // The break is tested after the states are set, so the application stops with the
        // transition already done and continues behind it.
        if (op == 415 && t.brk != 0) {
          status_->flags &= static_cast<uint16_t>(~(kStatusRunning | kStatusHeld));
          return 1;
        }
        NEXT(2u + W(1))
      }
      case 418: {
        const SfcTransition& t = transitions_[W(0)];
        if (t.value == 0) NEXT(3);
        steps_[W(1)].state = 3;
        // Written after the source: when a step leads back to itself, this value stays and the
        // step is entered again.
        steps_[W(2)].state = 2;
        if (t.brk != 0) {
          status_->flags &= static_cast<uint16_t>(~(kStatusRunning | kStatusHeld));
          return 1;
        }
        NEXT(3)
      }
      case 416:
        // Holds only in the first pass after the start. Moving the flags on to kProgramActive
        // keeps later passes from setting the initial steps again.
        if (Flags() == kProgramStarted) {
          *flags_ = kProgramActive;
          for (uint16_t i = 0; i < W(1); ++i) steps_[W(2 + i)].state = 2;
        }
        NEXT(2u + W(1))
      case 419:
        if (Flags() == kProgramStarted) {
          *flags_ = kProgramActive;
          steps_[W(1)].state = 2;
          steps_[W(1)].elapsed = 0;
        }
        NEXT(2)
      case 420:
        if ((Flags() & kProgramStopRequested) != 0) {
          for (uint16_t i = 0; i < W(0); ++i) {
            ProgramEntry& child = programs_[W(1 + i)];
            // The stop is handed down before this program's own flags are cleared. Programs that
            // are not active have nothing to stop and are left out.
            if ((child.flags & kProgramActive) != 0) child.flags |= kProgramStopRequested;
          }
          *flags_ = 0;
        }
        // Ends the pass with or without a stop, so the words behind the count are never stepped
        // over.
        return 1;
      case 547: {
        SfcStep& step = steps_[W(0)];
        step.state = static_cast<int16_t>(W(1));
        if (step.state == 1) {
          step.elapsed = 0;
          step.stamp = Now();
        }
        NEXT(2)
      }
      case 548: {
        SfcStep& step = steps_[W(0)];
        if (W(1) != 0) AdvanceStep(step);
        else step.elapsed = 0;
        // The stamp is renewed in both cases, so time that was counted above or thrown away is not
        // counted a second time.
        step.stamp = Now();
        NEXT(2)
      }
      case 549:
        if (transitions_[W(0)].brk != 0) {
          status_->flags &= static_cast<uint16_t>(~(kStatusRunning | kStatusHeld));
          return 1;
        }
        NEXT(1)
      case 540: SetStepFlag(vmdb_, W(0), static_cast<int16_t>(W(1))); NEXT(2)
      case 541: SetTransitionBreak(vmdb_, W(0), static_cast<int16_t>(W(1))); NEXT(2)

      // ---- Pointer table.
      POINTER_FAMILY(424, 442, 430, 448, 456, 468, 462, 474, t8_, uint8_t, kLock8Bit)
      POINTER_FAMILY(425, 443, 431, 449, 457, 469, 463, 475, t16_, uint16_t, kLock16Bit)
      POINTER_FAMILY(426, 444, 432, 450, 458, 470, 464, 476, t32_, uint32_t, kLock32Bit)
      POINTER_FAMILY(427, 445, 433, 451, 459, 471, 465, 477, t64_, uint64_t, kLock64Bit)
      POINTER_FAMILY(428, 446, 434, 452, 460, 472, 466, 478, time_, uint32_t, kLockTime)
      case 429:
      case 447:
      case 461:
      case 473: {
        const bool indexed = op == 461 || op == 473;
        const uint32_t words = indexed ? 3 : 2;
        // A read through a pointer obeys the lock of the string it writes. The opcodes for writing
        // below obey the lock of the pointer entry instead.
        if ((op == 447 || op == 473) && Locked(W(1), kLockString)) NEXT(words);
        int64_t q = W(0);
        if (indexed) {
          q += Get<int32_t>(t32_, W(2));
          // Only the computed number is tested here; a pointer number taken straight from the code
          // is left to the check pass.
          if (q < 0 || q >= pointer_cap_) return Fault(kVmErrorIndexOutOfRange, W(2), pc);
        }
        const StringValue* source = PointerString(static_cast<uint32_t>(q));
        if (source == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        StringCopyBuffer(StringValueAt(vmdb_, W(1)), source);
        NEXT(words)
      }
      case 435:
      case 453:
      case 467:
      case 479: {
        const bool indexed = op == 467 || op == 479;
        const uint32_t words = indexed ? 3 : 2;
        int64_t q = W(0);
        if (indexed) {
          q += Get<int32_t>(t32_, W(2));
          if (q < 0 || q >= pointer_cap_) return Fault(kVmErrorIndexOutOfRange, W(2), pc);
        }
        // Follows the range test because q selects the lock byte. The lock is that of the entry
        // reached after adding the index, not of the first one.
        if ((op == 453 || op == 479) && Locked(static_cast<uint32_t>(q), kLockByPointer)) NEXT(words);
        StringValue* target = PointerString(static_cast<uint32_t>(q));
        if (target == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        StringCopyBuffer(target, StringValueAt(vmdb_, W(1)));
        NEXT(words)
      }
      case 436:
      case 437:
      case 438:
      case 440:
      case 439: {
        const uint32_t size = op == 436 ? 1 : op == 437 ? 2 : op == 439 ? 8 : 4;
        void* target = PointerTarget(W(0), size);
        if (target == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        if (size == 1) *static_cast<uint8_t*>(target) = static_cast<uint8_t>(W(1));
        else if (size == 2) StoreU16(target, W(1));
        else if (size == 4) StoreU32(target, uint32_t{W(1)} << 16 | W(2));
        else StoreU64(target, uint64_t{W(1)} << 48 | uint64_t{W(2)} << 32 | uint64_t{W(3)} << 16 | W(4));
        // One word for the pointer number plus the value: one word for 1 and 2 bytes, two for 4
        // bytes, four for 8 bytes. A 1-byte value fills a whole word, of which the low byte is
        // stored.
        NEXT(size == 8 ? 5 : size == 4 ? 3 : 2)
      }
      case 441: {
        StringValue* target = PointerString(W(0));
        if (target == nullptr) return Fault(kVmErrorUnsupportedInstruction, op, pc);
        CopyLiteralToString(target, reinterpret_cast<const uint8_t*>(pc + 1));
        NEXT(2u + W(1))
      }

      // ---- Addresses and the raw data area.
      case 552: {
        // The sum is cut to 16 bits: base 10 with an index of 5 gives 15, and an index of -1 gives
        // 9.
        const uint16_t index = static_cast<uint16_t>(W(2) + Get<uint32_t>(t32_, W(3)));
        Put<uint32_t>(t32_, W(0), ToEngine(vmdb_, VarAddress(vmdb_, W(1), index)));
        NEXT(4)
      }
      case 553:
        Put<uint32_t>(t32_, W(0), raw_size_ > 0 ? vmdb_->tables[kTableRawArea].address + Get<uint32_t>(t32_, W(1)) : 0);
        NEXT(2)
      case 533:
        // Sets the target for the next immediate store with index 0. The offset is tested only
        // when that store happens, because its size is not known before.
        raw_pending_ = true;
        raw_destination_ = uint32_t{W(0)} << 16 | W(1);
        NEXT(2)
      case 531:
      case 566:
        if (!RawToVariable(W(0), W(1), W(2))) return Fault(kVmErrorIndexOutOfRange, W(2), pc);
        NEXT(3)
      case 532:
      case 567:
        if (!VariableToRaw(W(0), W(1), W(2))) return Fault(kVmErrorIndexOutOfRange, W(2), pc);
        NEXT(3)
      case 555:
        if (!RawAreaCopy(W(0), W(1), W(2))) return Fault(kVmErrorIndexOutOfRange, W(0), pc);
        NEXT(3)

      // ---- Signal recorder, variable stamps, loop guard, no operation.
      case 480:
        Network().ConfigureSignalRecorder(vmdb_, W(0), reinterpret_cast<const uint8_t*>(pc + 1));
        // Eight fixed words, the count in W(8), then the counted words: a count of 3 makes 12.
        NEXT(9u + W(8))
      case 481: Network().TriggerSignalRecorder(vmdb_, W(0), static_cast<int16_t>(W(1))); NEXT(2)
      case 568:
        SetVariableDate(vmdb_, W(0), W(1), uint32_t{W(2)} << 16 | W(3));
        SetVariableTime(vmdb_, W(0), W(1), uint32_t{W(4)} << 16 | W(5));
        NEXT(6)
      case 569:
        SetVariableDate(vmdb_, W(0), W(1), 0);
        SetVariableTime(vmdb_, W(0), W(1), 0);
        ClearVariableBits(vmdb_, W(0), W(1));
        NEXT(2)
      case 564:
        // The head is the word behind this instruction, so jumping back does not refill the
        // counter. A Machine has one guard only: a second 564 replaces the first.
        loop_head_ = pc;
        loop_program_ = cur_;
        loop_count_ = kLoopPasses;
        NEXT(0)
      case 565:
        // Counts down before the test, so the body runs kLoopPasses times at most. With 3 it runs,
        // jumps back at 2, runs, jumps back at 1, runs and ends at 0.
        --loop_count_;
        // A head in another program's code would be read against this one's
        // positions: such a loop ends here instead.
        if (loop_count_ != 0 && loop_program_ == cur_) {
          return JumpTo(pc, loop_head_);
        }
        // Clears the variable when the loop ends here, so the code behind it can tell this from
        // leaving the loop by another way.
        Put<uint32_t>(t32_, W(0), 0);
        NEXT(1)
      case 526:
      case 534: NEXT(0)
      case 542: NEXT(1)

      default:
        PostEngineError(vmdb_, kVmErrorUnsupportedInstruction, op, Position(pc));
        return run_program_ == 0 ? 0 : Halt();
    }
  }
}

// kGoOn must differ from every result a run can have, since anything else is narrowed and returned
// as the result.
uint8_t Machine::Execute(const uint16_t* pc) {
  for (;;) {
    const int result = Step(pc);
    if (result != kGoOn) return static_cast<uint8_t>(result);
  }
}

// Ends the run before the instruction at next; the trace gives its byte offset in the current
// program, the unit breakpoints use too.
uint8_t Machine::Interrupted(const uint16_t* next) {
  TracePrint("Program %u ended at position %u: %s\n", cur_, static_cast<unsigned>((next - code_) * 2),
             ProgramInterruptReason());
  return Fault(kVmErrorCycleOverrun, 0, next);
}

// A callable copy of Step, which is otherwise inlined into its callers, so other ways of running
// code can share these cases instead of repeating them.
int Machine::StepOutOfLine(const uint16_t*& pc) { return Step(pc); }

}  // namespace vm_detail

using vm_detail::EntriesOf;
using vm_detail::Machine;

// A new Machine for each run means that cached table pointers are looked up afresh and no pending
// state is carried over. Program 0 gets no threaded code, because Run executes it straight from
// code_start.
uint8_t RunProgram(Vmdb* vmdb, VmdbStatus* status, const uint8_t* code_start, uint32_t /*spare*/,
                   uint16_t program_index) {
  if (vmdb == nullptr || status == nullptr || code_start == nullptr) return 0;
  Machine machine(vmdb, status);
  return machine.Run(code_start, program_index, program_index != 0 ? ThreadedCodeFor(vmdb) : nullptr);
}

// Same as RunProgram but without the threaded form, so each instruction goes through Execute and
// Step.
uint8_t RunProgramReference(Vmdb* vmdb, VmdbStatus* status, const uint8_t* code_start, uint32_t /*spare*/,
                            uint16_t program_index) {
  if (vmdb == nullptr || status == nullptr || code_start == nullptr) return 0;
  Machine machine(vmdb, status);
  return machine.Run(code_start, program_index, nullptr);
}

// Adds one lock per variable and group bit: locking twice returns early, so locked_count rises
// once and one unlock balances it. Index 0 names no variable and touches no flag byte, yet it
// still counts and sets kStatusForced.
void LockVariable(Vmdb* vmdb, uint16_t index, uint8_t group_bit) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  uint8_t* flags = VmdbTableData(vmdb, kTableLockFlags);
  if (status == nullptr) return;
  if (index != 0) {
    if (flags == nullptr || index >= EntriesOf(vmdb, kTableLockFlags, 1)) return;
    if ((flags[index] & group_bit) != 0) return;
    flags[index] |= group_bit;
  }
  ++status->locked_count;
  status->flags |= kStatusForced;
}

// Undoes one LockVariable. Unlocking what is not locked returns before the count, which would
// otherwise drop below the number of locks still set.
void UnlockVariable(Vmdb* vmdb, uint16_t index, uint8_t group_bit) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  uint8_t* flags = VmdbTableData(vmdb, kTableLockFlags);
  if (status == nullptr) return;
  if (index != 0) {
    if (flags == nullptr || index >= EntriesOf(vmdb, kTableLockFlags, 1)) return;
    if ((flags[index] & group_bit) == 0) return;
    flags[index] &= static_cast<uint8_t>(~group_bit);
  }
  // The first test keeps the count from wrapping below 0. kStatusForced goes with the last lock:
  // from 2 to 1 it stays, from 1 to 0 it is cleared.
  if (status->locked_count != 0 && --status->locked_count == 0)
    status->flags &= static_cast<uint16_t>(~kStatusForced);
}

void UnlockAllVariables(Vmdb* vmdb) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  uint8_t* flags = VmdbTableData(vmdb, kTableLockFlags);
  // Clears whole bytes, and so the locks by pointer from opcode 454 as well. It comes before the
  // status test, so the locks go even when there is no status to update.
  if (flags != nullptr) std::memset(flags, 0, EntriesOf(vmdb, kTableLockFlags, 1));
  if (status == nullptr) return;
  status->locked_count = 0;
  status->flags &= static_cast<uint16_t>(~kStatusForced);
}

namespace {

// The option is stored in the code image, so without code it counts as off and the two setters
// below do nothing.
bool SfcOptionsOn(Vmdb* vmdb) {
  const CodeImage image{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  return image.data != nullptr && CodeSfcOption(image);
}

// Entries 1 to count - 1 for index 0, else that one entry when below count.
template <class Record, class Setter>
void SetSfcField(Record* records, uint32_t count, uint16_t index, Setter set) {
  if (records == nullptr) return;
  if (index == 0) {
    for (uint32_t i = 1; i < count; ++i) set(records[i]);
  } else if (index < count) {
    set(records[index]);
  }
}

}  // namespace

void SetStepFlag(Vmdb* vmdb, uint16_t step, int16_t value) {
  if (!SfcOptionsOn(vmdb)) return;
  uint32_t used = vmdb->tables[kTableSfcSteps].used;
  const uint32_t cap = EntriesOf(vmdb, kTableSfcSteps, sizeof(SfcStep));
  // The used value comes from the block itself; cutting it to the capacity keeps the loop over all
  // steps inside the table.
  if (used > cap) used = cap;
  SetSfcField(VmdbTableAs<SfcStep>(vmdb, kTableSfcSteps), used, step, [value](SfcStep& s) { s.flag = value; });
}

// Works like SetStepFlag but goes by the table's capacity instead of its used value. The brk it
// sets is what opcodes 415, 418 and 549 test to stop the application.
void SetTransitionBreak(Vmdb* vmdb, uint16_t transition, int16_t value) {
  if (!SfcOptionsOn(vmdb)) return;
  SetSfcField(VmdbTableAs<SfcTransition>(vmdb, kTableSfcTransitions),
              EntriesOf(vmdb, kTableSfcTransitions, sizeof(SfcTransition)), transition,
              [value](SfcTransition& t) { t.brk = value; });
}

}  // namespace velmora
