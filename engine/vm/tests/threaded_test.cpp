// The threaded form against the switch interpreter: twin VMDBs built from one
// image and filled alike, one run each way, and the whole block (values,
// error queue, status, call stack, program entries) must come out equal.
#include <cstdio>
#include <string>

#include "foundation/type_code.h"
#include "vm/instruction_shapes.h"
#include "vm/threaded_code.h"
#include "vm_fixture.h"
#include "vmasm/vm_opcode_table.h"

namespace velmora::testing {
namespace {

constexpr int kValueTables[] = {kTable8Bit, kTable16Bit, kTable32Bit, kTable64Bit, kTableTime};

enum class Data { kZero, kSmall, kRandom, kLocked };
const Data kAllData[] = {Data::kZero, Data::kSmall, Data::kRandom, Data::kLocked};

const char* DataName(Data d) {
  switch (d) {
    case Data::kZero: return "zero";
    case Data::kSmall: return "small";
    case Data::kRandom: return "random";
    case Data::kLocked: return "locked";
  }
  return "?";
}

// Small: every element 0, 1 or 2 (zero divisors, indexes in range, both BOOL
// values); random: any bits; locked: small values with every lock bit set.
void Fill(Vm& vm, Data data) {
  uint32_t seed = 0x2545F491;
  for (int table : kValueTables) {
    uint8_t* bytes = VmdbTableData(vm.vmdb, table);
    const uint32_t size = static_cast<uint32_t>(VmdbTableBytes(vm.vmdb, table));
    const uint32_t element = table == kTable8Bit ? 1 : table == kTable16Bit ? 2 : table == kTable64Bit ? 8 : 4;
    for (uint32_t i = 0; i + element <= size; i += element) {
      std::memset(bytes + i, 0, element);
      if (data == Data::kRandom) {
        for (uint32_t k = 0; k < element; ++k) {
          seed = seed * 1103515245u + 12345u;
          bytes[i + k] = static_cast<uint8_t>(seed >> 16);
        }
      } else if (data != Data::kZero) {
        bytes[i] = static_cast<uint8_t>((i / element * 7 + static_cast<uint32_t>(table)) % 3);
      }
    }
  }
  if (data == Data::kLocked) {
    std::memset(VmdbTableData(vm.vmdb, kTableLockFlags), 0xFF, VmdbTableBytes(vm.vmdb, kTableLockFlags));
  }
}

class Twin {
 public:
  explicit Twin(const CodeImageBuilder& builder) : threaded_(builder), reference_(builder) {
    if (threaded_.vmdb != nullptr) {
      const auto* block = reinterpret_cast<const uint8_t*>(threaded_.vmdb);
      built_.assign(block, block + VmdbSize(threaded_.vmdb));
    }
  }

  // Both blocks as the build left them.
  void Restore() {
    Both([this](Vm& vm) { std::memcpy(static_cast<void*>(vm.vmdb), built_.data(), built_.size()); });
  }

  bool Ready() const { return threaded_.vmdb != nullptr && reference_.vmdb != nullptr && threaded_.check.ok(); }

  template <class F>
  void Both(F f) {
    f(threaded_);
    f(reference_);
  }

