/*
 * Checks program code before it runs by following each path from the program's first word, without
 * executing anything. A program is entered through CheckOne, which gives a CodeChecker the code
 * and the limits; the checker takes instruction starts from a work list, tests their operands and
 * queues their jump targets and successors. The first fault ends the check and is returned with
 * the program and a byte position. CheckAllPrograms repeats this for the programs of an image and
 * can pass on the instruction starts found.
 */
#include "vm/program_check.h"

#include <algorithm>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/vmdb.h"
#include "vm/instruction_shapes.h"
#include "vm/operand_counts.h"

namespace velmora {
namespace {

// Positions are kept in 16 bits. The cap leaves at most 32767 words, so even the position just
// past the last one, 65534, still fits.
constexpr uint32_t kMaxProgramBytes = 65535;
constexpr uint16_t kCallStandardFunction = 285;
constexpr uint16_t kCallBlockInstance = 287;
// Offset in words from the opcode to the count word of both call instructions.
constexpr uint32_t kCountWord = 2;

// The parameter words each instance's block reads, by instance index. An
// instance runs the block its class index binds to by name; where malformed
// lists give one index several names, the largest need holds.
std::vector<uint16_t> InstanceOperandCounts(const CodeImage& image) {
  std::vector<uint16_t> counts;
  if (image.data == nullptr) return counts;
  uint32_t class_count = 0;
  const uint8_t* classes = CodeFbClassList(image, &class_count);
  FbInstanceWalker walker(image);
  FbInstanceEntry instance;
  while (walker.Next(&instance)) {
    uint16_t needed = 0;
    for (uint32_t i = 0; i < class_count; ++i) {
      const FbClassEntry entry = FbClassAt(classes, i);
      if (static_cast<uint16_t>(entry.class_code) == instance.class_code)
        needed = std::max(needed, BlockOperandCount(entry.name));
    }
    // Indexes may come in any order and with gaps: if index 5 comes first, the list grows to 6
    // entries and 0 to 4 stay at 0, which asks for no operands.
    if (counts.size() <= instance.index) counts.resize(instance.index + 1u, 0);
    counts[instance.index] = needed;
  }
  return counts;
}

// Opcodes after which execution never falls through to the next instruction.
bool EndsFlow(uint16_t opcode) {
  // An opcode missing here makes the checker demand a valid instruction behind it; one listed
  // wrongly would leave the code behind it unvisited and so unchecked.
  switch (opcode) {
    case 67: case 528: case 68: case 234: case 420:
      return true;
    default:
      return false;
  }
}

// Opcodes program 0 cannot run: they read or write the current program's
// flags word, which it does not have. Resume points, waits, breakpoints,
// dividers, transitions and calls are left to the interpreter, which runs
// them without a program entry (a call is a run-time fault there).
bool NeedsProgramEntry(uint16_t opcode) {
  switch (opcode) {
    case 412: case 413: case 416: case 417: case 419: case 420: case 545: case 546: case 551:
      return true;
    default:
      return false;
  }
}

// Each code word has a state: unseen, queued as a start, checked as a start, or inside an
// instruction. Only unseen words are queued, so a word is queued at most once and loops in the
// code end. The explicit work list keeps long jump chains off the call stack. An object serves for
// one Check.
class CodeChecker {
 public:
  // An odd last byte is dropped: size 7 gives 3 words.
  CodeChecker(const uint8_t* code, uint32_t size, uint16_t program, const ProgramCheckLimits& limits)
      : code_(code), words_((size < kMaxProgramBytes ? size : kMaxProgramBytes) / 2), program_(program),
        limits_(limits), state_(words_, kUnseen), instance_operands_(InstanceOperandCounts(limits.image)) {}

  ProgramCheckResult Check() {
    if (!Target(0)) return result_;
    while (!work_.empty()) {
      const uint32_t at = work_.back();
      work_.pop_back();
      if (!Instruction(at)) return result_;
    }
    return result_;
  }

  // The instruction starts reached, ascending; valid after a passing Check.
  void Starts(std::vector<uint32_t>* starts) const {
    starts->clear();
    for (uint32_t i = 0; i < words_; ++i) {
      // After a passing Check the work list is empty, so no word is left merely queued. Words
      // without a known opcode count as starts too.
      if (state_[i] == kStart) starts->push_back(i);
    }
  }

 private:
  enum : uint8_t { kUnseen = 0, kQueued = 1, kStart = 2, kInside = 3 };

