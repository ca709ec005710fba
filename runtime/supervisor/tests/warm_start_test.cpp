// Warm start from the saved block and online change of the running
// application, through the supervisor's own entry points.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/error_queue.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The counter application with change keys (an online change needs them) and
// room reserved for more DINTs. Version 2 adds DINT 6 (initial value 77) and
// a program step that adds it to DINT 5 every cycle.
struct ChangingApp {
  // Has to stay the first member, because ChangingApp{"Other"} below sets it by position.
  std::string name = "Counter";
  int version = 1;
  // The second change key. The refused online change below differs from the running code in this
  // key (0x23 against 0x22) and is answered with 27.
  uint32_t key2 = 0x22;
  // Both versions fit in 8, so going from 5 to 6 used DINTs leaves the table's size alone. A value
  // of 9 makes a warm start on a block saved with 8 answer 55.
  uint16_t dint_allocated = 8;
  int32_t heap_size = 0;  // 0: none given
  int string_tables = 0;

  std::vector<uint8_t> Build() const {
    using tools::VmAssembler;
    tools::CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName(name).SetPeriodUs(10000).SetChangeKeys(0x11, key2);
    // DINT 5 already counts as used in version 1, although no program there writes it. It
    // therefore reads 0 until version 2 adds to it.
    const uint16_t used = version == 1 ? 5 : 6;
    b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, dint_allocated, used, used);
    b.AddInitial32(2, 1);
    VmAssembler main;
    main.Op("ADD.DINT", {1, 1, 2});
    if (version == 2) {
      b.AddInitial32(6, 77);
      // DINT 6 holds 77 and nothing writes it, so DINT 5 grows by 77 a cycle: 77, 154, 231.
      main.Op("ADD.DINT", {5, 5, 6});
    }
    // The order of the AddProgram calls gives the programs the numbers used in the lists below: 1
    // is the cyclic one, 2 the end program, 3 the begin program. Moving a call changes which list
    // runs it.
    b.AddProgram(main.Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("LDI.DWORD", {3, 99}).Op("END").Bytes());
    b.AddProgram(VmAssembler().Op("ADD.DINT", {4, 4, 2}).Op("END").Bytes());
    b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2}).AddProgramList("@@B", {3});
    if (heap_size != 0) b.SetHeapSize(heap_size);
    for (int t = 0; t < string_tables; ++t) b.AddStringTable({1, 0, 1, 0, 0, 0, 0, 0});
    tools::IoConfigWriter io;
    // Root 7 is the number the tests look for in the driver's log as "open 7" and "close 7".
    io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
    return io.BuildInto(b.SetExtensionLevel(25));
  }
};