  // One run of `program` each way; then everything must agree.
  ::testing::AssertionResult Run(uint16_t program) {
    const uint8_t* t_code = CodeAt(threaded_.vmdb, threaded_.Program(program).code, 2);
    const uint8_t* r_code = CodeAt(reference_.vmdb, reference_.Program(program).code, 2);
    const uint8_t t = RunProgram(threaded_.vmdb, threaded_.status, t_code, 0, program);
    const uint8_t r = RunProgramReference(reference_.vmdb, reference_.status, r_code, 0, program);
    if (!AttachedCodeThreaded(threaded_.vmdb)) return ::testing::AssertionFailure() << "not translated";
    if (t != r) return ::testing::AssertionFailure() << "result " << int(t) << " against " << int(r);
    const uint32_t size = VmdbSize(threaded_.vmdb);
    const auto* a = reinterpret_cast<const uint8_t*>(threaded_.vmdb);
    const auto* b = reinterpret_cast<const uint8_t*>(reference_.vmdb);
    if (std::memcmp(a, b, size) != 0) {
      uint32_t i = 0;
      while (a[i] == b[i]) ++i;
      return ::testing::AssertionFailure() << "VMDB byte " << i << " in " << TableAt(i);
    }
    // As the scheduler does between programs.
    Both([](Vm& vm) {
      if (vm.status->held_program == 0) vm.vmdb->tables[kTableCallStack].used = 0;
    });
    return ::testing::AssertionSuccess();
  }

 private:
  std::string TableAt(uint32_t offset) const {
    for (int t = 0; t < kVmdbTableCount; ++t) {
      const VmdbTable& table = threaded_.vmdb->tables[t];
      if (offset >= table.address && offset < table.address + VmdbTableBytes(threaded_.vmdb, t)) {
        return "table " + std::to_string(t) + " at " + std::to_string(offset - table.address);
      }
    }
    return "the directory";
  }

