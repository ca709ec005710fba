/*
 * Assembles small bytecode programs, runs them on a test VM and compares the variables, status
 * flags and queued errors they leave with fixed expectations. Arithmetic, comparison and lock
 * cases are tables of raw bit patterns, which Store and Load move in and out at the width of the
 * table under test. Operand index n in one value table is a different variable from index n in
 * another, so a comparison can read DINT 1 and write BOOL 3. Run gives 1 when a program ends or
 * waits, and 0 when it halts on a fault or stops at a breakpoint. Tests that need several passes
 * keep one Vm, because resume points, edge memory and step states live in it.
 */
#include <cmath>

#include "foundation/block_handler.h"
#include "foundation/function_table.h"
#include "foundation/type_code.h"
#include "vm/running_timers.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

constexpr int k8 = kTable8Bit, k16 = kTable16Bit, k32 = kTable32Bit, k64 = kTable64Bit, kT = kTableTime;

// One division. `expected` is checked even when an error is due, because the destination is
// written in that case too: DINT 5/0 must leave 0x7FFFFFFF and also queue error 12.
struct DivCase {
  const char* op;
  int table;
  uint64_t a, b, expected;
  uint16_t error;  // 0: none
};

// Operands as raw bits of the table's width.
void Store(Vm& vm, int table, uint32_t i, uint64_t bits) {
  // The default branch serves both k32 and kT, since TIME cases are stored as 32-bit values.
  // Narrow tables keep only the low bits of the pattern.
  switch (table) {
    case k8: vm.Set<uint8_t>(table, i, static_cast<uint8_t>(bits)); break;
    case k16: vm.Set<uint16_t>(table, i, static_cast<uint16_t>(bits)); break;
    case k64: vm.Set<uint64_t>(table, i, bits); break;
    default: vm.Set<uint32_t>(table, i, static_cast<uint32_t>(bits)); break;
  }
}
// Widens without sign extension, so expectations for signed results must be written as unsigned
// patterns of the table's width: SINT -3 comes back as 0xFD, not as 64 bits of -3.
uint64_t Load(Vm& vm, int table, uint32_t i) {
  switch (table) {
    case k8: return vm.Get<uint8_t>(table, i);
    case k16: return vm.Get<uint16_t>(table, i);
    case k64: return vm.Get<uint64_t>(table, i);
    default: return vm.Get<uint32_t>(table, i);
  }
}

// Signed quotients truncate toward zero: 7 / -2 gives -3 and -7 / 2 gives -3. The smallest value
// divided by -1 wraps to itself. A zero divisor, -0.0 included, stores a substitute that depends
// on the type. UDINT, UINT and USINT get the signed maximum of their width, while ULINT gets all
// ones; the error code also varies by type.
TEST(Interpreter, DivisionTable) {
  const DivCase cases[] = {
      {"DIV.DINT", k32, 7, uint32_t(-2), uint32_t(-3), 0},
      {"DIV.DINT", k32, 5, 0, 0x7FFFFFFF, 12},
      {"DIV.DINT", k32, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},  // wraps, no trap
      {"DIV.UDINT", k32, 0xFFFFFFFEu, 2, 0x7FFFFFFF, 0},
      {"DIV.UDINT", k32, 5, 0, 0x7FFFFFFF, 12},
      {"DIV.REAL", k32, 0x40A00000u /*5.0*/, 0, 0x7CF0BDC2, 12},
      {"DIV.REAL", k32, 0x40A00000u, 0x80000000u /*-0.0*/, 0x7CF0BDC2, 12},
      {"DIV.LINT", k64, 0x8000000000000000ull, ~0ull, 0x8000000000000000ull, 0},
      {"DIV.LINT", k64, 1, 0, 0x7FFFFFFFFFFFFFFFull, 18},
      {"DIV.ULINT", k64, 1, 0, ~0ull, 12},
      {"DIV.LREAL", k64, 0x4014000000000000ull, 0, 0x7FAC7B1F3CAC7433ull, 18},
      {"DIV.INT", k16, 0x8000, 0xFFFF, 0x8000, 0},
      {"DIV.INT", k16, 1, 0, 32767, 22},
      {"DIV.UINT", k16, 1, 0, 32767, 22},
      {"DIV.SINT", k8, 0x80, 0xFF, 0x80, 0},
      {"DIV.SINT", k8, 0xF9 /*-7*/, 2, 0xFD /*-3*/, 0},
      {"DIV.SINT", k8, 1, 0, 127, 21},
      {"DIV.USINT", k8, 200, 0, 127, 21},
  };
  for (const DivCase& c : cases) {
    // Operands are destination first, then dividend and divisor. A new Vm per case keeps queued
    // errors and values of one case out of the next.
    Vm vm(VmAssembler().Op(c.op, {3, 1, 2}).Op("END"));
    Store(vm, c.table, 1, c.a);
    Store(vm, c.table, 2, c.b);
    // Division by zero is reported but does not halt: the program still reaches END and Run gives
    // 1.
    EXPECT_EQ(vm.Run(), 1) << c.op;
    EXPECT_EQ(Load(vm, c.table, 3), c.expected) << c.op << " " << c.a << "/" << c.b;
    const auto errors = vm.Errors();
    if (c.error == 0) {
      EXPECT_TRUE(errors.empty()) << c.op;
    } else {
      // Must be an ASSERT, as the lines below index errors[0]. An entry holds the code, an
      // argument and the packed program and position.
      ASSERT_EQ(errors.size(), 1u) << c.op;
      EXPECT_EQ(errors[0][0], c.error) << c.op;
      EXPECT_EQ(errors[0][1], 2u) << c.op;  // the divisor's index
      EXPECT_EQ(errors[0][2], MakeErrorPosition(1, 2)) << c.op;
    }
  }
}