  // Reads without a bounds test; the index must already be known to lie below words_, through
  // Target or LengthOf.
  uint16_t Word(uint32_t i) const { return LoadU16(code_ + 2 * size_t{i}); }

  // Returns false so that a test can record its fault and leave in one statement.
  bool Fail(ProgramCheckFault fault, uint32_t word) {
    result_ = ProgramCheckResult{fault, program_, static_cast<uint16_t>(word * 2)};
    return false;
  }

  // A byte position that must start an instruction.
  bool TargetBytes(int64_t byte_position, uint32_t from) {
    if (byte_position < 0 || byte_position % 2 != 0 || byte_position / 2 >= words_)
      return Fail(ProgramCheckFault::kTargetOutside, from);
    if (!Target(static_cast<uint32_t>(byte_position / 2))) {
      // Target recorded the place jumped to; the report should name the instruction that jumps.
      result_.position = static_cast<uint16_t>(from * 2);
      return false;
    }
    return true;
  }
  bool Target(uint32_t word) {
    if (word >= words_) return Fail(ProgramCheckFault::kRunsPastEnd, word);
    // A word cannot be both an operand and an instruction start, or the same bytes would run in
    // two readings.
    if (state_[word] == kInside) return Fail(ProgramCheckFault::kTargetInsideInstruction, word);
    if (state_[word] == kUnseen) {
      state_[word] = kQueued;
      work_.push_back(word);
    }
    return true;
  }

  // The capacity is a count, so with 100 entries index 99 passes and 100 fails.
  bool Within(uint32_t value, uint32_t capacity, ProgramCheckFault fault, uint32_t at) {
    return value < capacity ? true : Fail(fault, at);
  }

  // Tests one operand by its kind letter. `word` is where the operand stands, `at` the start of
  // its instruction, which a fault reports.
  bool Operand(char kind, uint32_t word, uint32_t at) {
    const uint16_t v = Word(word);
    switch (kind) {
      case 'b': return Within(v, limits_.var8, ProgramCheckFault::kVariableIndex, at);
      case 'w': return Within(v, limits_.var16, ProgramCheckFault::kVariableIndex, at);
      case 'd': return Within(v, limits_.var32, ProgramCheckFault::kVariableIndex, at);
      case 'l': return Within(v, limits_.var64, ProgramCheckFault::kVariableIndex, at);
      case 't': return Within(v, limits_.time, ProgramCheckFault::kVariableIndex, at);
      case 's': return Within(v, limits_.string, ProgramCheckFault::kVariableIndex, at);
      case 'P':
        // Programs are numbered from 1 here: with a limit of 3, 1 to 3 pass, and 0, the system
        // program, is refused.
        return v >= 1 && v <= limits_.programs ? true : Fail(ProgramCheckFault::kProgramIndex, at);
      case 'F': return Within(v, limits_.instances, ProgramCheckFault::kInstanceIndex, at);
      case 'C': return Within(v, limits_.custom_functions, ProgramCheckFault::kCustomFunctionIndex, at);
      case 'S': return Within(v, limits_.steps, ProgramCheckFault::kStepIndex, at);
      case 'R': return Within(v, limits_.transitions, ProgramCheckFault::kTransitionIndex, at);
      // A pointer index beyond the lock-flag table has no lock byte: the
      // interpreter reads it as unlocked and ignores a lock or unlock of it.
      case 'Q':
      case 'q': return Within(v, limits_.pointers, ProgramCheckFault::kPointerIndex, at);
      // A signed byte distance from the word behind the operand: an operand at word 10 holding -4
      // gives 11 * 2 - 4 = 18, which is word 9.
      case 'o': return TargetBytes(int64_t{word + 1} * 2 + static_cast<int16_t>(v), at);
      // An absolute byte position from the start of the program's code.
      case 'p': return TargetBytes(v, at);
      default: return true;  // free words
    }
  }

