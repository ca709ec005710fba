// Every call carries the operand words its function or block reads: the
// check pass refuses a shorter count, and each function reads no further
// than its row in the table says.
#include <memory>

#include "std_test_vmdb.h"
#include "vm/operand_counts.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

// Each function with a handler runs on an operand list exactly as long as
// its row gives, at the end of its own allocation: a read past it is a fault
// under AddressSanitizer.
TEST(OperandCounts, EveryFunctionReadsNoFurtherThanItsRow) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  for (uint16_t number = 1; number <= kStdFunctionSlots; ++number) {
    const StdFunctionHandler handler = StdFunctionAt(number);
    if (handler == nullptr || handler == &StdRefuse) continue;
    SCOPED_TRACE(number);
    const uint16_t count = StdFunctionOperandCount(number);
    ASSERT_GE(count, 1) << "a function has at least its result word";
    auto call = std::make_unique<uint16_t[]>(2u + count);
    call[0] = number;
    call[1] = count;
    for (uint16_t i = 0; i < count; ++i) call[2 + i] = 1;  // variable 1, type code 1 (BOOL), count 1
    t.status()->flags = kStatusRunning;
    CallStandardFunction(t.vmdb, call.get());
  }
}

TEST(OperandCounts, CheckPassRefusesCallsShorterThanTheirFunctionOrBlock) {
  CodeImageBuilder b = TestImage();
  b.AddFbClass(2, 0, "CTU").AddFbInstance(2, 0);  // instance 2: five parameter words
  b.AddProgram(VmAssembler().Op("END").Bytes());
  Vm vm(b);
  ASSERT_NE(vm.vmdb, nullptr);
  const ProgramCheckLimits limits = ProgramCheckLimitsOf(vm.vmdb);
  const struct {
    const char* what;
    std::vector<uint16_t> words;
    ProgramCheckFault fault;
  } cases[] = {
      {"LIMIT with count 0", {285, 21, 0, 68}, ProgramCheckFault::kOperandCount},
      {"LIMIT one short", {285, 21, 3, 1, 2, 3, 68}, ProgramCheckFault::kOperandCount},
      {"LIMIT whole", {285, 21, 4, 1, 2, 3, 4, 68}, ProgramCheckFault::kNone},
      {"LIMIT with a word to spare", {285, 21, 5, 1, 2, 3, 4, 5, 68}, ProgramCheckFault::kNone},
      {"a number not provided fails when run", {285, 37, 0, 68}, ProgramCheckFault::kNone},
      {"a refusing number reads nothing", {285, 16, 0, 68}, ProgramCheckFault::kNone},
      {"a function of the result alone", {285, 118, 1, 1, 68}, ProgramCheckFault::kNone},
      {"a function not built yet has its count", {285, 95, 8, 1, 1, 1, 1, 1, 1, 1, 1, 68},
       ProgramCheckFault::kOperandCount},
      {"CTU one short", {287, 2, 4, 1, 1, 1, 1, 68}, ProgramCheckFault::kOperandCount},
      {"CTU whole", {287, 2, 5, 1, 1, 1, 1, 1, 68}, ProgramCheckFault::kNone},
      {"a block without a row reads its count itself", {287, 1, 0, 68}, ProgramCheckFault::kNone},
  };
  for (const auto& c : cases) {
    const ProgramCheckResult r = CheckProgramCode(reinterpret_cast<const uint8_t*>(c.words.data()),
                                                  static_cast<uint32_t>(c.words.size() * 2), 1, limits);
    EXPECT_EQ(r.fault, c.fault) << c.what << ": " << ProgramCheckFaultText(r.fault);
  }
}

TEST(OperandCounts, AnImageWithAShortCallIsRefusedAtLoad) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("CALLSTD", {21, std::vector<int64_t>{}}).Op("END").Bytes());
  Vm vm(b);
  EXPECT_EQ(vm.check.fault, ProgramCheckFault::kOperandCount);
  EXPECT_EQ(vm.check.program, 1);
}

}  // namespace
}  // namespace velmora::testing