// Counts the lines that begin with the prefix: rfind with position 0 can match only at the start
// of a line. "open 7" would also count a line such as "open 70".
int Count(const std::vector<std::string>& log, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class WarmStartTest : public SupervisorTest {
 protected:
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // supervisor call that follows reads it whole.
  void Store(const char* file, const std::vector<uint8_t>& bytes) {
    std::ofstream(layout_.path() / file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A missing file gives an empty vector, not an error.
  std::vector<uint8_t> Load(const char* file) {
    std::ifstream in(layout_.path() / file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole control file, so a caller repeats "exchange=values" along with whatever it
  // adds.
  void DriverControl(const std::string& text) { std::ofstream(layout_.path() / "VADA/Vada_TestIo.dll.cfg") << text; }

  void SetUp() override {
    SupervisorTest::SetUp();
    // Installed before OpenEngine, which loads the retain hooks.
    InstallHoldHooks();
    OpenEngine();
  }

  // Cold start of version 1, running until the counter reached 5.
  void StartVersion1() {
    // Stored anew at each call: in the tests that loop over cases, an earlier case may have left
    // other code under this name.
    Store("j8.cod", ChangingApp{}.Build());
    ASSERT_EQ(ColdStartStored(), 0);
    // The counter gains 1 a cycle, so 5 means five cycles of 10 ms have run and a stop has values
    // worth saving.
    ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 5; }));
  }

  bool Idle() {
    const RuntimeState& rt = Runtime();
    return rt.vmdb.load() == nullptr && rt.code.load() == nullptr && rt.app_run_state.load() == kAppNoCycle;
  }

  // The oldest engine error of the running application, 0 for none. Cycle
  // overruns are passed over: a slow machine (a sanitizer build) may post
  // one at any time.
  uint16_t FirstEngineError() {
    VmdbLockGuard lock;
    uint16_t code = 0, argument = 0;
    uint32_t position = 0;
    // Without the lock the answer is 0 as well, so a test that expects a certain error fails
    // instead of reading an unguarded VMDB.
    if (!lock.held()) return 0;
    // Popping takes the entries out of the queue, overruns included, so a second call goes on
    // behind the error returned here.
    while (PopEngineError(Runtime().vmdb.load(), &code, &argument, &position) != 0) {
      if (code != kVmErrorCycleOverrun) return code;
    }
    return 0;
  }
};

TEST_F(WarmStartTest, StopThenWarmStartKeepsEveryValue) {
  StartVersion1();
  {
    // A resource the old process held: it died with it and must not block the start.
    VmdbLockGuard lock;
    // The inner block ends before the stop and gives the lock back, since the cycle thread that
    // the stop has to end takes the same lock for its cycles.
    ASSERT_TRUE(lock.held());
    VmdbTableData(Runtime().vmdb.load(), kTableHandles)[8] = 1;
  }
  ASSERT_EQ(StopApplication(), 0);
  // Read from the file, because the VMDB is gone after the stop and the counter may have moved on
  // since the last read of it.
  const int32_t stopped_at = [&] {
    const std::vector<uint8_t> hot = Load("j8.hot");
    // The saved block: the directory gives table 8's offset inside it.
    const auto* dir = reinterpret_cast<const VmdbTable*>(hot.data());
    int32_t value = 0;
    // The directory stands at the start of the block and its addresses count from there. DINT 1
    // lies 4 bytes into its table, behind element 0.
    std::memcpy(&value, hot.data() + dir[kTable32Bit].address + 4, 4);
    return value;
  }();
  ASSERT_GE(stopped_at, 5);

  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  // At least, not equal: cycles may already have run between the warm start and this read.
  EXPECT_GE(Read<int32_t>(kTable32Bit, 1), stopped_at) << "the counter goes on from where it stopped";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 3), 0) << "the end program ran after the block was saved";
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= stopped_at + 3; }));
  // The 1 comes from the cold start's begin program and was saved with the block; a second run
  // would make it 2.
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 4), 1) << "not a first cycle: the begin list does not run again";

  EXPECT_EQ(Count(Log("FB/Fb_Hold.dll"), "WarmStart"), 1) << "only the cold start calls the hook";
  EXPECT_EQ(Count(Log("VADA/Vada_TestIo.dll"), "open 7"), 2) << "the driver is opened again";
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "again"}), 1) << "refused while the application runs";
}

TEST_F(WarmStartTest, RefusedWarmStartLeavesTheRuntimeIdle) {
  struct Case {
    const char* name;
    // Runs between the stop and the warm start. Any earlier and the stop, which writes "j8.hot",
    // would undo the change.
    std::function<void()> prepare;
    uint16_t expected;
  };
  const Case cases[] = {
      {"no saved block", [&] { fs::remove(layout_.path() / "j8.hot"); }, 1},
      {"saved block cut short",
       [&] {
         std::vector<uint8_t> hot = Load("j8.hot");
         hot.resize(hot.size() / 2);
         Store("j8.hot", hot);
       },
       1},
      {"code of another application", [&] { Store("j8.cod", ChangingApp{"Other"}.Build()); }, 44},
      {"code whose DINT table is larger",
       [&] {
         ChangingApp larger;
         // One more than the 8 in the saved block, while the name, the keys and the used count
         // stay the same, so the table size alone decides.
         larger.dint_allocated = 9;
         Store("j8.cod", larger.Build());
       },
       55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts cold and stops again, which leaves a good "j8.hot" for the next one
    // whatever the case before did to it.
    StartVersion1();
    ASSERT_EQ(StopApplication(), 0);
    c.prepare();
    EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), c.expected);
    EXPECT_TRUE(Idle());
  }
}