// One binary operation. Comparisons and the TEST forms read A and B from `table` but put their 0
// or 1 in the 8-bit table, hence the separate `dest`.
struct BinCase {
  const char* op;
  int table;  // of A and B; D is in `dest` table
  int dest;
  uint64_t a, b, expected;
};

// Integer results keep the low bits of the width: UINT 0xFFFF * 0xFFFF is 0xFFFE0001 and stores 1,
// USINT 16 * 17 is 272 and stores 16. TIME is lopsided: an addition wraps, yet 5 - 9 stops at 0.
// TEST.WORD on 0x0100 must store 1, which a plain AND cut to a byte would lose. EQ.REAL compares
// numbers, not bits, so -0.0 equals 0.
TEST(Interpreter, ArithmeticLogicAndComparisonTable) {
  const BinCase cases[] = {
      {"ADD.DINT", k32, k32, 0x7FFFFFFF, 1, 0x80000000u},
      {"SUB.DINT", k32, k32, 0x80000000u, 1, 0x7FFFFFFF},
      {"MUL.DINT", k32, k32, 0x10000, 0x10000, 0},
      {"MUL.UINT", k16, k16, 0xFFFF, 0xFFFF, 1},
      {"MUL.USINT", k8, k8, 16, 17, 16},
      {"ADD.SINT", k8, k8, 127, 1, 0x80},
      {"SUB.INT", k16, k16, 0, 1, 0xFFFF},
      {"MUL.LINT", k64, k64, 0x100000000ull, 0x100000000ull, 0},
      {"ADD.REAL", k32, k32, 0x3FC00000 /*1.5*/, 0x3FC00000, 0x40400000 /*3.0*/},
      {"ADD.TIME", kT, kT, 0xFFFFFFFF, 2, 1},
      {"SUB.TIME", kT, kT, 5, 9, 0},
      {"SUB.TIME", kT, kT, 9, 5, 4},
      {"OR", k8, k8, 0x0C, 0x03, 0x0F},
      {"AND", k8, k8, 0x0C, 0x06, 0x04},
      {"XOR", k8, k8, 0x0C, 0x06, 0x0A},
      {"TEST.WORD", k16, k8, 0x0100, 0x0100, 1},
      {"TEST.DWORD", k32, k8, 0x0100, 0x0200, 0},
      {"GT.DINT", k32, k8, uint32_t(-1), 0, 0},
      {"GT.UDINT", k32, k8, uint32_t(-1), 0, 1},
      {"GE.SINT", k8, k8, 0x80, 0x7F, 0},
      {"GE.USINT", k8, k8, 0x80, 0x7F, 1},
      {"GT.TIME", kT, k8, 0x80000000u, 1, 1},
      {"EQ.REAL", k32, k8, 0x80000000u /*-0.0*/, 0, 1},
      {"NE.LINT", k64, k8, 1, 2, 1},
      {"GT.ULINT", k64, k8, ~0ull, 1, 1},
      {"GT.LREAL", k64, k8, 0xBFF0000000000000ull /*-1*/, 0, 0},
      {"EQ.BOOL", k8, k8, 1, 1, 1},
  };
  for (const BinCase& c : cases) {
    Vm vm(VmAssembler().Op(c.op, {3, 1, 2}).Op("END"));
    Store(vm, c.table, 1, c.a);
    Store(vm, c.table, 2, c.b);
    EXPECT_EQ(vm.Run(), 1) << c.op;
    EXPECT_EQ(Load(vm, c.dest, 3), c.expected) << c.op;
  }
}

