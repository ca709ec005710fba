// The threaded interpreter: runs the cells of threaded_code.h, one indirect
// jump from each handler straight to the next (labels as values, a GCC and
// Clang extension). Only the frequent, simple instructions have a handler
// here; every other instruction, and every rare path of a handled one (a zero
// divisor, an array index out of range, a locked element, a return into a
// caller), runs through the switch interpreter's Step, so that its effects,
// faults and positions are the reference's own.
#include <cstring>

#include "foundation/type_code.h"
#include "vm/machine.h"
#include "vm/program_interrupt.h"
#include "vm/threaded_code.h"

namespace velmora {
namespace vm_detail {
namespace {

// Copies the bytes instead of casting the pointer, because the VMDB block is addressed as plain
// bytes: a cast to T* would break the aliasing rules and would need an aligned offset. T has to be
// trivially copyable. Nothing here checks the address, so the offset in the cell must already be a
// valid one.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The handlers name T explicitly, and that fixes how many bytes are written. Store<uint8_t>(p, r ?
// 1 : 0) writes one byte; if T were deduced from the int argument, it would write four and
// overwrite the three neighbouring bytes.
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A function template, so that a row of VM_BINARY_OPS can pass it as FN just like Add or Mul. The
// operands are promoted to int, hence the cast back to T. The operation works on bits and does not
// normalize to 0 or 1: 2 | 1 gives 3.
template <class T>
T BitOr(T a, T b) { return static_cast<T>(a | b); }
// Bitwise also where the bytes serve as conditions: 2 & 1 gives 0, although a conditional jump,
// which tests for nonzero, takes either operand alone as true.
template <class T>
T BitAnd(T a, T b) { return static_cast<T>(a & b); }
// For the same reason 2 ^ 1 gives 3, a true value made of two true ones; with operands of 0 and 1
// only, the result is the usual exclusive or.
template <class T>
T BitXor(T a, T b) { return static_cast<T>(a ^ b); }

// The comparisons are types with a templated call, so one name serves as CMP for each T of the
// rows. T decides the meaning: the bits 0xFFFFFFFF against 1 are greater as uint32_t (opcode 21)
// but not greater as int32_t (opcode 19), where they mean -1.
struct Gt {
  template <class T>
  bool operator()(T a, T b) const { return a > b; }
};
// For float and double this is not the negation of "less than": with a NaN operand both a >= b and
// a < b are false. The jump-if-false handlers therefore evaluate this same comparison and swap the
// two ways out, rather than use an inverted comparison.
struct Ge {
  template <class T>
  bool operator()(T a, T b) const { return a >= b; }
};
// On float and double this compares values, not bits: 0.0 equals -0.0, and a NaN does not equal
// itself. The float rows therefore cannot share a handler with the uint32_t rows, although the
// operands have the same width.
struct Eq {
  template <class T>
  bool operator()(T a, T b) const { return a == b; }
};
// The exact complement of Eq, NaN included: where Eq gives false for two NaN operands, this gives
// true.
struct Ne {
  template <class T>
  bool operator()(T a, T b) const { return a != b; }
};

}  // namespace

// Inline: every program call and return of the threaded form asks it.
[[gnu::always_inline]] inline const ThreadedProgram* Machine::ThreadedProgramOf(uint16_t program) const {
  // The two bounds differ because program_count_ is itself a valid index while form_count_ is the
  // size of the vector, entry 0 included. With 5 programs, index 5 passes only if the vector holds
  // at least 6 entries. An empty vector gives form_count_ 0 and refuses each index, so calls and
  // returns then take the generic path.
  if (program == 0 || program > program_count_ || program >= form_count_) return nullptr;
  const ThreadedProgram* form = forms_ + program;
  // The program table can name other code than the cells were made from. Comparing the offsets
  // catches this; the null result sends op_call and op_end to the switch interpreter before they
  // have changed the call stack.
  return form->code_offset == programs_[program].code ? form : nullptr;
}

// The handled families, as (plain opcode, checked opcode, ...) rows. The
// operand tables follow from the offsets the translation resolved.

// X(plain, checked, T, BIT)
#define VM_NEGATE_OPS(X)                                                                            \
  X(1, 110, int32_t, kLock32Bit) X(2, 111, float, kLock32Bit) X(289, 288, int64_t, kLock64Bit)      \
  X(321, 320, double, kLock64Bit) X(349, 348, int16_t, kLock16Bit) X(377, 376, int8_t, kLock8Bit)

// X(plain, checked, T, BIT, FN)
#define VM_BINARY_OPS(X)                                                                            \
  X(4, 113, int32_t, kLock32Bit, Mul) X(5, 114, float, kLock32Bit, Mul)                             \
  X(291, 290, int64_t, kLock64Bit, Mul) X(323, 322, double, kLock64Bit, Mul)                        \
  X(351, 350, int16_t, kLock16Bit, Mul) X(379, 378, int8_t, kLock8Bit, Mul)                         \
  X(484, 488, uint8_t, kLock8Bit, Mul) X(492, 496, uint16_t, kLock16Bit, Mul)                       \
  X(500, 504, uint32_t, kLock32Bit, Mul) X(558, 562, uint64_t, kLock64Bit, Mul)                     \
  X(8, 117, int32_t, kLock32Bit, Add) X(9, 118, float, kLock32Bit, Add)                             \
  X(295, 294, int64_t, kLock64Bit, Add) X(327, 326, double, kLock64Bit, Add)                        \
  X(355, 354, int16_t, kLock16Bit, Add) X(383, 382, int8_t, kLock8Bit, Add)                         \
  X(12, 120, int32_t, kLock32Bit, Sub) X(13, 121, float, kLock32Bit, Sub)                           \
  X(297, 296, int64_t, kLock64Bit, Sub) X(329, 328, double, kLock64Bit, Sub)                        \
  X(357, 356, int16_t, kLock16Bit, Sub) X(385, 384, int8_t, kLock8Bit, Sub)                         \
  X(10, 283, uint32_t, kLockTime, Add)                                                              \
  X(41, 148, uint8_t, kLock8Bit, BitOr) X(42, 149, uint8_t, kLock8Bit, BitAnd)                      \
  X(43, 150, uint8_t, kLock8Bit, BitXor)

// X(plain, checked, T, BIT)
#define VM_DIVIDE_OPS(X)                                                                            \
  X(6, 115, int32_t, kLock32Bit) X(501, 505, uint32_t, kLock32Bit) X(7, 116, float, kLock32Bit)     \
  X(293, 292, int64_t, kLock64Bit) X(559, 563, uint64_t, kLock64Bit) X(325, 324, double, kLock64Bit) \
  X(353, 352, int16_t, kLock16Bit) X(493, 497, uint16_t, kLock16Bit) X(381, 380, int8_t, kLock8Bit) \
  X(485, 489, uint8_t, kLock8Bit)

// X(plain, checked, T, CMP)
#define VM_COMPARE_OPS(X)                                                                           \
  X(19, 126, int32_t, Gt) X(27, 134, int32_t, Ge) X(31, 138, int32_t, Eq) X(36, 143, int32_t, Ne)   \
  X(20, 127, float, Gt) X(28, 135, float, Ge) X(32, 139, float, Eq) X(37, 144, float, Ne)           \
  X(21, 129, uint32_t, Gt) X(29, 137, uint32_t, Ge) X(33, 142, uint32_t, Eq) X(38, 147, uint32_t, Ne) \
  X(35, 141, uint8_t, Eq) X(40, 146, uint8_t, Ne)                                                   \
  X(301, 300, int64_t, Gt) X(305, 304, int64_t, Ge) X(307, 306, int64_t, Eq) X(309, 308, int64_t, Ne) \
  X(333, 332, double, Gt) X(337, 336, double, Ge) X(339, 338, double, Eq) X(341, 340, double, Ne)   \
  X(361, 360, int16_t, Gt) X(365, 364, int16_t, Ge) X(367, 366, int16_t, Eq) X(369, 368, int16_t, Ne) \
  X(389, 388, int8_t, Gt) X(393, 392, int8_t, Ge) X(395, 394, int8_t, Eq) X(397, 396, int8_t, Ne)   \
  X(482, 486, uint8_t, Gt) X(483, 487, uint8_t, Ge) X(490, 494, uint16_t, Gt)                       \
  X(491, 495, uint16_t, Ge) X(498, 502, uint32_t, Gt) X(499, 503, uint32_t, Ge)                     \
  X(556, 560, uint64_t, Gt) X(557, 561, uint64_t, Ge)

// X(plain, checked, T, BIT)
#define VM_MOVE_OPS(X)                                                                              \
  X(44, 151, uint8_t, kLock8Bit) X(399, 398, uint8_t, kLock8Bit) X(371, 370, uint16_t, kLock16Bit)  \
  X(45, 152, uint32_t, kLock32Bit) X(46, 153, uint32_t, kLock32Bit) X(311, 310, uint64_t, kLock64Bit) \
  X(343, 342, uint64_t, kLock64Bit) X(47, 155, uint32_t, kLockTime)

// X(plain, checked, T, TABLE, BIT)
#define VM_ARRAY_READ_OPS(X)                                                                        \
  X(55, 161, uint8_t, t8_, kLock8Bit) X(401, 400, uint8_t, t8_, kLock8Bit)                          \
  X(373, 372, uint16_t, t16_, kLock16Bit) X(56, 162, uint32_t, t32_, kLock32Bit)                    \
  X(57, 163, uint32_t, t32_, kLock32Bit) X(313, 312, uint64_t, t64_, kLock64Bit)                    \
  X(345, 344, uint64_t, t64_, kLock64Bit) X(58, 165, uint32_t, time_, kLockTime)
// The columns are those of the reads, but BIT is used differently. Which element is written is
// known only once the index has been read, so no lock byte can be resolved in advance: the checked
// handler computes the element, tests its range, and only then asks Locked for that element. A
// locked element skips the store; an index out of range goes to generic even if the instruction is
// a checked one.
#define VM_ARRAY_WRITE_OPS(X)                                                                       \
  X(60, 166, uint8_t, t8_, kLock8Bit) X(403, 402, uint8_t, t8_, kLock8Bit)                          \
  X(375, 374, uint16_t, t16_, kLock16Bit) X(61, 167, uint32_t, t32_, kLock32Bit)                    \
  X(62, 168, uint32_t, t32_, kLock32Bit) X(315, 314, uint64_t, t64_, kLock64Bit)                    \
  X(347, 346, uint64_t, t64_, kLock64Bit) X(63, 256, uint32_t, time_, kLockTime)

// X(plain, checked, T, BIT, VALUE); destination index 0 (the raw area) is
// left to the switch interpreter.
#define VM_IMMEDIATE_OPS(X)                                                                         \
  X(404, 405, uint8_t, kLock8Bit, c->x[1] & 0xFF) X(261, 263, uint8_t, kLock8Bit, 1)                \
  X(262, 264, uint8_t, kLock8Bit, 0) X(267, 268, uint16_t, kLock16Bit, c->x[1])                     \
  X(271, 272, uint32_t, kLock32Bit, c->x[1]) X(279, 280, uint32_t, kLockTime, c->x[1])              \
  X(316, 317, uint64_t, kLock64Bit, uint64_t{c->x[1]} << 32 | c->x[2])

// X(plain, checked, T, BIT): D := (A AND B) <> 0 into a BOOL.
#define VM_BIT_TEST_OPS(X) X(509, 517, uint8_t, kLock8Bit) X(510, 518, uint16_t, kLock8Bit) X(511, 519, uint32_t, kLock8Bit)
// X(plain, checked, T, BIT): set (C true) or clear the bits of mask M in D.
#define VM_BIT_SET_OPS(X) X(513, 521, uint8_t, kLock8Bit) X(514, 522, uint16_t, kLock16Bit) X(515, 523, uint32_t, kLock32Bit)

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif

// Every handler exists in kHandlerCopies copies, each ending in its own
// indirect jump: the translation gives the instances of one instruction in a
// program different copies, so that the branch predictor sees one jump per
// place in the loop instead of one per opcode.
#define CAT_(a, b, c) a##b##c
// The extra level makes COPY expand before CAT_ pastes: with COPY defined as 0, L(op_8) becomes
// op_8_0. Pasted directly it would become op_8_COPY in each of the four expansions, which is a
// duplicate label.
#define CAT(a, b, c) CAT_(a, b, c)
#define L(name) CAT(name, _, COPY)

// Works in two modes, because the address of a label can be taken only inside the function that
// contains it. With an export table it fills in the handler addresses and runs nothing. Otherwise
// it runs from cell c of `program`, for which the caller must have set code_, cur_ and threaded_
// to match. It leaves through a return in some handler: 1 when the outermost program ends, else
// whatever the step, Execute or Interrupted returned.
uint8_t Machine::RunThreaded(const ThreadedProgram* program, const ThreadedCell* c, ThreadedHandler* export_table) {
  // This branch must come before anything that reads program, c or threaded_, since the export
  // call passes null for both pointers and uses a freshly constructed Machine. The 0 it returns
  // carries no meaning.
  if (export_table != nullptr) {
    // Clears the entries first, so that an opcode not named below keeps null addresses, which
    // marks it as one for the switch interpreter.
    for (uint32_t i = 0; i < kThreadedHandlerCount; ++i) export_table[i] = ThreadedHandler{};
    // EXPORT lists exactly four labels. With a larger kHandlerCopies the further addresses would
    // silently stay null, so a change of the count has to be made here, in EXPORT and in the COPY
    // expansions at the end of the function.
    static_assert(kHandlerCopies == 4);
// The suffixes _0 to _3 must match what L produces for each COPY. Several opcodes may share one
// label: 67 and 528 both go to op_jump, whose target is already resolved in the cell.
#define EXPORT(id, label, flags) \
  export_table[id] = ThreadedHandler{{&&label##_0, &&label##_1, &&label##_2, &&label##_3}, flags};
// The `...` swallows the further columns of a row, so the same tables can generate both the
// entries here and the bodies below. The flag has to go with each checked handler that uses
// SKIP_IF_LOCKED: it is what tells the translation to fill x[3], and without it the handler would
// test some unrelated byte.
#define EXPORT_PAIR(plain, checked, ...) EXPORT(plain, op_##plain, 0) EXPORT(checked, op_##checked, kHandlerDestLock)
// The checked entry carries no lock flag, since its handler finds the lock through the element
// index at run time and does not read x[3].
#define EXPORT_ARRAY_PAIR(plain, checked, ...) EXPORT(plain, op_##plain, 0) EXPORT(checked, op_##checked, 0)
#define EXPORT_IMMEDIATE(plain, checked, ...)    \
  EXPORT(plain, op_##plain, kHandlerNonZeroDest) \
  EXPORT(checked, op_##checked, kHandlerNonZeroDest | kHandlerDestLock)
// The in-place entry of an opcode lies at kInPlace plus the plain opcode: for the int32_t addition
// 8 that is 1710 + 8 = 1718. There is none for the checked opcode, because the in-place body has
// no lock test.
#define EXPORT_BINARY(plain, checked, ...) EXPORT_PAIR(plain, checked) EXPORT(kInPlace + plain, in_place_##plain, 0)
// For opcode 19 the fused entries are 570 + 19 = 589 and 1140 + 19 = 1159. Only the plain compare
// can be fused: a checked one with a locked destination leaves the old byte there, and the jump
// after it must test that old byte, whereas the fused handlers jump on the fresh result.
#define EXPORT_COMPARE(plain, checked, ...)              \
  EXPORT_PAIR(plain, checked)                            \
  EXPORT(kFusedJumpIfTrue + plain, jump_true_##plain, 0) \
  EXPORT(kFusedJumpIfFalse + plain, jump_false_##plain, 0)
    // An opcode added to one of these row tables gets its entry and its body together. The opcodes
    // listed singly need a label of their own in OTHER_BODIES or BLOCK_CALL_BODY: an entry without
    // a label does not compile, while a label without an entry is merely never reached from a
    // cell. `generic` exists once, so its four copies are the same address.
    VM_NEGATE_OPS(EXPORT_PAIR)
    VM_BINARY_OPS(EXPORT_BINARY)
    VM_DIVIDE_OPS(EXPORT_PAIR)
    VM_COMPARE_OPS(EXPORT_COMPARE)
    VM_MOVE_OPS(EXPORT_PAIR)
    VM_ARRAY_READ_OPS(EXPORT_PAIR)
    VM_ARRAY_WRITE_OPS(EXPORT_ARRAY_PAIR)
    VM_IMMEDIATE_OPS(EXPORT_IMMEDIATE)
    VM_BIT_TEST_OPS(EXPORT_PAIR)
    VM_BIT_SET_OPS(EXPORT_PAIR)
    EXPORT_PAIR(3, 112)
    EXPORT_PAIR(14, 284)
    EXPORT(65, op_65, 0) EXPORT(66, op_66, 0) EXPORT(67, op_jump, 0) EXPORT(528, op_jump, 0)
    EXPORT(529, op_65, 0) EXPORT(530, op_66, 0) EXPORT(544, op_544, 0)
    EXPORT(423, op_call, 0) EXPORT(68, op_end, 0) EXPORT(234, op_end, 0)
    EXPORT(506, op_506, 0) EXPORT(507, op_507, 0) EXPORT(564, op_564, 0) EXPORT(565, op_565, 0)
    EXPORT(526, op_nop, 0) EXPORT(534, op_nop, 0) EXPORT(542, op_nop, 0)
    EXPORT(287, op_287, 0)
    export_table[kThreadedGeneric] = ThreadedHandler{{&&generic, &&generic, &&generic, &&generic}, 0};
    return 0;
  }

  // The cells hold offsets, not addresses, so each operand access adds this base.
  uint8_t* const base = reinterpret_cast<uint8_t*>(vmdb_);
  // Jump targets are added to this pointer, so it has to change together with `program`, code_ and
  // cur_ at each switch to another program, as op_call, op_end and ENTER do. A stale value would
  // send the next jump into the cells of the previous program.
  const ThreadedCell* cells = program->cells.data();
  // ThreadedProgramOf reads these two members, so they must be set before the first dispatch: the
  // very first cell may already be a call or a return.
  forms_ = threaded_->programs.data();
  form_count_ = static_cast<uint32_t>(threaded_->programs.size());

// There is no test for null here. A cell for an instruction without a handler must therefore hold
// the address of `generic`, not the null of the export table.
#define DISPATCH() goto* c->go
// No end test and no pass check: the sequence must end in a cell that leaves it, and a step
// forward cannot form a loop by itself. The do-while makes the macro a single statement, so it can
// stand after an if.
#define NEXT()   \
  do {           \
    ++c;         \
    DISPATCH();  \
  } while (0)
// The target counts bytes, not cells, so it is added to a byte pointer. With 32 bytes per cell, a
// target of 96 is cell 3; added to a cell pointer it would land on cell 96.
#define JUMP_TARGET() reinterpret_cast<const ThreadedCell*>(reinterpret_cast<const uint8_t*>(cells) + c->target)
// Goes on at a cell of this program; a step back is a pass, where a watch
// counts and an interrupt ends the program (program_interrupt.h).
#define GO(next_cell)                                                              \
  do {                                                                             \
    const ThreadedCell* const to = (next_cell);                                    \
    if (to <= c && ProgramPassRequested() && ProgramPassEnds()) {                  \
      return Interrupted(code_ + to->at);                                          \
    }                                                                              \
    c = to;                                                                        \
    DISPATCH();                                                                    \
  } while (0)
// GO treats a target at or before c as a pass, so a jump to its own cell counts too. Without the
// equality, a loop of one cell would run with no point at which an interrupt is noticed.
#define JUMP() GO(JUMP_TARGET())
// Depends on the current c, so operands have to be loaded and stored before c moves on.
#define AT(k) (base + c->x[k])
// A locked destination turns the whole instruction into a step to the next cell. As the test comes
// before the operands are looked at, a checked division with a locked destination raises no error
// for a zero divisor, and a checked array read does not test its index. BIT selects the lock of
// one table, so a lock byte with only other bits set does not stop the store.
#define SKIP_IF_LOCKED(BIT) \
  if ((base[c->x[3]] & (BIT)) != 0) NEXT()
// The instruction's own operand words, for what the cell does not hold.
#define WORD(k) code_[c->at + 1 + (k)]

// Goes on at a word position of the current program (code_, cur_), in its
// cells, or on the switch interpreter where it has none.
#define ENTER(word)                                                                    \
  do {                                                                                 \
    const int64_t at_word = (word);                                                    \
    if (program->code != code_) {                                                      \
      program = threaded_->Program(cur_);                                              \
      if (program == nullptr || program->code != code_) return Execute(code_ + at_word); \
      cells = program->cells.data();                                                   \
    }                                                                                  \
    c = program->CellAt(at_word);                                                      \
    if (c == nullptr) return Execute(code_ + at_word);                                 \
    DISPATCH();                                                                        \
  } while (0)

  // Nothing falls through from here: the code below is reached only by jumps to its labels.
  DISPATCH();

// Serves both as the handler of instructions without one and as the way out for rare cases of the
// others. The step executes the instruction from its start, so a handler may come here only before
// it has stored a result or changed the call stack, the resume position or the loop count. The
// zero-divisor path keeps to this by dividing into a local.
generic: {
  const uint16_t* pc = code_ + c->at;
  const int result = StepOutOfLine(pc);
  // Anything but kGoOn ends the run, and the caller gets that code unchanged.
  if (result != kGoOn) return static_cast<uint8_t>(result);
  // Goes by pc and code_ as the step left them, not by c + 1, because the step may have jumped,
  // called or returned. After a three-word instruction at word 10 the position is 13, and the cell
  // is looked up there. If that word has no cell, Execute takes over and its result becomes that
  // of the run.
  ENTER(pc - code_);
}

// The checked label stands directly before the plain one, so an unlocked destination falls through
// into the same code and the same dispatch jump. The other bodies that use SKIP_IF_LOCKED are
// built this way too.
#define NEGATE_BODY(plain, checked, T, BIT) \
  L(op_##checked) :                         \
  SKIP_IF_LOCKED(BIT);                      \
  L(op_##plain) :                           \
  Store<T>(AT(0), Neg(Load<T>(AT(1))));     \
  NEXT();

// Both operands are loaded before the store, so the destination may also be an operand. The
// in-place form reads the left operand through x[0] and ignores x[1], so D must be on the left:
// for Sub with D = 10 and B = 3 it gives 7, which would be wrong for D := B - D.
#define BINARY_BODY(plain, checked, T, BIT, FN)           \
  L(op_##checked) :                                       \
  SKIP_IF_LOCKED(BIT);                                    \
  L(op_##plain) :                                         \
  Store<T>(AT(0), FN<T>(Load<T>(AT(1)), Load<T>(AT(2)))); \
  NEXT();                                                 \
  L(in_place_##plain) :                                   \
  Store<T>(AT(0), FN<T>(Load<T>(AT(0)), Load<T>(AT(2)))); \
  NEXT();

  // A zero divisor: the replacement value and the error come from the switch
  // interpreter.
#define DIVIDE_BODY(plain, checked, T, BIT)                     \
  L(op_##checked) :                                             \
  SKIP_IF_LOCKED(BIT);                                          \
  L(op_##plain) : {                                             \
    T q;                                                        \
    if (!Div(Load<T>(AT(1)), Load<T>(AT(2)), &q)) goto generic; \
    Store<T>(AT(0), q);                                         \
    NEXT();                                                     \
  }

// The result is a one-byte BOOL whatever T is, hence the fixed kLock8Bit. The fused forms still
// store it, since later code may read D. For 5 > 3, D becomes 1; jump_true goes to the target,
// jump_false to c + 2, past the cell of the jump it has absorbed. The store comes before GO, so an
// interrupt taken there finds D complete and reports the position of the target.
#define COMPARE_BODY(plain, checked, T, CMP)                            \
  L(op_##checked) :                                                     \
  SKIP_IF_LOCKED(kLock8Bit);                                            \
  L(op_##plain) :                                                       \
  Store<uint8_t>(AT(0), CMP()(Load<T>(AT(1)), Load<T>(AT(2))) ? 1 : 0); \
  NEXT();                                                               \
  L(jump_true_##plain) : {                                              \
    const bool r = CMP()(Load<T>(AT(1)), Load<T>(AT(2)));               \
    Store<uint8_t>(AT(0), r ? 1 : 0);                                   \
    GO(r ? JUMP_TARGET() : c + 2);                                      \
  }                                                                     \
  L(jump_false_##plain) : {                                             \
    const bool r = CMP()(Load<T>(AT(1)), Load<T>(AT(2)));               \
    Store<uint8_t>(AT(0), r ? 1 : 0);                                   \
    GO(r ? c + 2 : JUMP_TARGET());                                      \
  }

// The rows use unsigned types of the right width, as only the bits matter: a value passes through
// unchanged whatever the program takes it to be.
#define MOVE_BODY(plain, checked, T, BIT) \
  L(op_##checked) :                       \
  SKIP_IF_LOCKED(BIT);                    \
  L(op_##plain) :                         \
  Store<T>(AT(0), Load<T>(AT(1)));        \
  NEXT();

  // Element reads D := [A + I]; an index out of range faults in the switch
  // interpreter.
#define ARRAY_READ_BODY(plain, checked, T, TABLE, BIT)        \
  L(op_##checked) :                                           \
  SKIP_IF_LOCKED(BIT);                                        \
  L(op_##plain) : {                                           \
    const int64_t e = int64_t{WORD(1)} + Load<int32_t>(AT(2)); \
    if (e < 0 || e >= TABLE.capacity) goto generic;           \
    Store<T>(AT(0), Get<T>(TABLE, static_cast<uint32_t>(e))); \
    NEXT();                                                   \
  }

  // Element writes [D + I] := B; the checked form tests the element's lock.
#define ARRAY_WRITE_BODY(plain, checked, T, TABLE, BIT)          \
  L(op_##checked) : {                                            \
    const int64_t e = int64_t{WORD(0)} + Load<int32_t>(AT(1));   \
    if (e < 0 || e >= TABLE.capacity) goto generic;              \
    if (Locked(static_cast<uint32_t>(e), BIT)) NEXT();           \
    Put<T>(TABLE, static_cast<uint32_t>(e), Load<T>(AT(2)));     \
    NEXT();                                                      \
  }                                                              \
  L(op_##plain) : {                                              \
    const int64_t e = int64_t{WORD(0)} + Load<int32_t>(AT(1));   \
    if (e < 0 || e >= TABLE.capacity) goto generic;              \
    Put<T>(TABLE, static_cast<uint32_t>(e), Load<T>(AT(2)));     \
    NEXT();                                                      \
  }

// VALUE is an expression over the cell, evaluated in the handler. The 64-bit row joins two
// operands: x[1] = 1 and x[2] = 2 give 4294967298, that is 1 << 32 | 2. It widens x[1] first,
// because shifting a 32-bit value by 32 is undefined. Narrower rows keep the low bits: 0x12345 is
// stored as 0x2345 in 16 bits.
#define IMMEDIATE_BODY(plain, checked, T, BIT, VALUE) \
  L(op_##checked) :                                   \
  SKIP_IF_LOCKED(BIT);                                \
  L(op_##plain) :                                     \
  Store<T>(AT(0), static_cast<T>(VALUE));             \
  NEXT();

// One common bit is enough: 0x0C with mask 0x06 gives 0x04 and stores 1, while mask 0x03 gives 0
// and stores 0. The rows pass kLock8Bit even for wider T, since the lock belongs to the BOOL
// result.
#define BIT_TEST_BODY(plain, checked, T, BIT)                            \
  L(op_##checked) :                                                      \
  SKIP_IF_LOCKED(BIT);                                                   \
  L(op_##plain) :                                                        \
  Store<uint8_t>(AT(0), (Load<T>(AT(1)) & Load<T>(AT(2))) != 0 ? 1 : 0); \
  NEXT();

// With D = 1010 and M = 0110 in binary, a true C gives 1110 and a false C gives 1000; bits outside
// the mask keep their value. Any nonzero byte counts as true. The cast drops the upper bits that
// ~m gains when a small T is promoted to int.
#define BIT_SET_BODY(plain, checked, T, BIT)                                     \
  L(op_##checked) :                                                              \
  SKIP_IF_LOCKED(BIT);                                                           \
  L(op_##plain) : {                                                              \
    const T d = Load<T>(AT(0)), m = Load<T>(AT(1));                              \
    Store<T>(AT(0), static_cast<T>(Load<uint8_t>(AT(2)) != 0 ? d | m : d & ~m)); \
    NEXT();                                                                      \
  }

  // NOT; TIME subtraction stops at 0; jumps (relative and absolute targets
  // are both cell offsets here); program calls and returns, whose faults come
  // from the switch interpreter; wait and resume, where a false condition
  // saves the call stack in the switch interpreter; the loop guard, whose last
  // pass and unknown heads go there too; no operation.
#define OTHER_BODIES                                                 \
  L(op_112) :                                                        \
  SKIP_IF_LOCKED(kLock8Bit);                                         \
  L(op_3) :                                                          \
  Store<uint8_t>(AT(0), Load<uint8_t>(AT(1)) == 0 ? 1 : 0);          \
  NEXT();                                                            \
  L(op_284) :                                                        \
  SKIP_IF_LOCKED(kLockTime);                                         \
  L(op_14) : {                                                       \
    const uint32_t a = Load<uint32_t>(AT(1)), b = Load<uint32_t>(AT(2)); \
    Store<uint32_t>(AT(0), a < b ? 0 : a - b);                       \
    NEXT();                                                          \
  }                                                                  \
  L(op_65) :                                                         \
  GO(Load<uint8_t>(AT(0)) != 0 ? JUMP_TARGET() : c + 1);             \
  L(op_66) :                                                         \
  GO(Load<uint8_t>(AT(0)) == 0 ? JUMP_TARGET() : c + 1);             \
  L(op_jump) :                                                       \
  JUMP();                                                            \
  L(op_544) :                                                        \
  if (Load<uint32_t>(AT(0)) == Load<uint32_t>(AT(1))) JUMP();        \
  NEXT();                                                            \
  L(op_call) : {                                                     \
    const uint32_t limit = status_->call_depth < stack_cap_ ? status_->call_depth : stack_cap_ - 1; \
    const uint16_t callee = static_cast<uint16_t>(c->x[0]);          \
    const ThreadedProgram* to = ThreadedProgramOf(callee);           \
    const uint16_t depth = *depth_;                                  \
    if (depth >= limit || to == nullptr) goto generic;               \
    CallStackEntry* const frame = stack_ + depth;                    \
    frame[0].position = static_cast<uint16_t>((c->at + 2) * 2);      \
    frame[1] = CallStackEntry{callee, 0};                            \
    *depth_ = static_cast<uint16_t>(depth + 1);                      \
    cur_ = callee;                                                   \
    code_ = to->code;                                                \
    program = to;                                                    \
    cells = program->cells.data();                                   \
    c = cells;                                                       \
    if (ProgramPassRequested() && ProgramPassEnds()) {               \
      return Interrupted(code_);                                     \
    }                                                                \
    DISPATCH();                                                      \
  }                                                                  \
  L(op_end) : {                                                      \
    const uint16_t depth = *depth_;                                  \
    if (depth == 0) return 1;                                        \
    const CallStackEntry caller = stack_[depth - 1];                 \
    const ThreadedProgram* to = ThreadedProgramOf(caller.program);   \
    if (to == nullptr) goto generic;                                 \
    *depth_ = static_cast<uint16_t>(depth - 1);                      \
    cur_ = caller.program;                                           \
    code_ = to->code;                                                \
    program = to;                                                    \
    cells = program->cells.data();                                   \
    c = program->CellAt(caller.position / 2);                        \
    if (c == nullptr) return Execute(code_ + caller.position / 2);   \
    DISPATCH();                                                      \
  }                                                                  \
  L(op_506) :                                                        \
  programs_[cur_].resume = c->at;                                    \
  NEXT();                                                            \
  L(op_507) :                                                        \
  if (Load<uint8_t>(AT(0)) == 0) goto generic;                       \
  programs_[cur_].resume = 0;                                        \
  NEXT();                                                            \
  L(op_564) :                                                        \
  loop_head_ = code_ + c->at + 1;                                    \
  loop_program_ = cur_;                                              \
  loop_count_ = kLoopPasses;                                         \
  NEXT();                                                            \
  L(op_565) :                                                        \
  if (loop_count_ != 1 && loop_program_ == cur_) {                   \
    const ThreadedCell* head = program->CellAt(loop_head_ - code_);  \
    if (head != nullptr) {                                           \
      if (ProgramPassRequested() && ProgramPassEnds()) {             \
        return Interrupted(loop_head_);                              \
      }                                                              \
      --loop_count_;                                                 \
      c = head;                                                      \
      DISPATCH();                                                    \
    }                                                                \
  }                                                                  \
  goto generic;                                                      \
  L(op_nop) :                                                        \
  NEXT();

  // A block instance call, straight into the block where the translation
  // resolved it and the instance's entry is still the one it resolved;
  // everything else (an unresolved or rebound instance, a block the library
  // cannot run directly) calls the handler through the switch interpreter.
#define BLOCK_CALL_BODY                                                                                      \
  L(op_287) : {                                                                                              \
    const ThreadedBlockCall& call = threaded_->block_calls[c->x[0]];                                              \
    if (call.direct.execute == nullptr || call.instance >= instance_cap_) goto generic;                     \
    const BlockInstance& instance = instances_[call.instance];                                               \
    if (instance.handler != call.handler || instance.instance_data != call.instance_data) goto generic;      \
    call.direct.execute(call.direct.block, vmdb_, call.data, threaded_->placed, code_ + c->at + 3);            \
    NEXT();                                                                                                  \
  }

// The order does not matter, because each body ends in a jump or a return; one that fell through
// would run another opcode's handler. Calls and returns agree on the saved position, which counts
// bytes: a call at word 10 saves (10 + 2) * 2 = 24, and op_end halves it and goes on at word 12,
// past the two words of the call.
#define ALL_BODIES                   \
  VM_NEGATE_OPS(NEGATE_BODY)         \
  VM_BINARY_OPS(BINARY_BODY)         \
  VM_DIVIDE_OPS(DIVIDE_BODY)         \
  VM_COMPARE_OPS(COMPARE_BODY)       \
  VM_MOVE_OPS(MOVE_BODY)             \
  VM_ARRAY_READ_OPS(ARRAY_READ_BODY) \
  VM_ARRAY_WRITE_OPS(ARRAY_WRITE_BODY) \
  VM_IMMEDIATE_OPS(IMMEDIATE_BODY)   \
  VM_BIT_TEST_OPS(BIT_TEST_BODY)     \
  VM_BIT_SET_OPS(BIT_SET_BODY)       \
  BLOCK_CALL_BODY                    \
  OTHER_BODIES

// L reads COPY where the bodies are expanded, not where the macros are defined, so redefining it
// gives each expansion its own set of labels.
#define COPY 0
  // The copies differ only in their labels and share the locals and members. A loop may thus be
  // opened by the op_564 of one copy and closed by the op_565 of another: head, program and count
  // are in loop_head_, loop_program_ and loop_count_. These hold one loop at a time, so a further
  // op_564 replaces the earlier one, and an op_565 met in another program goes to generic.
  ALL_BODIES
#undef COPY
#define COPY 1
  ALL_BODIES
#undef COPY
#define COPY 2
  ALL_BODIES
#undef COPY
#define COPY 3
  ALL_BODIES
#undef COPY
}

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vm_detail

// The addresses stay valid while the process runs, and they may be jumped to only from inside
// RunThreaded, which is why cells built from this table have to be run there.
void ExportThreadedHandlers(ThreadedHandler* table) {
  vm_detail::Machine machine;
  machine.RunThreaded(nullptr, nullptr, table);
}

}  // namespace velmora
