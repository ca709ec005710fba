// A raised program interrupt ends a running program at its next backward
// jump or call, on the threaded form and on the switch interpreter alike,
// through the fault road: error 30 at the position it would have gone on
// from, a trace with the raiser's reason, and a halt. Code that only moves
// forward runs to its end. A watch counts those passes and ends nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace_print.h"
#include "trace_capture.h"
#include "vm/program_interrupt.h"
#include "vm/threaded_code.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

constexpr char kReason[] = "the test could not wait for it";

using testing_support::TraceCapture;

// Raises the interrupt for one scope.
class RaisedInterrupt {
 public:
  RaisedInterrupt() { RaiseProgramInterrupt(kReason); }
  ~RaisedInterrupt() { ClearProgramInterrupt(); }
};

// Waits for a run on another thread. A run that the interrupt does not end
// can be ended by nothing else, and its future would hold the binary at the
// test's end for good: the failure is reported and the binary ends here.
uint8_t EndedRun(std::future<uint8_t>& run, const std::string& what) {
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": the raised interrupt did not end the program; the test binary ends here";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return run.get();
}

struct Case {
  const char* name;
  std::vector<VmAssembler> programs;  // 1, 2, ...
  bool ends;                          // ended by the interrupt
  uint16_t program;                   // where it ended: program and byte offset
  uint16_t offset;
};

// Each program first sets DINT 1 := 7, so that a run shows it got that far;
// DINT 2 := 5 marks code behind the place it must end at.
std::vector<Case> Cases() {
  const auto start = [] { return VmAssembler().Op("LDI.DWORD", {1, 7}); };  // 4 words
  std::vector<Case> cases;
  {
    VmAssembler a = start();
    a.Label("top").Op("JMP", {Lbl{"top"}}).Op("END");  // the two words 67, -4
    cases.push_back({"a jump onto itself", {a}, true, 1, 8});
  }
  {
    VmAssembler a = start();
    a.Label("top").Op("ADD.DINT", {3, 3, 1}).Op("GE.DINT", {4, 5, 1}).Op("JF", {4, Lbl{"top"}})
        .Op("LDI.DWORD", {2, 5}).Op("END");
    cases.push_back({"a compare and jump back", {a}, true, 1, 8});
  }
  {
    VmAssembler a = start();
    a.Op("LDI.BYTE", {1, 1}).Label("top").Op("JT", {1, Lbl{"top"}}).Op("END");
    cases.push_back({"a jump on a BOOL", {a}, true, 1, 14});
  }
  {
    VmAssembler a = start();
    a.Label("top").Op("JMPA", {Lbl{"top"}}).Op("END");
    cases.push_back({"an absolute jump", {a}, true, 1, 8});
  }
  {
    VmAssembler a = start();
    a.Op("LOOP").Label("top").Op("ADD.DINT", {3, 3, 1}).Op("ENDLOOP", {5}).Op("LDI.DWORD", {2, 5}).Op("END");
    cases.push_back({"the loop guard", {a}, true, 1, 10});
  }
  {
    VmAssembler a = start();
    a.Op("CALLP", {2}).Op("END");
    cases.push_back({"a program call", {a, VmAssembler().Op("LDI.DWORD", {2, 5}).Op("RET")}, true, 2, 0});
  }
  {
    VmAssembler a = start();
    a.Op("JMP", {Lbl{"on"}}).Op("LDI.DWORD", {3, 1}).Label("on").Op("LDI.DWORD", {2, 5}).Op("END");
    cases.push_back({"forward only", {a}, false, 0, 0});
  }
  return cases;
}

TEST(ProgramInterrupt, EndsARunAtItsNextBackwardJumpOrCallThroughTheFaultRoad) {
  const TraceCapture kept;
  for (const Case& c : Cases()) {
    for (const bool threaded : {true, false}) {
      CodeImageBuilder b = TestImage();
      for (const VmAssembler& p : c.programs) b.AddProgram(p.Bytes());
      Vm vm(b);
      const char* form = threaded ? " (threaded)" : " (switch)";
      if (vm.vmdb == nullptr || !vm.check.ok()) {
        ADD_FAILURE() << c.name << form << ": the case does not build";
        continue;
      }
      uint8_t result = 0;
      {
        const RaisedInterrupt raised;
        const uint8_t* code = CodeAt(vm.vmdb, vm.Program(1).code, 2);
        result = threaded ? RunProgram(vm.vmdb, vm.status, code, 0, 1)
                          : RunProgramReference(vm.vmdb, vm.status, code, 0, 1);
      }
      if (threaded) {
        EXPECT_TRUE(AttachedCodeThreaded(vm.vmdb)) << c.name;
      }
      EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 1), 7) << c.name << form;
      EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 2), c.ends ? 0 : 5) << c.name << form;
      EXPECT_EQ(result, c.ends ? 0 : 1) << c.name << form;
      EXPECT_EQ(vm.Halted(), c.ends) << c.name << form;
      const auto errors = vm.Errors();
      const std::string said = TraceCapture::Take();
      if (c.ends) {
        EXPECT_EQ(errors, (std::vector<std::array<uint32_t, 3>>{
                              {kVmErrorCycleOverrun, 0, MakeErrorPosition(c.program, c.offset)}}))
            << c.name << form;
        EXPECT_EQ(said, "Program " + std::to_string(c.program) + " ended at position " + std::to_string(c.offset) +
                            ": " + kReason + "\n")
            << c.name << form;
      } else {
        EXPECT_TRUE(errors.empty()) << c.name << form;
        EXPECT_TRUE(said.empty()) << c.name << form;
      }
    }
  }
}