// Covers instructions that fit neither table above. The two LDI constants have distinct bytes, so
// a swapped word or byte order in the encoded immediate shows up in the result.
TEST(Interpreter, NegateNotSetBitsAndMoves) {
  Vm vm(VmAssembler()
            .Op("NEG.DINT", {3, 1})
            .Op("NOT", {4, 5})
            .Op("SETBITS.WORD", {6, 7, 8})
            .Op("MOV.LREAL", {9, 10})
            .Op("LDI.LWORD", {11, int64_t{0x0102030405060708}})
            .Op("LDI.DWORD", {12, int64_t{0x11223344}})
            .Op("END"));
  // INT32_MIN has no positive counterpart in 32 bits, so NEG must hand it back unchanged.
  vm.Set<int32_t>(k32, 1, INT32_MIN);
  vm.Set<uint16_t>(k16, 6, 0x00F0);
  vm.Set<uint16_t>(k16, 7, 0x0003);
  vm.Set<uint8_t>(k8, 8, 1);
  vm.Set<double>(k64, 10, 2.5);
  vm.Run();
  EXPECT_EQ(vm.Get<int32_t>(k32, 3), INT32_MIN);
  // BOOL 5 was not set and reads 0, so a logical NOT gives exactly 1; a bitwise complement would
  // give 0xFF.
  EXPECT_EQ(vm.Get<uint8_t>(k8, 4), 1);
  // SETBITS ORs word 7 into word 6 because BOOL 8 is 1: 0x00F0 | 0x0003 = 0x00F3.
  EXPECT_EQ(vm.Get<uint16_t>(k16, 6), 0x00F3);
  EXPECT_EQ(vm.Get<double>(k64, 9), 2.5);
  EXPECT_EQ(vm.Get<uint64_t>(k64, 11), 0x0102030405060708ull);
  EXPECT_EQ(vm.Get<uint32_t>(k32, 12), 0x11223344u);
}

// The lock byte at an index has one bit per value group, and a .C form looks only at the bit of
// the group it writes. GT.INT.C reads INTs but writes a BOOL, so bit 0x01 stops it and bit 0x02
// does not.
TEST(Interpreter, CheckedFormsSkipOnTheirOwnGroupBitOnly) {
  struct Case {
    const char* op;
    std::vector<tools::AsmOperand> operands;
    uint8_t lock_bit;  // set at index 3
    int table;
    bool skipped;
  };
  const Case cases[] = {
      {"GT.INT.C", {3, 1, 2}, 0x02, k8, false},  // an INT locked at the same index does not matter
      {"GT.INT.C", {3, 1, 2}, 0x01, k8, true},
      {"ADD.TIME.C", {3, 1, 2}, 0x10, kT, true},
      {"ADD.TIME.C", {3, 1, 2}, 0x04, kT, false},
      {"LDI.WORD.C", {3, 7}, 0x02, k16, true},
      {"LDI.TIME.C", {3, 7}, 0x10, kT, true},
      {"ADD.DINT", {3, 1, 2}, 0x04, k32, false},  // the plain form writes anyway
  };
  for (const Case& c : cases) {
    Vm vm(VmAssembler().Op(c.op, c.operands).Op("END"));
    Store(vm, c.table, 1, 5);
    Store(vm, c.table, 2, 2);
    // 99 marks an untouched destination. No operation here can produce it: the sums are 7, the
    // immediates are 7 and a comparison yields 0 or 1.
    Store(vm, c.table, 3, 99);
    vm.Lock(3) = c.lock_bit;
    EXPECT_EQ(vm.Run(), 1);
    EXPECT_EQ(Load(vm, c.table, 3) == 99, c.skipped) << c.op << " bit " << int(c.lock_bit);
    // Skipping a locked variable is normal operation, so it must not queue an error.
    EXPECT_TRUE(vm.Errors().empty());
  }
}