// "j8.hot" can be written through the file service or damaged on disk: a
// warm start takes values from it, never what the interpreter follows.
TEST_F(WarmStartTest, ExecutionStateInTheSavedBlockIsNotTrusted) {
  struct Case {
    const char* name;
    std::function<void(uint8_t* block, VmdbTable* dir)> patch;
    // 0 means the warm start goes ahead in spite of the patch, and the programs must then run. Any
    // other value is the refusal's answer, and the runtime must stay idle.
    uint16_t expected;
  };
  auto at = [](uint8_t* block, const VmdbTable& table, uint32_t offset) { return block + table.address + offset; };
  auto put16 = [](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
  auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };
  const Case cases[] = {
      {"a resume position far past the code, in a program the saved table does not count",
       [&](uint8_t* block, VmdbTable* dir) {
         // With a count of 0, a warm start that went through just the counted entries would miss
         // the position planted in the next line.
         dir[kTablePrograms].used = 0;
         // One ProgramEntry into the table is entry 1, the cyclic program, so following this
         // position would show at once in the counter.
         put32(at(block, dir[kTablePrograms], sizeof(ProgramEntry) + offsetof(ProgramEntry, resume)), 0x7FFF);
       },
       0},
      {"a call stack whose return position lies past the caller's code",
       [&](uint8_t* block, VmdbTable* dir) {
         // Makes the saved stack claim one entry. The warm start must still answer 0 and the
         // counter must go on, so the entry may not be followed.
         dir[kTableCallStack].used = 1;
         put16(at(block, dir[kTableCallStack], 0), 1);
         put16(at(block, dir[kTableCallStack], 2), 0xFFFE);
         put16(at(block, dir[kTableCallStack], 4), 3);
       },
       0},
      {"tables laid out otherwise than the code sizes them",
       [&](uint8_t* block, VmdbTable* dir) {
         (void)block;
         dir[kTableHandles].capacity = 127;  // 8 bytes fewer, given to the raw area
         dir[kTableRawArea].element_size = 1;
         dir[kTableRawArea].byte_size += 8;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartVersion1();
    ASSERT_EQ(StopApplication(), 0);
    std::vector<uint8_t> hot = Load("j8.hot");
    // Both arguments point at the same bytes: the directory is the start of the block. The patch
    // changes the copy in memory, which is then stored over the file.
    c.patch(hot.data(), reinterpret_cast<VmdbTable*>(hot.data()));
    Store("j8.hot", hot);
    EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), c.expected);
    if (c.expected == 0) {
      // Taken after the start, so three more counts prove running cycles and not just a restored
      // value.
      const int32_t now = Read<int32_t>(kTable32Bit, 1);
      EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= now + 3; })) << "the programs run";
      // A case that started has to be stopped before the idle check, and before the next case
      // starts cold.
      EXPECT_EQ(StopApplication(), 0);
    }
    EXPECT_TRUE(Idle());
  }
}