// What a stop watches: the passes of a program that loops, while it runs to
// its own end.
TEST(ProgramInterrupt, AWatchCountsThePassesAndEndsNothing) {
  for (const bool threaded : {true, false}) {
    VmAssembler a;
    a.Label("top").Op("ADD.DINT", {3, 3, 1}).Op("GE.DINT", {4, 3, 5}).Op("JF", {4, Lbl{"top"}}).Op("END");
    CodeImageBuilder b = TestImage();
    b.AddProgram(a.Bytes());
    Vm vm(b);
    if (vm.vmdb == nullptr || !vm.check.ok()) {
      ADD_FAILURE() << "the loop does not build";
      continue;
    }
    vm.Set<int32_t>(kTable32Bit, 1, 1);
    vm.Set<int32_t>(kTable32Bit, 5, 100);
    const uint32_t before = ProgramPasses();
    WatchProgramPasses();
    const uint8_t* code = CodeAt(vm.vmdb, vm.Program(1).code, 2);
    const uint8_t result =
        threaded ? RunProgram(vm.vmdb, vm.status, code, 0, 1) : RunProgramReference(vm.vmdb, vm.status, code, 0, 1);
    const uint32_t passes = ProgramPasses() - before;
    EndProgramPassWatch();
    EXPECT_EQ(result, 1) << threaded;
    EXPECT_FALSE(vm.Halted()) << threaded;
    EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 3), 100) << threaded;
    EXPECT_EQ(passes, 99u) << "one backward jump for each pass but the last; " << threaded;
    EXPECT_FALSE(ProgramPassRequested());
  }
}

TEST(ProgramInterrupt, RaisesAndWatchesNestAndOnlyTheLastClearLetsProgramsRun) {
  RaiseProgramInterrupt(kReason);
  RaiseProgramInterrupt(kReason);
  WatchProgramPasses();
  ClearProgramInterrupt();
  EXPECT_TRUE(ProgramInterruptRaised());
  ClearProgramInterrupt();
  EXPECT_FALSE(ProgramInterruptRaised());
  ClearProgramInterrupt();  // one clear too many changes nothing
  EXPECT_FALSE(ProgramInterruptRaised());
  EXPECT_TRUE(ProgramPassRequested()) << "the watch is still up";
  EXPECT_FALSE(ProgramPassEnds());
  EndProgramPassWatch();
  EndProgramPassWatch();  // nor does one end too many
  EXPECT_FALSE(ProgramPassRequested());
}

// The attack: the queued system program "JMP -4" and a cyclic program that
// never ends, each running on a thread of its own until another thread raises
// the interrupt.
TEST(ProgramInterrupt, AnEndlessProgramOnAnotherThreadEndsWhenRaised) {
  const TraceCapture kept;
  for (const bool queued : {true, false}) {
    Vm vm(VmAssembler().Label("top").Op("ADD.DINT", {1, 1, 2}).Op("JMP", {Lbl{"top"}}).Op("END"));
    if (vm.vmdb == nullptr || !vm.check.ok()) {
      ADD_FAILURE() << "the loop does not build";
      continue;
    }
    vm.Set<int32_t>(kTable32Bit, 2, 1);
    if (queued) {
      const uint16_t words[] = {67, 0xFFFC, 68};
      std::memcpy(VmdbTableData(vm.vmdb, kTableSystemProgram), words, sizeof words);
      vm.status->system_program_queued = 4;
    }
    std::future<uint8_t> run =
        std::async(std::launch::async, [&] { return queued ? RunQueuedProgram(vm.vmdb) : vm.Run(1); });
    // It runs: a watch sees it pass its jump (its variables are the run's
    // alone until it returns), and it does not return.
    WatchProgramPasses();
    const uint32_t before = ProgramPasses();
    const auto moving = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProgramPasses() == before && std::chrono::steady_clock::now() < moving) std::this_thread::yield();
    EXPECT_NE(ProgramPasses(), before) << queued;
    EndProgramPassWatch();
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << queued;
    RaiseProgramInterrupt(kReason);
    const uint8_t result = EndedRun(run, queued ? "the queued program" : "the cyclic program");
    ClearProgramInterrupt();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(vm.Halted());
    if (queued) {
      EXPECT_EQ(vm.status->system_program_queued, 0u) << "the queue is emptied";
    }
    const auto errors = vm.Errors();
    EXPECT_EQ(errors, (std::vector<std::array<uint32_t, 3>>{
                          {kVmErrorCycleOverrun, 0, queued ? MakeErrorPosition(0, 0) : MakeErrorPosition(1, 0)}}));
  }
}

}  // namespace
}  // namespace velmora::testing