// AWR takes base, index variable and source. The lock must be looked up at base plus index, here
// 10 + 2 = 12, not at the base element 10.
TEST(Interpreter, CheckedArrayStoreTestsTheElementWrittenAndIndexesAreChecked) {
  Vm vm(VmAssembler().Op("AWR.DINT.C", {10, 1, 2}).Op("AWR.DINT.C", {10, 3, 2}).Op("END"));
  vm.Set<int32_t>(k32, 1, 2);  // element 12 (locked)
  vm.Set<int32_t>(k32, 3, 4);  // element 14
  vm.Set<int32_t>(k32, 2, 77);
  vm.Lock(12) = kLock32Bit;
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 12), 0);
  EXPECT_EQ(vm.Get<int32_t>(k32, 14), 77);

  // The two extreme values catch an index sum done in 32 bits: 10 + INT32_MAX would overflow
  // there. All four must halt before an element is read.
  for (int32_t index : {-11, 40, INT32_MAX, INT32_MIN}) {  // 10 + index outside 0..31
    Vm bad(VmAssembler().Op("NOP").Op("ARD.LINT", {1, 10, 5}).Op("END"));
    bad.Set<int32_t>(k32, 5, index);
    EXPECT_EQ(bad.Run(), 0);
    EXPECT_TRUE(bad.Halted());
    const auto errors = bad.Errors();
    ASSERT_EQ(errors.size(), 1u);
    // The error argument is 5, the variable that holds the index, not the index value. The
    // position grows from 2, for a failing instruction that opens the program, to 4 because of the
    // NOP in front.
    EXPECT_EQ(errors[0], (std::array<uint32_t, 3>{32, 5, MakeErrorPosition(1, 4)}));
  }
}

// A selector picks a label by its zero-based place in the list. Selectors outside the list,
// negative ones included, fall through to the instruction after CASE, which stores 100.
TEST(Interpreter, BoundsCheckAndCaseTable) {
  VmAssembler a;
  a.Op("CASE", {1, std::vector<Lbl>{{"zero"}, {"one"}}})
      .Op("LDI.DWORD", {2, 100}).Op("END")
      .Label("zero").Op("LDI.DWORD", {2, 10}).Op("END")
      .Label("one").Op("BOUNDS", {1, 0, 0}).Op("END");
  // Selector 1 leads to BOUNDS with 0 and 0 as limits; the value 1 breaks them and the VM halts
  // before variable 2 is written, so it stays 0.
  for (auto [selector, expected, halted] : {std::tuple{0, 10, false}, {-1, 100, false}, {2, 100, false},
                                            {1, 0, true}}) {
    Vm vm(a);
    vm.Set<int32_t>(k32, 1, selector);
    vm.Run();
    EXPECT_EQ(vm.Get<int32_t>(k32, 2), expected) << selector;
    EXPECT_EQ(vm.Halted(), halted) << selector;
  }
}