TEST_F(WarmStartTest, AFailedSaveIsReportedAndLeavesNoOlderSessionToResume) {
  StartVersion1();
  ASSERT_EQ(StopApplication(), 0);
  ASSERT_TRUE(fs::exists(layout_.path() / "j8.hot"));
  // A second session, while "j8.hot" still holds the first one's values.
  ASSERT_EQ(ColdStartStored(), 0);
  fs::create_directory(layout_.path() / "j8.hot.tmp");  // the next save cannot be written
  EXPECT_EQ(StopApplication(), 1) << "the failure is reported";
  EXPECT_TRUE(Idle()) << "the application stopped all the same";
  // If the first session's file were left, the next warm start would quietly go back to its
  // values.
  EXPECT_FALSE(fs::exists(layout_.path() / "j8.hot")) << "the older session is gone";
  EXPECT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 1);
  EXPECT_TRUE(Idle());
}

TEST_F(WarmStartTest, OnlineChangeKeepsValuesAndInitialisesNewVariables) {
  StartVersion1();
  const int32_t before = Read<int32_t>(kTable32Bit, 1);
  ChangingApp v2;
  v2.version = 2;
  const std::vector<uint8_t> code = v2.Build();
  Store("j8.upd", code);

  ASSERT_EQ(HotRestart(StartOptions{0, 0, "change"}), 0);
  EXPECT_GE(Read<int32_t>(kTable32Bit, 1), before) << "kept";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 6), 77) << "new: initial value";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 2), 1);
  // 3 * 77 is 231, reached after three cycles of the new program.
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 5) >= 3 * 77; })) << "the new code runs";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 4), 1) << "the begin list ran once, before the change";
  EXPECT_EQ(Runtime().app_run_state.load(), kAppRunning);
  // The drivers were closed on the old code and opened on the new one.
  EXPECT_EQ(Count(Log("VADA/Vada_TestIo.dll"), "close 7"), 1);
  // One open from the cold start and one from the change.
  EXPECT_EQ(Count(Log("VADA/Vada_TestIo.dll"), "open 7"), 2);

  ASSERT_EQ(StopApplication(), 0);
  EXPECT_EQ(Load("j8.cod"), code) << "the changed code is written back at the stop";
  ASSERT_EQ(ColdStartStored(), 0);
  // Version 1 has no step that writes DINT 5, so 77 here can only come from the changed code.
  EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 5) >= 77; })) << "the next cold start runs it";
}

TEST_F(WarmStartTest, TheSelectedStringTableStaysCurrentThroughChangeAndWarmStart) {
  ChangingApp app;
  app.string_tables = 2;
  Store("j8.cod", app.Build());
  ASSERT_EQ(ColdStartStored(), 0);
  auto current = [] {
    VmdbLockGuard lock;
    return GetVmdbAppInfo(Runtime().vmdb.load())->string_table_number;
  };
  {
    VmdbLockGuard lock;  // as the application's selection of table 2 leaves it
    // 2 and not 1, so that a fall back to the first table would show in the checks below.
    GetVmdbAppInfo(Runtime().vmdb.load())->string_table_number = 2;
  }
  // The same image as the running one: the change itself gives no reason for another table.
  Store("j8.upd", app.Build());
  ASSERT_EQ(HotRestart(StartOptions{0, 0, "change"}), 0);
  EXPECT_EQ(current(), 2u) << "online change";
  ASSERT_EQ(StopApplication(), 0);
  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  EXPECT_EQ(current(), 2u) << "warm start";
  ASSERT_EQ(StopApplication(), 0);

  app.string_tables = 1;  // the selected table is gone: table 1 is current
  // Stored after the stop, so the saved block still names table 2 while the code has one table.
  // The name, keys and DINT sizes are unchanged, and the warm start is not refused.
  Store("j8.cod", app.Build());
  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  EXPECT_EQ(current(), 1u);
}