  bool Instruction(uint32_t at) {
    if (state_[at] == kStart) return true;
    const uint16_t opcode = Word(at);
    const char* ops = InstructionOperands(opcode);
    if (ops == nullptr) {  // executes as a fault: one word, no fall-through
      state_[at] = kStart;
      return true;
    }
    if (program_ == 0 && NeedsProgramEntry(opcode)) return Fail(ProgramCheckFault::kNotInSystemProgram, at);
    const uint32_t length = LengthOf(at);
    if (length == 0) return Fail(ProgramCheckFault::kRunsPastEnd, at);
    const uint16_t needed = OperandsRead(opcode, at);
    // Must follow the length test, which proves that the count word lies inside the code. A
    // function that reads 4 words is refused with a count of 3.
    if (needed != 0 && Word(at + kCountWord) < needed) return Fail(ProgramCheckFault::kOperandCount, at);
    for (uint32_t i = at + 1; i < at + length; ++i) {
      // Of two overlapping instructions, the one that starts later begins inside the other. If it
      // is already known, this test finds its start; if it comes afterwards, Target finds its
      // first word marked as inside. Marking before the operands are tested also catches a jump
      // into the instruction's own operands.
      if (state_[i] == kStart || state_[i] == kQueued) return Fail(ProgramCheckFault::kTargetInsideInstruction, at);
      state_[i] = kInside;
    }
    state_[at] = kStart;
    uint32_t word = at + 1;
    for (const char* c = ops; *c != 0; ++c) {
      // The letter behind 'n' gives the kind of a counted list: "nb" with a count of 3 tests the
      // next three words as 8-bit variable indexes.
      if (*c == 'n') {
        const uint32_t count = Word(word++);
        ++c;
        for (uint32_t i = 0; i < count; ++i) {
          if (!Operand(*c, word++, at)) return false;
        }
      } else {
        if (!Operand(*c, word, at)) return false;
        // 'K' takes two words and 'L' four. Operand lets both pass as free words, so just the step
        // differs.
        word += *c == 'K' ? 2 : *c == 'L' ? 4 : 1;
      }
    }
    // The next instruction must exist and start on a free or known start word. A failure is
    // reported at this instruction, not at the word behind it.
    if (!EndsFlow(opcode) && !Target(at + length)) {
      result_.position = static_cast<uint16_t>(at * 2);
      return false;
    }
    return true;
  }

  // Operand words the function or block called by the instruction at `at`
  // reads; 0 for other instructions. Both calls are at least three words
  // long, their callee second and their count third.
  uint16_t OperandsRead(uint16_t opcode, uint32_t at) const {
    if (opcode == kCallStandardFunction) return StdFunctionOperandCount(Word(at + 1));
    // The instance operand is range-tested later, in Operand, so the index is bounded here first.
    // An instance absent from the image's list asks for no operands.
    if (opcode == kCallBlockInstance && Word(at + 1) < instance_operands_.size())
      return instance_operands_[Word(at + 1)];
    return 0;
  }

  // Instruction length bounded by the words left; 0 when it does not fit.
  uint32_t LengthOf(uint32_t at) const {
    // The cast needs code aligned to 2 bytes, which CheckOne has tested.
    return InstructionWords(reinterpret_cast<const uint16_t*>(code_) + at, words_ - at);
  }