// Variable 1 goes up by 1 until GE.DINT sets BOOL 4, so JF jumps back while the count is below
// variable 2 and the loop leaves at 50.
TEST(Interpreter, JumpsLoopAndLoopGuard) {
  VmAssembler a;
  a.Op("LDI.DWORD", {3, 1})
      .Label("top").Op("ADD.DINT", {1, 1, 3}).Op("GE.DINT", {4, 1, 2}).Op("JF", {4, Lbl{"top"}})
      .Op("LOOP").Op("ENDLOOP", {5}).Op("END");
  Vm vm(a);
  vm.Set<int32_t>(k32, 2, 50);
  vm.Set<int32_t>(k32, 5, 123);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 1), 50);
  EXPECT_EQ(vm.Get<int32_t>(k32, 5), 0);  // 1000000 passes, then cleared
}

// RAWDEST redirects just the next store to a byte offset in the raw area. The second LDI.WORD must
// therefore leave that area alone: offset 8 keeps 0xBEEF and offset 10 stays 0.
TEST(Interpreter, RawDestinationIsConsumedByOneStore) {
  Vm vm(VmAssembler()
            .Op("RAWDEST", {8}).Op("LDI.WORD", {0, 0xBEEF}).Op("LDI.WORD", {0, 0x1111})
            .Op("RAWDEST", {20}).Op("LDI.STRING", {0, std::string("hi")})
            .Op("RAWDEST", {70}).Op("LDI.BYTE", {0, 1})  // outside the 64-byte area
            .Op("END"));
  // A raw STRING starts with its maximum length, then its current length, then the characters. The
  // maximum has to be in place before the store, which fills in 2 at offset 21 and "hi" from
  // offset 22.
  vm.Raw()[20] = 10;  // a STRING[10] laid out at offset 20
  EXPECT_EQ(vm.Run(), 0);
  EXPECT_EQ(vm.Raw()[8] | vm.Raw()[9] << 8, 0xBEEF);
  EXPECT_EQ(vm.Raw()[10], 0);
  EXPECT_EQ(vm.Raw()[21], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vm.Raw() + 22), 2), "hi");
  EXPECT_EQ(vm.Errors().at(0)[0], 32u);
}

// Locking index 0 sets no bit. UNLOCK.DWORD clears only the 32-bit group at index 3, so the TIME
// lock at the same index survives.
TEST(Interpreter, LockUnlockCountsAndFlags) {
  Vm vm(VmAssembler()
            .Op("LOCK.DWORD", {3}).Op("LOCK.DWORD", {3}).Op("LOCK.TIME", {3}).Op("LOCK.DWORD", {0})
            .Op("UNLOCK.DWORD", {3}).Op("END"));
  vm.Run();
  EXPECT_EQ(vm.Lock(3), kLockTime);
  EXPECT_EQ(vm.Lock(0), 0);
  // Not the number of lock bits still set: one bit remains at index 3, while the count after these
  // five instructions is 2.
  EXPECT_EQ(vm.status->locked_count, 2u);
  EXPECT_NE(vm.status->flags & kStatusForced, 0);
  UnlockAllVariables(vm.vmdb);
  EXPECT_EQ(vm.Lock(3), 0);
  EXPECT_EQ(vm.status->flags & kStatusForced, 0);
}

// Pointer 1 leads to DWORD 20 and pointer 2 to BOOL 20. PIRD takes the base pointer, the
// destination and the index variable in that order, so the 9 from BOOL 20 lands in BOOL 2.
TEST(Interpreter, ZeroPointerEntryFaultsInsteadOfWritingTheDirectory) {
  Vm vm(VmAssembler().Op("PWR.DWORD", {1, 5}).Op("PIRD.BYTE", {1, 2, 6}).Op("PLDI.DWORD", {3, 7}).Op("END"));
  vm.Set<uint32_t>(k32, 5, 0xABCD);
  vm.Set<int32_t>(k32, 6, 1);  // 1 + 1 = pointer 2 (BOOL 20)
  vm.Set<uint8_t>(k8, 20, 9);
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(vm.Get<uint32_t>(k32, 20), 0xABCDu);
  EXPECT_EQ(vm.Get<uint8_t>(k8, 2), 9);
  // Entry 3 names a STRING: PLDI.DWORD reaches it, so zero it to see the fault.
  Vm zero(VmAssembler().Op("PLDI.DWORD", {3, 7}).Op("END"));
  // Cleared after the VM is built, so the zero entry is met at run time and has to halt the
  // program there.
  VmdbTableAs<EngineAddr>(zero.vmdb, kTablePointers)[3] = 0;
  EXPECT_EQ(zero.Run(), 0);
  EXPECT_TRUE(zero.Halted());
  EXPECT_EQ(zero.Errors().at(0), (std::array<uint32_t, 3>{8, 438, MakeErrorPosition(1, 2)}));
}