TEST_F(WarmStartTest, RefusedOnlineChangeLeavesTheApplicationRunning) {
  StartVersion1();
  const std::vector<uint8_t> original = Load("j8.cod");
  ChangingApp refused;
  refused.version = 2;
  // The first key stays 0x11, so this key alone causes the refusal.
  refused.key2 = 0x23;
  Store("j8.upd", refused.Build());

  EXPECT_EQ(HotRestart(StartOptions{0, 0, "change"}), 27);
  // The refusal is also posted to the running application's error queue, under the same number
  // that HotRestart answers.
  EXPECT_EQ(FirstEngineError(), 27);
  const int32_t now = Read<int32_t>(kTable32Bit, 1);
  EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= now + 3; })) << "the old code still runs";
  // Version 2 would have set 77 here, so 0 shows that none of its initial values got in.
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 6), 0);
  EXPECT_EQ(Count(Log("VADA/Vada_TestIo.dll"), "close 7"), 0) << "nothing was closed";

  // The update block was given back: a good change goes through afterwards.
  ChangingApp v2;
  v2.version = 2;
  Store("j8.upd", v2.Build());
  ASSERT_EQ(HotRestart(StartOptions{0, 0, "change"}), 0);
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 6), 77);

  EXPECT_EQ(HotRestart(StartOptions{0, 0, "again"}), 0) << "the same code applies again";
  ASSERT_EQ(StopApplication(), 0);
  EXPECT_NE(Load("j8.cod"), original);
  EXPECT_EQ(HotRestart(StartOptions{0, 0, "none"}), 1) << "no application";
}

// An image that a cold start refuses is refused on every road that attaches
// code: the online change keeps the running code (and "j8.cod" keeps the old
// one at the stop), the warm start does not start it.
TEST_F(WarmStartTest, CodeAColdStartRefusesIsRefusedByOnlineChangeAndWarmStart) {
  ChangingApp good;
  const std::vector<uint8_t> original = good.Build();
  Store("j8.cod", original);
  ASSERT_EQ(ColdStartStored(), 0);
  ChangingApp bad = good;
  // Version 2 makes a partly applied change visible: DINT 6 would read 77 instead of 0.
  bad.version = 2;
  bad.heap_size = 0x7FFFFFFF;  // a heap no block can hold: the sizing refuses it
  const std::vector<uint8_t> malformed = bad.Build();

  Store("j8.upd", malformed);
  EXPECT_NE(HotRestart(StartOptions{0, 0, "change"}), 0);
  const int32_t now = Read<int32_t>(kTable32Bit, 1);
  EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= now + 3; })) << "the old code still runs";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 6), 0);
  ASSERT_EQ(StopApplication(), 0);
  // The stop writes back the code that was running, which is still the first image.
  EXPECT_EQ(Load("j8.cod"), original);

  // The stop above left a good saved block, so the refusal that follows is due to the code.
  Store("j8.cod", malformed);
  EXPECT_NE(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  EXPECT_TRUE(Idle());
  EXPECT_NE(ColdStartStored(), 0) << "the road every other road is measured against";
}

TEST_F(WarmStartTest, ChangeThatFailsAfterTheSwapEndsTheApplicationAndItsThread) {
  StartVersion1();
  ChangingApp v2;
  v2.version = 2;
  Store("j8.upd", v2.Build());
  // Takes effect at the next open. The cold start's open is already done, so the change closes the
  // driver, swaps the code and then gets 3 from the open on the new code.
  DriverControl("exchange=values\nopen=3\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(HotRestart(StartOptions{0, 0, "change"}), 3);
  // Compared whole, so any further output on stdout during the change fails the test too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "BuilHot answered 3\n");
  EXPECT_TRUE(Idle()) << "no VMDB, no code, no cycle thread";
  EXPECT_EQ(StopApplication(), 1);

  // Lets the driver open again; otherwise the cold start would meet the same answer 3.
  DriverControl("exchange=values\n");
  ASSERT_EQ(ColdStartStored(), 0) << "a new start gets the only cycle thread";
  EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 3; }));
  // The changed code is written to "j8.cod" at a stop, and this change ended before one, so the
  // cold start runs version 1, which leaves DINT 6 at 0.
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 6), 0) << "the stored code is still the old one";
}

}  // namespace
}  // namespace velmora