  Vm threaded_;
  Vm reference_;
  std::vector<uint8_t> built_;
};

// Operands for one instruction: distinct variables (1, 2, 3, ...) where the
// interpreter reads a variable, 1 for other numbers, empty lists, and jump
// labels on the next instruction.
std::vector<tools::AsmOperand> Operands(const tools::VmOpcodeInfo& info) {
  const char* shape = InstructionOperands(info.opcode);
  std::vector<tools::AsmOperand> ops;
  int64_t next_variable = 1;
  for (char c : info.layout) {
    const char s = shape != nullptr && *shape != 0 ? *shape : 'k';
    switch (c) {
      case 'r': case 'a': ops.emplace_back(Lbl{"next"}); break;
      case 'n': ops.emplace_back(std::vector<int64_t>{}); break;
      case 'N': ops.emplace_back(std::vector<Lbl>{}); break;
      case 'c': ops.emplace_back(std::string("ab")); break;
      case 'K': ops.emplace_back(int64_t{0x00010002}); break;
      case 'L': ops.emplace_back(int64_t{0x0001000200030004}); break;
      default:
        ops.emplace_back(std::string_view("bwdlts").find(s) != std::string_view::npos ? next_variable++ : 1);
        break;
    }
    if (shape != nullptr && *shape != 0) shape += s == 'n' ? 2 : 1;
  }
  return ops;
}

TEST(ThreadedCode, EveryOpcodeRunsAsOnTheSwitchInterpreter) {
  for (const auto& info : tools::VmOpcodeTable()) {
    VmAssembler a;
    if (info.opcode == 565) a.Op("LOOP");  // without a head the guard runs 2^32 passes
    std::vector<tools::AsmOperand> operands = Operands(info);
    if (info.opcode == 285) operands[1] = std::vector<int64_t>{1, 2};  // function 1 reads result and x
    a.OpCode(info.opcode, operands).Label("next").Op("END");
    Twin twin(Vm::WithProgram(a));
    ASSERT_TRUE(twin.Ready()) << info.mnemonic;
    for (Data data : kAllData) {
      twin.Restore();
      twin.Both([data](Vm& vm) { Fill(vm, data); });
      EXPECT_TRUE(twin.Run(1)) << info.mnemonic << " on " << DataName(data) << " data";
    }
  }
}

TEST(ThreadedCode, InvalidOpcodesFaultAsOnTheSwitchInterpreter) {
  for (uint16_t op : {uint16_t{0}, uint16_t{15}, uint16_t{570}, uint16_t{0xFFFF}}) {
    Twin twin(Vm::WithProgram(VmAssembler().Op("NOP").Words({op})));
    ASSERT_TRUE(twin.Ready()) << op;
    EXPECT_TRUE(twin.Run(1)) << op;
  }
}

struct ProgramCase {
  const char* name;
  std::vector<VmAssembler> programs;  // programs 1, 2, ...
  int runs;                           // of program 1, alike both ways
  void (*before_run)(Vm& vm, int run);
};

void NoSetup(Vm&, int) {}

std::vector<ProgramCase> ProgramCases() {
  std::vector<ProgramCase> cases;
  {
    VmAssembler a;  // the fused compare-and-branch loop
    a.Op("LDI.DWORD", {3, 1}).Op("LDI.DWORD", {2, 40}).Op("LDI.DWORD", {1, 0})
        .Label("top").Op("ADD.DINT", {1, 1, 3}).Op("ADD.DINT", {6, 6, 1}).Op("GE.DINT", {4, 1, 2})
        .Op("JF", {4, Lbl{"top"}}).Op("END");
    cases.push_back({"dint loop", {a}, 2, NoSetup});
  }
  {
    VmAssembler a;  // every fused form, a jump straight onto a fused jump, and a jump on another BOOL
    a.Op("JMP", {Lbl{"onto"}})
        .Label("back").Op("GT.INT", {5, 1, 2}).Op("JTA", {5, Lbl{"a"}}).Op("LDI.DWORD", {10, 1})
        .Label("a").Op("EQ.REAL", {6, 3, 4}).Op("JFA", {6, Lbl{"b"}}).Op("LDI.DWORD", {11, 1})
        .Label("b").Op("NE.LREAL", {7, 1, 2}).Op("JT", {8, Lbl{"c"}}).Op("LDI.DWORD", {12, 1})
        .Label("c").Op("GE.UDINT", {9, 1, 2}).Op("JT", {9, Lbl{"d"}}).Op("LDI.DWORD", {13, 1})
        .Label("d").Op("END")
        .Label("onto").Op("GT.TIME", {10, 1, 2}).Op("JF", {10, Lbl{"back"}}).Op("END");
    cases.push_back({"fused jumps", {a}, 1, NoSetup});
  }
  {
    VmAssembler a;  // the loop guard to its last pass
    a.Op("LOOP").Label("top").Op("ADD.DINT", {1, 1, 3}).Op("ENDLOOP", {5}).Op("END");
    cases.push_back({"loop guard", {a}, 1, NoSetup});
  }
  {
    VmAssembler main, callee;  // calls, returns and a wait inside the call
    main.Op("CALLP", {2}).Op("ADD.DINT", {1, 1, 3}).Op("CALLP", {2}).Op("END");
    callee.Op("RESUMEPT").Op("WAIT", {1}).Op("ADD.DINT", {2, 2, 3}).Op("RET");
    cases.push_back({"calls and waits", {main, callee}, 4,
                     [](Vm& vm, int run) { vm.Set<uint8_t>(kTable8Bit, 1, run % 2); }});
  }
  {
    VmAssembler a;  // step mode stops at each breakpoint; the next run resumes behind it
    a.Op("ADD.DINT", {1, 1, 3}).Op("BREAK", {1}).Op("ADD.DINT", {2, 2, 3}).Op("BREAK", {2}).Op("END");
    cases.push_back({"breakpoints", {a}, 3, [](Vm& vm, int) {
                       vm.status->flags = static_cast<uint16_t>(kStatusRunning | kStatusHeld);
                     }});
  }
  {
    VmAssembler a;  // faults that go on and faults that halt, in the middle of a run
    a.Op("DIV.DINT", {1, 2, 3}).Op("ARD.DINT", {4, 20, 5}).Op("AWR.INT.C", {20, 5, 6}).Op("ADD.DINT", {7, 7, 8})
        .Op("ARD.DINT", {4, 20, 9}).Op("END");
    cases.push_back({"faults", {a}, 2, [](Vm& vm, int run) {
                       vm.Set<int32_t>(kTable32Bit, 9, run == 0 ? 40 : 1);
                       vm.Lock(21) = run == 0 ? 0 : kLock16Bit;
                     }});
  }
  {
    VmAssembler a;  // stores to the pending raw destination
    a.Op("RAWDEST", {8}).Op("LDI.WORD", {0, 0xBEEF}).Op("LDI.WORD", {0, 0x1111}).Op("RAWDEST", {12})
        .Op("LDI.TIME", {0, 5}).Op("LDI.DWORD", {0, 6}).Op("SET", {0}).Op("END");
    cases.push_back({"raw destination", {a}, 1, NoSetup});
  }
  {
    VmAssembler a;  // checked stores against locks that change between runs
    a.Op("ADD.DINT.C", {1, 1, 3}).Op("LDI.DWORD.C", {2, 9}).Op("GT.DINT.C", {4, 1, 3}).Op("JF", {4, Lbl{"e"}})
        .Op("MOV.LREAL.C", {5, 6}).Label("e").Op("END");
    cases.push_back({"checked stores", {a}, 3, [](Vm& vm, int run) {
                       vm.Lock(1) = run == 1 ? kLock32Bit : 0;
                       vm.Lock(4) = run == 2 ? kLock8Bit : 0;
                       vm.Set<uint8_t>(kTable8Bit, 4, 1);
                     }});
  }
  return cases;
}

TEST(ThreadedCode, ProgramsRunAsOnTheSwitchInterpreter) {
  for (const ProgramCase& c : ProgramCases()) {
    CodeImageBuilder b = TestImage();
    for (const VmAssembler& p : c.programs) b.AddProgram(p.Bytes());
    for (Data data : {Data::kSmall, Data::kRandom}) {
      Twin twin(b);
      ASSERT_TRUE(twin.Ready()) << c.name;
      twin.Both([data](Vm& vm) { Fill(vm, data); });
      for (int run = 0; run < c.runs; ++run) {
        twin.Both([&](Vm& vm) { c.before_run(vm, run); });
        EXPECT_TRUE(twin.Run(1)) << c.name << ", run " << run << " on " << DataName(data) << " data";
      }
    }
  }
}

TEST(ThreadedCode, TheFormFollowsTheAttachedCode) {
  Vm vm(VmAssembler().Op("LDI.DWORD", {1, 7}).Op("END"));
  EXPECT_FALSE(AttachedCodeThreaded(vm.vmdb));  // nothing attached it yet
  TranslateAttachedCode(vm.vmdb);
  EXPECT_TRUE(AttachedCodeThreaded(vm.vmdb));

  // Other code attached: the form goes with the old code, and the next run
  // translates the new one.
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("LDI.DWORD", {1, 9}).Op("END").Bytes());
  const std::vector<uint8_t> other = b.Build();
  const uint8_t* old_code = VmdbCodeBase(vm.vmdb);
  const uint32_t old_size = VmdbCodeSize(vm.vmdb);
  SetVmdbCode(vm.vmdb, other.data(), static_cast<uint32_t>(other.size()));
  EXPECT_FALSE(AttachedCodeThreaded(vm.vmdb));
  const uint32_t offset = vm.Program(1).code;
  EXPECT_EQ(RunProgram(vm.vmdb, vm.status, CodeAt(vm.vmdb, offset, 2), 0, 1), 1);
  EXPECT_TRUE(AttachedCodeThreaded(vm.vmdb));
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 1), 9);
  SetVmdbCode(vm.vmdb, old_code, old_size);

  // Code the check refuses is never threaded; it keeps running as before.
  Vm refused(VmAssembler().Op("LDI.DWORD", {500, 7}).Op("END"));
  ASSERT_FALSE(refused.check.ok());
  TranslateAttachedCode(refused.vmdb);
  EXPECT_FALSE(AttachedCodeThreaded(refused.vmdb));
}

}  // namespace
}  // namespace velmora::testing