// Program 1 must carry on behind CALLP once program 2 returns, which the 7 in variable 1 proves.
// Program 3 passes the load check although it calls itself; only the depth limit at run time stops
// it.
TEST(Interpreter, CallsReturnsAndTheDepthLimit) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("CALLP", {2}).Op("LDI.DWORD", {1, 7}).Op("END").Bytes());
  b.AddProgram(VmAssembler().Op("LDI.DWORD", {2, 8}).Op("RET").Bytes());
  b.AddProgram(VmAssembler().Op("CALLP", {3}).Op("END").Bytes());  // calls itself
  Vm vm(b);
  ASSERT_TRUE(vm.check.ok());
  EXPECT_EQ(vm.Run(1), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 1), 7);
  EXPECT_EQ(vm.Get<int32_t>(k32, 2), 8);
  // Calls and returns must balance, or the stack would fill up over repeated cycles.
  EXPECT_EQ(vm.vmdb->tables[kTableCallStack].used, 0);
  EXPECT_EQ(vm.Run(3), 0);
  EXPECT_TRUE(vm.Halted());
  // Argument 3 is the program being called, and the position lies in program 3, the caller at the
  // limit.
  EXPECT_EQ(vm.Errors().at(0), (std::array<uint32_t, 3>{38, 3, MakeErrorPosition(3, 2)}));
}

// A WAIT inside a called program ends the pass for the whole chain. The call stack is saved with
// program 1, so the next Run(1) goes straight back into program 2 and returns from there to the
// instruction after CALLP.
TEST(Interpreter, WaitInsideACallResumesThereWithTheStackRestored) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("CALLP", {2}).Op("ADD.DINT", {1, 1, 3}).Op("END").Bytes());
  b.AddProgram(VmAssembler().Op("RESUMEPT").Op("WAIT", {1}).Op("ADD.DINT", {2, 2, 3}).Op("RET").Bytes());
  Vm vm(b);
  vm.Set<int32_t>(k32, 3, 1);
  EXPECT_EQ(vm.Run(1), 1);  // waits
  EXPECT_NE(vm.Program(1).saved_depth, 0);
  EXPECT_EQ(vm.Get<int32_t>(k32, 1), 0);
  // The saved copy alone must be enough to rebuild the stack; leftovers in the live table would
  // hide a missing restore.
  vm.vmdb->tables[kTableCallStack].used = 0;  // as the scheduler leaves it
  vm.Set<uint8_t>(k8, 1, 1);
  EXPECT_EQ(vm.Run(1), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 2), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 1), 1);
  // A resume point left behind would make the next call of program 2 start in the middle.
  EXPECT_EQ(vm.Program(2).resume, 0);
}

TEST(Interpreter, BreakpointStopRecordsProgramAndPosition) {
  Vm vm(VmAssembler().Op("NOP").Op("BREAK", {5}).Op("LDI.DWORD", {1, 1}).Op("END"));
  vm.status->flags |= kStatusHeld;  // step mode stops at the next breakpoint instruction
  EXPECT_EQ(vm.Run(), 0);
  EXPECT_EQ(vm.status->held_program, 1);
  EXPECT_EQ(vm.status->held_position, 2);
  EXPECT_EQ(vm.Program(1).resume, 3);  // word position after the BREAK
  EXPECT_EQ(vm.status->flags & (kStatusRunning | kStatusOnePass), kStatusOnePass);
  // Clearing the held flag lets the program go on. It resumes behind the BREAK, so the same
  // breakpoint does not stop it twice.
  vm.status->flags = kStatusRunning;
  EXPECT_EQ(vm.Run(), 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 1), 1);
}

