// The assembler's opcode table and the interpreter's shape table are written
// separately; here they must agree, and every opcode must execute.
#include <set>

#include "vm/instruction_shapes.h"
#include "vm_fixture.h"
#include "vmasm/vm_opcode_table.h"

namespace velmora::testing {
namespace {

// The expected answer comes from a third source, kHighestOpcode with VmInvalidOpcodes, and both
// tables are held to it. A number above kHighestOpcode counts as invalid whether or not it is in
// that list.
TEST(OpcodeTables, EveryNumberIsValidInBothTablesOrInvalidInBoth) {
  const std::vector<uint16_t> invalid = tools::VmInvalidOpcodes();
  const std::set<uint16_t> invalid_set(invalid.begin(), invalid.end());
  std::set<uint16_t> assembled;
  for (const auto& info : tools::VmOpcodeTable()) {
    // insert reports false for a number already in the set, so an opcode listed twice fails here;
    // the count below could not tell it from one listed once.
    EXPECT_TRUE(assembled.insert(info.opcode).second) << "twice in the assembler: " << info.opcode;
  }
  for (uint32_t op = 0; op <= 600; ++op) {
    const bool valid = op <= kHighestOpcode && invalid_set.count(static_cast<uint16_t>(op)) == 0;
    EXPECT_EQ(assembled.count(static_cast<uint16_t>(op)) == 1, valid) << op;
    EXPECT_EQ(InstructionOperands(static_cast<uint16_t>(op)) != nullptr, valid) << op;
  }
}

// Operands that fit every layout: index 1 everywhere, empty lists, labels on
// the next instruction.
std::vector<tools::AsmOperand> BenignOperands(std::string_view layout) {
  std::vector<tools::AsmOperand> ops;
  for (char c : layout) {
    switch (c) {
      // A label lets the assembler work out the target, so the jump lands on the start of an
      // instruction and passes the check.
      case 'r': case 'a': ops.emplace_back(Lbl{"next"}); break;
      case 'n': ops.emplace_back(std::vector<int64_t>{}); break;
      case 'N': ops.emplace_back(std::vector<Lbl>{}); break;
      case 'c': ops.emplace_back(std::string("ab")); break;
      // 1 and not 0, because the check pass refuses a reference to program 0.
      default: ops.emplace_back(int64_t{1}); break;
    }
  }
  return ops;
}

TEST(OpcodeTables, LengthsAgree) {
  for (const auto& info : tools::VmOpcodeTable()) {
    VmAssembler a;
    // The label adds no words, so the code is exactly one instruction and its length must equal
    // the whole buffer.
    a.OpCode(info.opcode, BenignOperands(info.layout)).Label("next");
    const std::vector<uint8_t> bytes = a.Bytes();
    ASSERT_FALSE(bytes.empty()) << a.error();
    std::vector<uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    EXPECT_EQ(InstructionWords(words.data(), static_cast<uint32_t>(words.size())), words.size())
        << info.mnemonic;
  }
}

TEST(OpcodeCoverage, EveryValidOpcodePassesTheCheckAndRunsToAnEnd) {
  for (const auto& info : tools::VmOpcodeTable()) {
    VmAssembler a;
    if (info.opcode == 565) a.Op("LOOP");  // without a head the guard runs 2^32 passes
    std::vector<tools::AsmOperand> operands = BenignOperands(info.layout);
    // The benign list is empty, and the check pass refuses a call with fewer operand words than
    // its function reads.
    if (info.opcode == 285) operands[1] = std::vector<int64_t>{1, 1};  // function 1 reads result and x
    a.OpCode(info.opcode, operands).Label("next").Op("END");
    Vm vm(a);
    ASSERT_NE(vm.vmdb, nullptr);
    ASSERT_TRUE(vm.check.ok()) << info.mnemonic << ": " << ProgramCheckFaultText(vm.check.fault);
    vm.Run();  // ends, waits, stops or halts; ASan watches the memory
  }
}

TEST(OpcodeCoverage, EveryInvalidOpcodePostsErrorEightWithItsNumberAndHalts) {
  for (uint16_t op : tools::VmInvalidOpcodes()) {
    // The second probe adds 570, so numbers from 570 up are tried as well.
    for (uint16_t probe : {op, static_cast<uint16_t>(570 + op)}) {
      VmAssembler a;
      // The NOP fills bytes 0 and 1 and the probe bytes 2 and 3, so the reported position is 4,
      // just behind the probe.
      a.Op("NOP").Words({probe});
      Vm vm(a);
      ASSERT_TRUE(vm.check.ok()) << probe;
      EXPECT_EQ(vm.Run(), 0) << probe;
      EXPECT_TRUE(vm.Halted()) << probe;
      const auto errors = vm.Errors();
      ASSERT_EQ(errors.size(), 1u) << probe;
      EXPECT_EQ(errors[0][0], kVmErrorUnsupportedInstruction);
      EXPECT_EQ(errors[0][1], probe);
      EXPECT_EQ(errors[0][2], MakeErrorPosition(1, 4));  // operand of the word at byte 2
    }
  }
}

TEST(OpcodeCoverage, InvalidOpcodeInTheSystemProgramPostsWithoutHalting) {
  Vm vm(VmAssembler().Op("END"));
  const uint16_t code[] = {600};
  // The code is copied straight into the table, past the assembler and the check made at load.
  std::memcpy(VmdbTableData(vm.vmdb, kTableSystemProgram), code, sizeof code);
  // RunQueuedProgram takes up the code because of this flag and clears it even when the run fails.
  vm.status->system_program_queued = 1;
  EXPECT_EQ(RunQueuedProgram(vm.vmdb), 0);
  EXPECT_FALSE(vm.Halted());
  EXPECT_EQ(vm.Errors().size(), 1u);
  EXPECT_EQ(vm.status->system_program_queued, 0);
}

}  // namespace
}  // namespace velmora::testing
