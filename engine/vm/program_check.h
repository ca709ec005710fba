#pragma once
// The check pass over program code, run when an image is loaded, before an
// online change and before the queued system program runs. Code that passes
// can be executed without bounds checks on its fixed operands: every
// instruction reached lies inside its program, every jump and case target is
// the start of an instruction, and every fixed variable, program, instance,
// custom-function, step, transition and pointer number is inside its table,
// and every standard function and block call carries at least the operand
// words its handler reads.
//
// Only code reachable from the program's start (through fall-through, jumps,
// case tables and SFC offsets) is examined: programs carry no length, and what
// follows their last instruction may be another section.
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/code_image.h"

namespace velmora {

struct Vmdb;

enum class ProgramCheckFault : uint16_t {
  kNone = 0,
  kCodeOutside = 1,          // the program's code offset is odd or outside the image
  kRunsPastEnd = 2,          // an instruction, with its counted operands, runs past the code
  kTargetOutside = 3,        // a jump or case target outside the program's code
  kTargetInsideInstruction = 4,  // a target, or an instruction, that starts inside another one
  kVariableIndex = 5,
  kProgramIndex = 6,
  kInstanceIndex = 7,
  kCustomFunctionIndex = 8,
  kStepIndex = 9,
  kTransitionIndex = 10,
  kPointerIndex = 11,
  kNotInSystemProgram = 12,  // program flags, SFC, calls, waits or breakpoints in program 0
  kBadImage = 13,            // the program descriptors do not walk
  kOperandCount = 14,        // a function or block call with fewer operands than it reads
};

struct ProgramCheckResult {
  ProgramCheckFault fault = ProgramCheckFault::kNone;
  uint16_t program = 0;   // the program that failed
  uint16_t position = 0;  // byte offset of the failing instruction in its code
  bool ok() const { return fault == ProgramCheckFault::kNone; }
};

// Table sizes the code is checked against.
struct ProgramCheckLimits {
  uint32_t var8 = 0, var16 = 0, var32 = 0, var64 = 0, time = 0, string = 0;
  uint32_t lock_flags = 0;
  uint32_t programs = 0;  // highest program index
  uint32_t instances = 0, custom_functions = 0, steps = 0, transitions = 0, pointers = 0;
  // The image whose instance and class lists say which block an instance
  // call runs; without one, block calls are not compared with their blocks.
  CodeImage image{};
};

// The capacities of a VMDB's tables, and its attached code; `programs` is
// its program table's used count.
ProgramCheckLimits ProgramCheckLimitsOf(const Vmdb* vmdb);

// One program's code: `size` bytes available from `code` (at most 65535 are
// looked at). Program 0 is the queued system program.
ProgramCheckResult CheckProgramCode(const uint8_t* code, uint32_t size, uint16_t program,
                                    const ProgramCheckLimits& limits);

// Every program of the image; the program count comes from its descriptors
// and the blocks of instance calls from its lists.
ProgramCheckResult CheckAllPrograms(const CodeImage& image, ProgramCheckLimits limits);
// The same, handing every program that passes to `accepted` together with
// the word position of every instruction the check reached, ascending.
using AcceptedProgram = std::function<void(const ProgramDescriptor& program, const std::vector<uint32_t>& starts)>;
ProgramCheckResult CheckAllPrograms(const CodeImage& image, ProgramCheckLimits limits,
                                    const AcceptedProgram& accepted);

const char* ProgramCheckFaultText(ProgramCheckFault fault);

}  // namespace velmora