// REDGE takes output, input and edge memory. With option bit 0x10 set the output stays 0, but the
// memory still takes the input, so a signal already high at start does not count as an edge one
// cycle later.
TEST(Interpreter, EdgesReportNothingInTheFirstCycle) {
  Vm vm(VmAssembler().Op("REDGE", {1, 2, 3}).Op("END"));
  vm.Set<uint8_t>(k8, 2, 1);
  vm.status->options |= 0x10;
  vm.Run();
  EXPECT_EQ(vm.Get<uint8_t>(k8, 1), 0);
  EXPECT_EQ(vm.Get<uint8_t>(k8, 3), 1);
  vm.status->options = 0;
  // Memory 0 with input 1 is the picture of a fresh rise, which must be reported now that the
  // option bit is gone.
  vm.Set<uint8_t>(k8, 3, 0);
  vm.Run();
  EXPECT_EQ(vm.Get<uint8_t>(k8, 1), 1);
}

// Handlers are registered as plain function pointers and can carry no test state, so results go
// through globals. The test resets the call counter before it runs.
int g_block_calls = 0;
uint16_t g_block_count = 0;
int FakeBlock(uint16_t command, Vmdb*, void*, void*, const uint16_t* params) {
  if (command == kBlockExecute) {
    ++g_block_calls;
    // The word just before the parameters holds their number; CALLFB with 4, 5 and 6 must give 3.
    g_block_count = params[-1];
  }
  // Executing succeeds, but the supported query is answered with 0, which is what makes CHKFB
  // refuse the block further down.
  return command == kBlockSupported ? 0 : 1;
}
uint8_t FakeDispatcher(Vmdb*, const uint16_t* number) { return number[0] == 1 ? 1 : 0; }

TEST(Interpreter, BlockCallsDynamicIndexAndStandardFunctions) {
  Vm vm(VmAssembler().Op("CALLFB", {1, std::vector<int64_t>{4, 5, 6}}).Op("CALLSTD", {1, std::vector<int64_t>{}})
            .Op("CALLFBDYN", {7, std::vector<int64_t>{}}).Op("END"));
  auto* instances = reinterpret_cast<uint8_t*>(VmdbTableData(vm.vmdb, kTableBlockInstances));
  const FunctionIndex handler = RegisterFunction(&FakeBlock);
  // Instance entries are 20 bytes long with the handler at byte 4, so entry 1 starts behind the
  // unused entry 0.
  std::memcpy(instances + 20 + 4, &handler, 4);  // instance 1
  GetVmdbAppInfo(vm.vmdb)->dispatcher = RegisterFunction(&FakeDispatcher);
  vm.Set<uint32_t>(k32, 7, 4);
  // The dynamic call goes through two steps: DWORD 7 holds a raw-area offset, 4, and the instance
  // index is read from there.
  vm.Raw()[4] = 9;  // instance 9: past the table
  g_block_calls = 0;
  EXPECT_EQ(vm.Run(), 0);
  // Only CALLFB may reach the handler, because the dynamic call halts before any lookup past the
  // table.
  EXPECT_EQ(g_block_calls, 1);
  EXPECT_EQ(g_block_count, 3);
  EXPECT_TRUE(vm.Halted());
  EXPECT_TRUE(vm.Errors().empty());  // the dynamic index writes a trace, no error

  Vm refused(VmAssembler().Op("CHKFB", {7}).Op("END"));
  std::memcpy(reinterpret_cast<uint8_t*>(VmdbTableData(refused.vmdb, kTableBlockInstances)) + 24, &handler, 4);
  refused.Set<uint32_t>(k32, 7, 0);
  refused.Raw()[0] = 1;
  EXPECT_EQ(refused.Run(), 0);
  EXPECT_EQ(refused.Errors().at(0), (std::array<uint32_t, 3>{8, 0, MakeErrorPosition(1, 2)}));
}

std::vector<std::array<const void*, 3>> g_supported_args;
int RecordSupportedQuery(uint16_t command, Vmdb*, void* class_data, void* instance, const uint16_t* params) {
  if (command == kBlockSupported) g_supported_args.push_back({class_data, instance, params});
  return 1;
}

