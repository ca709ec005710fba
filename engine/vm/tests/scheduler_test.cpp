/*
 * Checks the order in which programs run within a cycle and what is left over between cycles:
 * program states, resume positions, the call stack, breakpoint records and the list of running
 * timers. Most tests build small programs that add to a DINT, so that its value counts how often a
 * program ran. A stop leaves the held program and the open calls in the VMDB, and the next run
 * goes on from them. The timer tests set the cycle stamp by hand and need no running program.
 */
#include "vm/running_timers.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

TEST(Scheduler, InitialStatesFollowTheKind) {
  CodeImageBuilder b = TestImage();
  // Programs 1 to 5 get these kinds in turn. Kind 7 is treated like kind 0.
  for (uint16_t kind : {0, 1, 2, 3, 7}) b.AddProgram(VmAssembler().Op("END").Bytes(), kind);
  Vm vm(b);
  const uint16_t expected[] = {0x01, 0x10, 0, 0, 0x01};
  for (uint16_t i = 1; i <= 5; ++i) EXPECT_EQ(vm.Program(i).flags, expected[i - 1]) << i;
  // The same flags for all show what each kind keeps: kinds 1 and 2 hold on to 0x02, while the
  // others go back to their initial state.
  for (uint16_t i = 1; i <= 5; ++i) vm.Program(i).flags = 0x02;
  KeepProgramStates(vm.vmdb);
  const uint16_t kept[] = {0x01, 0x02, 0x02, 0, 0x01};
  for (uint16_t i = 1; i <= 5; ++i) EXPECT_EQ(vm.Program(i).flags, kept[i - 1]) << i;
}

// Program 1 waits inside a call to program 2; program 3 must run as itself
// and not resume program 2's stack.
TEST(Scheduler, AWaitInsideACallDoesNotLeakItsDepthIntoTheNextProgram) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("CALLP", {2}).Op("END").Bytes());
  b.AddProgram(VmAssembler().Op("RESUMEPT").Op("WAIT", {1}).Op("RET").Bytes(), 2);
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  Vm vm(b);
  vm.Set<int32_t>(kTable32Bit, 2, 1);
  // A waiting program does not stop the cycle: the run still returns 1, and program 3 adds its 1
  // in the same cycle.
  EXPECT_EQ(RunAllPrograms(vm.vmdb), 1);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 1), 1);
  // The call from program 1 is still open when it waits, yet the depth must be back at 0 when the
  // cycle ends.
  EXPECT_EQ(vm.vmdb->tables[kTableCallStack].used, 0);
  EXPECT_EQ(vm.status->cycle_count, 1u);
}

TEST(Scheduler, BreakpointStopResumesThereAndEarlierProgramsRunFromTheirStart) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 3}).Op("END").Bytes());
  b.AddProgram(VmAssembler().Op("CALLP", {3}).Op("END").Bytes());
  // Of kind 2, so it runs through the call in program 2 and not by itself; otherwise DINT 2 would
  // be raised more than once.
  b.AddProgram(VmAssembler().Op("BREAK", {9}).Op("ADD.DINT", {2, 2, 3}).Op("RET").Bytes(), 2);
  Vm vm(b);
  vm.Set<int32_t>(kTable32Bit, 3, 1);
  const uint16_t position = 0;
  SetBreakpoint(vm.vmdb, 3, position, kBreakpointStop);
  // 0 reports the stop. The one used call stack entry is the open call from program 2, which the
  // next run needs to find its way back.
  EXPECT_EQ(RunAllPrograms(vm.vmdb), 0);
  EXPECT_EQ(vm.status->held_program, 3);
  EXPECT_EQ(vm.vmdb->tables[kTableCallStack].used, 1);
  // Freeing program 0 at position 0 removes the stop held for program 3, and the flag goes with
  // the last record.
  SetBreakpoint(vm.vmdb, 0, 0, kBreakpointFree);
  EXPECT_EQ(vm.status->flags & kStatusBreakpoints, 0);
  vm.status->flags = kStatusRunning;
  EXPECT_EQ(RunAllPrograms(vm.vmdb), 1);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 1), 2);  // program 1 ran twice from its start
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 2), 1);  // program 3 went on after its BREAK once
  EXPECT_EQ(vm.vmdb->tables[kTableCallStack].used, 0);
}