  const uint8_t* code_;
  uint32_t words_;
  uint16_t program_;
  ProgramCheckLimits limits_;
  // Sized from words_ in the constructor, so it must stay declared after words_, as members are
  // initialised in declaration order.
  std::vector<uint8_t> state_;
  std::vector<uint32_t> work_;
  std::vector<uint16_t> instance_operands_;
  ProgramCheckResult result_;
};

}  // namespace

ProgramCheckLimits ProgramCheckLimitsOf(const Vmdb* vmdb) {
  ProgramCheckLimits l;
  if (vmdb == nullptr) return l;
  // The usable entries are the smaller of the capacity and what fits the table's bytes: 16-bit
  // entries with capacity 100 in 150 bytes give 75.
  auto cap = [vmdb](int table, uint32_t element) {
    const uint64_t fit = VmdbTableBytes(vmdb, table) / element;
    const uint32_t capacity = vmdb->tables[table].capacity;
    return capacity < fit ? capacity : static_cast<uint32_t>(fit);
  };
  l.var8 = cap(kTable8Bit, 1);
  l.var16 = cap(kTable16Bit, 2);
  l.var32 = cap(kTable32Bit, 4);
  l.var64 = cap(kTable64Bit, 8);
  l.time = cap(kTableTime, 4);
  l.string = cap(kTableStringPointers, 4);
  l.lock_flags = cap(kTableLockFlags, 1);
  // Programs are limited by the entries in use, not by the capacity, so a call to an unfilled
  // entry is refused.
  l.programs = vmdb->tables[kTablePrograms].used;
  l.instances = cap(kTableBlockInstances, 20);
  l.custom_functions = cap(kTableCustomFunctions, 24);
  l.steps = cap(kTableSfcSteps, 12);
  l.transitions = cap(kTableSfcTransitions, 4);
  l.pointers = cap(kTablePointers, 4);
  l.image = CodeImage{VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  return l;
}

namespace {

ProgramCheckResult CheckOne(const uint8_t* code, uint32_t size, uint16_t program, const ProgramCheckLimits& limits,
                            std::vector<uint32_t>* starts) {
  // At least one whole word must exist, since the check starts by queuing word 0.
  if (code == nullptr || reinterpret_cast<uintptr_t>(code) % 2 != 0 || size < 2)
    return ProgramCheckResult{ProgramCheckFault::kCodeOutside, program, 0};
  CodeChecker checker(code, size, program, limits);
  const ProgramCheckResult result = checker.Check();
  if (result.ok() && starts != nullptr) checker.Starts(starts);
  return result;
}

}  // namespace

ProgramCheckResult CheckProgramCode(const uint8_t* code, uint32_t size, uint16_t program,
                                    const ProgramCheckLimits& limits) {
  return CheckOne(code, size, program, limits, nullptr);
}

ProgramCheckResult CheckAllPrograms(const CodeImage& image, ProgramCheckLimits limits) {
  return CheckAllPrograms(image, limits, nullptr);
}

// Walks the descriptors twice. The first pass finds malformed ones and counts the programs,
// because a program may name one that comes later and the limit must be known before any code is
// checked. The limits come by value, so the caller's copy keeps its own program count and image.
ProgramCheckResult CheckAllPrograms(const CodeImage& image, ProgramCheckLimits limits,
                                    const AcceptedProgram& accepted) {
  ProgramDescriptorWalker walker(image);
  ProgramDescriptor d;
  uint32_t count = 0;
  while (walker.Next(&d)) ++count;
  if (walker.fault() != CodeImageFault::kNone) return ProgramCheckResult{ProgramCheckFault::kBadImage, 0, 0};
  limits.programs = count;
  limits.image = image;
  // Code ends before the CRC trailer.
  const uint32_t end = image.size >= kCodeTrailerSize ? image.size - kCodeTrailerSize : 0;
  std::vector<uint32_t> starts;
  ProgramDescriptorWalker again(image);
  while (again.Next(&d)) {
    const uint16_t index = static_cast<uint16_t>(d.index);
    // Refusing offsets at or past the end also keeps the subtraction in the next call from
    // wrapping.
    if (d.code_offset % 2 != 0 || d.code_offset >= end)
      return ProgramCheckResult{ProgramCheckFault::kCodeOutside, index, 0};
    // The size given runs to the end of all code, not to the next program's start; what lies
    // behind a program matters only if its flow reaches it.
    const ProgramCheckResult r = CheckOne(d.code, end - d.code_offset, index, limits, accepted ? &starts : nullptr);
    if (!r.ok()) return r;
    // Called as soon as a program passes, so a receiver may already hold programs when a later one
    // fails, and must drop them if the result is a fault. The vector is filled anew for the next
    // program.
    if (accepted) accepted(d, starts);
  }
  return {};
}

const char* ProgramCheckFaultText(ProgramCheckFault fault) {
  switch (fault) {
    case ProgramCheckFault::kNone: return "program code accepted";
    case ProgramCheckFault::kCodeOutside: return "program code outside the image or misaligned";
    case ProgramCheckFault::kRunsPastEnd: return "instruction runs past the end of the program code";
    case ProgramCheckFault::kTargetOutside: return "jump target outside the program code";
    case ProgramCheckFault::kTargetInsideInstruction: return "jump target inside an instruction";
    case ProgramCheckFault::kVariableIndex: return "variable index beyond its table";
    case ProgramCheckFault::kProgramIndex: return "program index beyond the program table";
    case ProgramCheckFault::kInstanceIndex: return "block instance index beyond its table";
    case ProgramCheckFault::kCustomFunctionIndex: return "custom function index beyond its table";
    case ProgramCheckFault::kStepIndex: return "SFC step index beyond its table";
    case ProgramCheckFault::kTransitionIndex: return "SFC transition index beyond its table";
    case ProgramCheckFault::kPointerIndex: return "pointer index beyond its table";
    case ProgramCheckFault::kNotInSystemProgram: return "instruction not allowed in the system program";
    case ProgramCheckFault::kBadImage: return "program descriptors malformed";
    case ProgramCheckFault::kOperandCount: return "call with fewer operands than its function or block reads";
  }
  // Reached for a value that is none of the enumerators. With no default label in the switch,
  // compilers can warn when a new fault has no text.
  return "unknown program check fault";
}

}  // namespace velmora
