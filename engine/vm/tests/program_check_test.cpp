// Hostile code: refused by the check pass before it can run.
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// One instruction sequence as raw words, with the single fault the check must report for it.
struct Hostile {
  const char* what;
  std::vector<uint16_t> words;
  ProgramCheckFault fault;
};

TEST(ProgramCheck, RefusesHostileCode) {
  // A relative jump counts signed bytes from the instruction after it. In {67, 0xFFFE, 68} that is
  // 4 - 2 = 2, the jump's own operand; in the next case 6 + 2 = 8, the first operand of 271. The
  // entry 6 in the case list is counted from the start of the code and falls on the word that
  // holds it.
  const Hostile cases[] = {
      {"falls off the end", {526}, ProgramCheckFault::kRunsPastEnd},
      {"count runs past the end", {285, 1, 500, 68}, ProgramCheckFault::kRunsPastEnd},
      {"operand cut off", {271, 1, 0}, ProgramCheckFault::kRunsPastEnd},
      {"jump into an operand", {67, 0xFFFE, 68}, ProgramCheckFault::kTargetInsideInstruction},
      {"jump into a later operand", {65, 1, 2, 271, 1, 2, 3, 68}, ProgramCheckFault::kTargetInsideInstruction},
      {"odd jump", {67, 1, 68}, ProgramCheckFault::kTargetOutside},
      {"jump before the start", {67, 0xFF00, 68}, ProgramCheckFault::kTargetOutside},
      {"absolute past the end", {528, 400, 68}, ProgramCheckFault::kTargetOutside},
      {"case entry inside", {543, 1, 1, 6, 68}, ProgramCheckFault::kTargetInsideInstruction},
      {"variable past its table", {45, 1, 4000, 68}, ProgramCheckFault::kVariableIndex},
      {"string past its table", {48, 1, 9, 68}, ProgramCheckFault::kVariableIndex},
      {"program 0", {423, 0, 68}, ProgramCheckFault::kProgramIndex},
      {"program past the table", {187, 9, 68}, ProgramCheckFault::kProgramIndex},
      {"instance past the table", {287, 9, 0, 68}, ProgramCheckFault::kInstanceIndex},
      {"custom function past the table", {536, 9, 68}, ProgramCheckFault::kCustomFunctionIndex},
      {"step past the table", {547, 200, 1, 68}, ProgramCheckFault::kStepIndex},
      {"transition past the table", {549, 200, 68}, ProgramCheckFault::kTransitionIndex},
      {"pointer past the table", {426, 50, 1, 68}, ProgramCheckFault::kPointerIndex},
  };
  Vm vm(VmAssembler().Op("END"));
  // The index limits come from the fixture's image, so the out-of-range numbers above must stay
  // beyond its tables if that image grows.
  const ProgramCheckLimits limits = ProgramCheckLimitsOf(vm.vmdb);
  for (const Hostile& c : cases) {
    const ProgramCheckResult r =
        CheckProgramCode(reinterpret_cast<const uint8_t*>(c.words.data()),
                         static_cast<uint32_t>(c.words.size() * 2), 1, limits);
    EXPECT_EQ(r.fault, c.fault) << c.what << ": " << ProgramCheckFaultText(r.fault);
  }
}

TEST(ProgramCheck, AnImageWithOneBadProgramIsRefusedNamingIt) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("END").Bytes());
  // The NOP moves the bad instruction to byte 2. The position reported is the start of that
  // instruction, not the operand that is out of range.
  b.AddProgram(VmAssembler().Op("NOP").Op("MOV.DINT", {1, 4000}).Op("END").Bytes());
  Vm vm(b);
  EXPECT_EQ(vm.check.fault, ProgramCheckFault::kVariableIndex);
  EXPECT_EQ(vm.check.program, 2);
  EXPECT_EQ(vm.check.position, 2);
}

TEST(ProgramCheck, AcceptsUnreachableJunkAndInvalidOpcodes) {
  // Past an END nothing is read; an invalid opcode is a run-time fault.
  Vm vm(VmAssembler().Words({65, 1, 2, 700, 68, 271, 1}));
  // The jump at the start leads over 700 to the 68 at byte 8. The 271 behind it has one of its
  // three operand words, which would be a fault if it were read.
  EXPECT_TRUE(vm.check.ok()) << ProgramCheckFaultText(vm.check.fault);
}