TEST(Scheduler, BreakpointRecords) {
  Vm vm(VmAssembler().Op("END"));
  SetBreakpoint(vm.vmdb, 1, 8, kBreakpointStop);
  SetBreakpoint(vm.vmdb, 1, 8, kBreakpointOneShot);  // leaves the stop as it is
  // A place has one record: the second request neither changes its kind nor takes another entry.
  EXPECT_EQ(vm.status->breakpoints[0].kind, kBreakpointStop);
  EXPECT_EQ(vm.status->breakpoints[1].kind, kBreakpointFree);
  EXPECT_EQ(TestBreakpoint(vm.vmdb, 1, 8, 0), 1);
  SetBreakpoint(vm.vmdb, 1, 8, kBreakpointFree);

  // Position 0 matches whichever breakpoint instruction of the program comes first, here the one
  // at 4. The hit uses the record up.
  SetBreakpoint(vm.vmdb, 2, 0, kBreakpointOneShot);  // the first breakpoint instruction of program 2
  EXPECT_EQ(TestBreakpoint(vm.vmdb, 1, 4, 0), 0);
  EXPECT_EQ(TestBreakpoint(vm.vmdb, 2, 4, 0), 1);
  EXPECT_EQ(vm.status->flags & kStatusBreakpoints, 0);  // it was the last record

  // Program -1 matches by the number of the BREAK, 77, in whatever program it stands. A trace
  // returns 0, so the program runs on, and it posts an error on each hit.
  SetBreakpoint(vm.vmdb, -1, 77, kBreakpointTrace);
  // Empties the queue, so that the two errors counted below are those of the trace.
  vm.Errors();
  EXPECT_EQ(TestBreakpoint(vm.vmdb, 5, 12, 77), 0);
  EXPECT_EQ(TestBreakpoint(vm.vmdb, 6, 14, 77), 0);
  const auto errors = vm.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (std::array<uint32_t, 3>{68, 0, 77u << 16 | 0xFFFF}));

  // Twenty different positions are requested, but no more than 16 records end up in use; the
  // requests beyond that are dropped.
  for (int i = 0; i < 20; ++i) SetBreakpoint(vm.vmdb, 3, static_cast<int16_t>(2 * i), kBreakpointStop);
  int used = 0;
  for (const auto& bp : vm.status->breakpoints) used += bp.kind != 0;
  EXPECT_EQ(used, 16);
}

TEST(Scheduler, ProgramsBusySeesAResumePositionInTheLastProgram) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("END").Bytes());
  // The NOP moves the resume point off position 0, so that it differs from a program's start.
  // Being the last program, it also checks that the search reaches the end of the table.
  b.AddProgram(VmAssembler().Op("NOP").Op("RESUMEPT").Op("WAIT", {1}).Op("END").Bytes());
  Vm vm(b);
  EXPECT_EQ(ProgramsBusy(vm.vmdb), 0);
  RunAllPrograms(vm.vmdb);
  EXPECT_EQ(ProgramsBusy(vm.vmdb), 1);
}

TEST(Scheduler, ProgramListResumesAtTheStoppedProgramOrRestartsWithTheOption) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 3}).Op("END").Bytes());
  b.AddProgram(VmAssembler().Op("BREAK", {1}).Op("ADD.DINT", {2, 2, 3}).Op("END").Bytes());
  Vm vm(b);
  vm.Set<int32_t>(kTable32Bit, 3, 1);
  ProgramListEntry list{};
  // Program numbers start at 1, so the 0 can close the list.
  const uint16_t indexes[] = {1, 2, 0};
  // The list's index words live in the code image: attach a copy with them appended.
  std::vector<uint8_t> image(VmdbCodeBase(vm.vmdb), VmdbCodeBase(vm.vmdb) + VmdbCodeSize(vm.vmdb));
  image.insert(image.end(), reinterpret_cast<const uint8_t*>(indexes),
               reinterpret_cast<const uint8_t*>(indexes) + sizeof indexes);
  const uint8_t* old = VmdbCodeBase(vm.vmdb);
  const uint32_t old_size = VmdbCodeSize(vm.vmdb);
  SetVmdbCode(vm.vmdb, image.data(), static_cast<uint32_t>(image.size()));
  // The entry names its index words by their offset in the code, and the appended copy starts
  // where the old code ended.
  list.indexes = old_size;
  vm.status->flags |= kStatusHeld;  // step mode: stop at the BREAK
  RunProgramList(vm.vmdb, &list, 1);
  EXPECT_EQ(vm.status->held_program, 2);
  vm.status->flags = kStatusRunning;
  // Unlike RunAllPrograms, the list does not run the programs before the held one again, so DINT 1
  // stays at 1.
  RunProgramList(vm.vmdb, &list, 1);  // enters at program 2
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 1), 1);
  EXPECT_EQ(vm.Get<int32_t>(kTable32Bit, 2), 1);
  // The copy is destroyed before the Vm, which must not be left pointing into it.
  SetVmdbCode(vm.vmdb, old, old_size);
}