// The supported query of a function and of a block instance hands the handler the VMDB and nothing else.
TEST(Interpreter, TheSupportedQueryCarriesOnlyTheVmdb) {
  Vm vm(VmAssembler().Op("CHKCF", {1}).Op("CHKFB", {7}).Op("END"));
  const FunctionIndex handler = RegisterFunction(&RecordSupportedQuery);
  // Custom function entries are 24 bytes long with the handler at byte 16; this fills entry 1.
  std::memcpy(reinterpret_cast<uint8_t*>(VmdbTableData(vm.vmdb, kTableCustomFunctions)) + 24 + 16, &handler, 4);
  auto* instance = reinterpret_cast<uint8_t*>(VmdbTableData(vm.vmdb, kTableBlockInstances)) + 20;
  const uint32_t data = vm.vmdb->tables[kTableBlockInstances].address;  // any valid engine address
  std::memcpy(instance + 4, &handler, 4);
  // Gives the instance non-zero data addresses. If they stayed zero, the null check at the end
  // would pass even when the VM handed them to the handler.
  std::memcpy(instance + 8, &data, 4);
  std::memcpy(instance + 12, &data, 4);
  vm.vmdb->tables[kTableBlockInstances].used = 1;
  vm.Set<uint32_t>(k32, 7, 0);
  vm.Raw()[0] = 1;
  g_supported_args.clear();
  vm.Run();
  EXPECT_FALSE(vm.Halted());
  EXPECT_TRUE(vm.Errors().empty());
  ASSERT_EQ(g_supported_args.size(), 2u);
  for (const auto& args : g_supported_args) EXPECT_EQ(args, (std::array<const void*, 3>{nullptr, nullptr, nullptr}));
}

// Walks a step through its life over three passes. The states seen are 0 inactive, 1 active, 2
// activating and 3 deactivating. The entry and exit blocks jump to "skip", past the transition
// code, so a transition cannot fire in the pass that runs the entry actions.
TEST(Interpreter, SfcStepBlockAndTransitions) {
  VmAssembler a;
  a.Op("INITSTEPS", {0, std::vector<int64_t>{1}})
      .Label("s1").Op("SFCSTEP", {1, Lbl{"entry"}, Lbl{"exit"}, Lbl{"skip"}})
      .Op("TRENABLE", {Lbl{"cond_end"}, 1, std::vector<int64_t>{1}}).Op("TRSET", {1, 1}).Label("cond_end")
      .Op("TRFIRE", {1, 1, 2}).Label("skip").Op("SFCEND", {std::vector<int64_t>{}})
      .Label("entry").Op("LDI.DWORD", {5, 1}).Op("JMP", {Lbl{"skip"}})
      .Label("exit").Op("LDI.DWORD", {6, 1}).Op("JMP", {Lbl{"skip"}});
  CodeImageBuilder b = TestImage();
  b.AddProgram(a.Bytes(), 1);
  Vm vm(b);
  ASSERT_TRUE(vm.check.ok()) << ProgramCheckFaultText(vm.check.fault);
  auto* steps = VmdbTableAs<SfcStep>(vm.vmdb, kTableSfcSteps);
  EXPECT_EQ(vm.Program(1).flags, kProgramStarted);
  vm.Run();  // initial step activating -> entry actions
  EXPECT_EQ(vm.Program(1).flags, kProgramActive);
  EXPECT_EQ(steps[1].state, 1);
  EXPECT_EQ(vm.Get<int32_t>(k32, 5), 1);
  vm.Set<uint8_t>(k8, 1, 1);
  vm.Run();  // active, condition true: step 1 deactivating, step 2 activating
  // Firing only marks both steps. The exit actions of step 1 wait for the next pass, when its
  // state drops to 0.
  EXPECT_EQ(steps[1].state, 3);
  EXPECT_EQ(steps[2].state, 2);
  vm.Run();  // exit actions
  EXPECT_EQ(vm.Get<int32_t>(k32, 6), 1);
  EXPECT_EQ(steps[1].state, 0);
}

}  // namespace
}  // namespace velmora::testing