TEST(ProgramCheck, PointerIndexesBeyondTheLockFlagsAreValid) {
  // One lock flag and four pointers keep the two limits apart: pointer 3 is valid though it
  // exceeds the lock flags, and 4 is the first one refused.
  ProgramCheckLimits limits{};
  limits.var8 = limits.lock_flags = 1;
  limits.pointers = 4;
  struct Case {
    std::vector<uint16_t> words;
    ProgramCheckFault fault;
  };
  const Case cases[] = {
      {{454, 3, 455, 3, 68}, ProgramCheckFault::kNone},  // lock and unlock through pointer 3
      {{448, 3, 0, 68}, ProgramCheckFault::kNone},       // checked write through pointer 3
      {{454, 4, 68}, ProgramCheckFault::kPointerIndex},
      {{448, 4, 0, 68}, ProgramCheckFault::kPointerIndex},
  };
  for (const Case& c : cases) {
    VmAssembler a;
    a.Words(c.words);
    const std::vector<uint8_t> code = a.Bytes();
    EXPECT_EQ(CheckProgramCode(code.data(), static_cast<uint32_t>(code.size()), 1, limits).fault, c.fault)
        << c.words[0] << " " << c.words[1];
  }
}

TEST(ProgramCheck, SystemProgramMayNotUseTheProgramFlags) {
  // The sequences are checked as program 0, which stands for the system program.
  ProgramCheckLimits limits{};
  limits.var8 = limits.programs = 1;
  struct Case {
    std::vector<uint16_t> words;
    bool refused;
  };
  const Case cases[] = {
      {{546, 1, 68}, true},    // sets the current program's flags
      {{412, 0, 0, 0, 68}, true},
      {{506, 68}, false},      // a resume point, a wait and a breakpoint need no flags word
      {{507, 0, 68}, false},
      {{508, 7, 68}, false},
      {{421, 2, 0, 68}, false},
      {{423, 1, 68}, false},   // a call: refused when it runs
  };
  for (const Case& c : cases) {
    VmAssembler a;
    a.Words(c.words);
    const std::vector<uint8_t> code = a.Bytes();
    // Only this one fault is compared, so a row marked false may still be refused for another
    // reason.
    EXPECT_EQ(CheckProgramCode(code.data(), static_cast<uint32_t>(code.size()), 0, limits).fault ==
                  ProgramCheckFault::kNotInSystemProgram,
              c.refused)
        << c.words[0];
  }
}

TEST(ProgramCheck, QueuedSystemProgramIsCheckedBeforeItRuns) {
  Vm vm(VmAssembler().Op("END"));
  const uint16_t code[] = {271, 1, 0x1234, 0x5678, 526};  // falls off the 1024 bytes? no: into zeros
  std::memcpy(VmdbTableData(vm.vmdb, kTableSystemProgram), code, sizeof code);
  vm.status->system_program_queued = 1;
  RunQueuedProgram(vm.vmdb);  // opcode 0 follows: a fault at run time, not a refusal
  // The two operand words are stored high word first: 0x1234 and 0x5678 give 0x12345678.
  EXPECT_EQ(vm.Get<uint32_t>(kTable32Bit, 1), 0x12345678u);

  const uint16_t hostile[] = {45, 1, 30000, 68};
  std::memcpy(VmdbTableData(vm.vmdb, kTableSystemProgram), hostile, sizeof hostile);
  vm.status->system_program_queued = 1;
  // Reading the errors also removes them. Without this call the fault of the previous run would be
  // counted below.
  vm.Errors();
  RunQueuedProgram(vm.vmdb);
  EXPECT_EQ(vm.Errors().size(), 1u);
  // A refused program leaves the queue too, so it is not tried again on the next call.
  EXPECT_EQ(vm.status->system_program_queued, 0);

  // A resume point, a breakpoint and a divider run in it without a program entry.
  const uint16_t entryless[] = {506, 508, 7, 421, 2, 0, 271, 1, 0x0BAD, 0xF00D, 68};
  std::memcpy(VmdbTableData(vm.vmdb, kTableSystemProgram), entryless, sizeof entryless);
  vm.status->system_program_queued = 1;
  RunQueuedProgram(vm.vmdb);
  // The variable held 0x12345678 before, so the new value proves that the run got past the three
  // instructions in front of the move.
  EXPECT_EQ(vm.Get<uint32_t>(kTable32Bit, 1), 0x0BADF00Du);
}

}  // namespace
}  // namespace velmora::testing