TEST(Scheduler, CallProgramRefusesRecursionAndIdleApplication) {
  CodeImageBuilder b = TestImage();
  b.AddProgram(VmAssembler().Op("END").Bytes());
  Vm vm(b);
  EXPECT_EQ(CallProgram(vm.vmdb, 1), 1);
  // The image has no program 2.
  EXPECT_EQ(CallProgram(vm.vmdb, 2), 0);
  // Set by hand to look like a call already in progress; a second entry is then refused with error
  // 33.
  vm.Program(1).flags |= kProgramOnCallPath;
  vm.Errors();
  EXPECT_EQ(CallProgram(vm.vmdb, 1), 0);
  EXPECT_EQ(vm.Errors().at(0)[0], 33u);
}

TEST(RunningTimers, StartStopAdvanceAndWrap) {
  Vm vm(VmAssembler().Op("END"));
  auto* time = reinterpret_cast<uint32_t*>(VmdbTableData(vm.vmdb, kTableTime));
  const uint32_t capacity = vm.vmdb->tables[kTableRunningTimers].capacity;
  vm.status->cycle_stamp = 1000;
  EXPECT_EQ(StartRunningTimer(vm.vmdb, &time[1]), 1);
  // Starting a running timer again succeeds without a second entry, which would make it advance
  // twice per cycle.
  EXPECT_EQ(StartRunningTimer(vm.vmdb, &time[1]), 1);
  EXPECT_EQ(vm.status->running_timer_count, 1);
  StartRunningTimer(vm.vmdb, &time[2]);
  StartRunningTimer(vm.vmdb, &time[3]);
  // The cycle stamp moves by 600, so this timer passes the end of the day: kDayMs - 100 + 600
  // wraps to 500.
  time[1] = kDayMs - 100;
  vm.status->cycle_stamp = 1600;
  AdvanceRunningTimers(vm.vmdb);
  AdvanceRunningTimers(vm.vmdb);  // same cycle: nothing more
  EXPECT_EQ(time[1], 500u);
  EXPECT_EQ(time[2], 600u);
  StopRunningTimer(vm.vmdb, &time[1]);
  const auto* list = VmdbTableAs<RunningTimer>(vm.vmdb, kTableRunningTimers);
  EXPECT_EQ(vm.status->running_timer_count, 2);
  // The later entries move up in their order, and the entry set free at the end is zeroed.
  EXPECT_EQ(list[0].value, ToEngine(vm.vmdb, &time[2]));
  EXPECT_EQ(list[1].value, ToEngine(vm.vmdb, &time[3]));
  EXPECT_EQ(list[2].value, 0u);
  // i % 30 gives 4 to 29 and then 0 to 9, so timers already running come up again and add nothing.
  // The list stops one short of its capacity, and a timer not yet in it, such as 31, is then
  // refused.
  for (uint32_t i = 4; i < 40; ++i) StartRunningTimer(vm.vmdb, &time[i % 30]);
  EXPECT_EQ(vm.status->running_timer_count, capacity - 1);
  EXPECT_EQ(StartRunningTimer(vm.vmdb, &time[31]), 0);
}

TEST(RunningTimers, ResetRestampsActiveSteps) {
  Vm vm(VmAssembler().Op("END"));
  auto* steps = VmdbTableAs<SfcStep>(vm.vmdb, kTableSfcSteps);
  // The steps differ only in their third field. The one with 1 gets the current stamp; the other
  // keeps its 100.
  steps[1] = SfcStep{300, 100, 1, 0};
  steps[2] = SfcStep{300, 100, 0, 0};
  vm.status->cycle_stamp = 5000;
  vm.status->running_timer_count = 3;
  ResetRunningTimers(vm.vmdb);
  EXPECT_EQ(vm.status->running_timer_count, 0);
  EXPECT_EQ(steps[1].stamp, 5000u);
  EXPECT_EQ(steps[2].stamp, 100u);
}

}  // namespace
}  // namespace velmora::testing
