// What the built-in blocks rely on from the registry, the interpreter and the
// life cycle, checked with the real block library on the running runtime:
// zero-filled instance data at every cold start, instance init after binding,
// hot restart of kept and init of new instances, exit at stop, binding by
// class code, sizes aligned to 8 and the refusal of generic arguments.
// A spy block of a function-block library records the commands it gets.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blocks/builtin_blocks.h"
#include "foundation/error_queue.h"
#include "foundation/os_clock.h"
#include "redundancy/blocks/redundancy_blocks.h"
#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"
#include "vm/block_registry.h"
#include "vm/block_tables.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::ValueTable;
using tools::VmAssembler;

struct SpyCall {
  uint16_t command;
  bool online_change;  // option 0x10 while the command ran
  EngineAddr instance;
};
std::mutex spy_mutex;
std::vector<SpyCall> spy_calls;

int Spy(uint16_t command, Vmdb* vmdb, void*, void* instance, const uint16_t*) {
  if (command == kBlockInstanceDataSize) return 8;
  if (command == kBlockExecute || command <= kBlockClassDataSize) return 0;
  const VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr;
  std::lock_guard<std::mutex> lock(spy_mutex);
  spy_calls.push_back({command, s != nullptr && (s->options & kOptionOnlineChange) != 0, ToEngine(vmdb, instance)});
  return 0;
}

std::vector<SpyCall> TakeSpyCalls() {
  std::lock_guard<std::mutex> lock(spy_mutex);
  return std::exchange(spy_calls, {});
}

std::vector<uint16_t> Commands(const std::vector<SpyCall>& calls) {
  std::vector<uint16_t> out;
  for (const SpyCall& c : calls) out.push_back(c.command);
  return out;
}

constexpr uint16_t kSpyClass = 100;
constexpr uint32_t kTonPreset = 36000000;  // 10 h
constexpr int32_t kCtuPreset = 1000000;

// Version 1: TON (instance 1), CTU (2), R_TRIG (3), the spy (4). Version 2
// adds AVERAGE (5, never executed) and a second spy (6). Variables: BOOL 1
// TRUE drives every input; TON: TIME 1 preset, BOOL 2 and TIME 2 out; CTU:
// BOOL 3 reset, DINT 1 preset, BOOL 4 and DINT 2 out; R_TRIG: BOOL 5 out.
struct BlockApp {
  int version = 1;
  uint32_t option_bits = 0;

  std::vector<uint8_t> Build() const {
    CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName("Blocks").SetPeriodUs(10000).SetChangeKeys(0x11, 0x22).SetInitialOptionBits(option_bits);
    b.SetSizing(ValueTable::k8Bit, 8, 7, 7).SetSizing(ValueTable::k32Bit, 8, 7, 7);
    b.SetSizing(ValueTable::kTime, 4, 3, 3);
    b.AddInitial8(1, 1).AddInitial32(1, kCtuPreset).AddInitialTime(1, kTonPreset);
    b.AddFbClass(9, 1, "TON").AddFbClass(6, 1, "CTU").AddFbClass(4, 1, "R_TRIG").AddFbClass(kSpyClass, 1, "SPY");
    b.AddFbInstance(9, 1, 1).AddFbInstance(6, 2, 1).AddFbInstance(4, 3, 1).AddFbInstance(kSpyClass, 4);
    if (version == 2) {
      b.AddFbClass(17, 1, "AVERAGE");
      b.AddFbInstance(17, 5, 1).AddFbInstance(kSpyClass, 6);
    }
    b.SetFbInstanceIndexes(6, version == 2 ? 6 : 4).SetFbInstanceDataSize(16 + 8 + 8 + 8 + 536 + 8);
    VmAssembler main;
    main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2, 2}});
    main.Op("CALLFB", {2, std::vector<int64_t>{1, 3, 1, 4, 2}});
    main.Op("CALLFB", {3, std::vector<int64_t>{1, 5}});
    main.Op("CALLFB", {4, std::vector<int64_t>{}});
    b.AddProgram(main.Op("END").Bytes());
    return b.SetExtensionLevel(25).Build();
  }
};

class BlockPromises : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    OpenEngine();
    const FbDllBlock spy{"SPY", &Spy};
    ASSERT_TRUE(AddFbDllBlocks(&spy, 1));
    ClockFreezeTick(kStart);
    TakeSpyCalls();
  }
  void TearDown() override {
    SupervisorTest::TearDown();
    ClockReleaseAll();
  }

  void Store(const char* file, const BlockApp& app) {
    const std::vector<uint8_t> bytes = app.Build();
    std::ofstream(layout_.path() / file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Bytes of table 15 (the instance data) and the entries of tables 12 and 13.
  std::vector<uint8_t> InstanceData() {
    VmdbLockGuard lock;
    Vmdb* vmdb = Runtime().vmdb.load();
    if (!lock.held() || vmdb == nullptr) return {};
    const uint8_t* data = VmdbTableData(vmdb, kTableInstanceData);
    return std::vector<uint8_t>(data, data + VmdbTableBytes(vmdb, kTableInstanceData));
  }
  BlockInstance Instance(uint16_t i) { return Read<BlockInstance>(kTableBlockInstances, i); }
  BlockClass Class(uint16_t i) { return Read<BlockClass>(kTableBlockClasses, i); }
  // Offset of an instance's data inside table 15.
  uint32_t DataOffset(uint16_t i) {
    const EngineAddr data = Instance(i).instance_data;
    VmdbLockGuard lock;
    return data - Runtime().vmdb.load()->tables[kTableInstanceData].address;
  }

  void Pause(bool paused) {
    VmdbLockGuard lock;
    ASSERT_TRUE(lock.held());
    SetProgramsPaused(Runtime().vmdb.load(), paused);
  }

  // Waits for two more cycles, so that at least one ran whole on the present tick.
  void WaitCycles() {
    const uint32_t cycles = Status().cycle_count;
    ASSERT_TRUE(WaitFor([&] { return Status().cycle_count >= cycles + 2; }));
  }
  // Steps the frozen tick once the running programs have seen the present one.
  void StepTick(uint32_t ms) {
    WaitCycles();
    ClockStepTick(ms);
    WaitCycles();
  }

  static constexpr uint32_t kStart = 50000;
};

TEST_F(BlockPromises, EveryColdStartGivesZeroFilledInstanceData) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 2) >= 3; })) << "CTU counts every cycle";
  ASSERT_EQ(StopApplication(), 0);

  ASSERT_EQ(ColdStart(StartOptions{1, 1, "paused"}), 0);
  const std::vector<uint8_t> data = InstanceData();
  ASSERT_EQ(data.size(), 584u);
  EXPECT_EQ(data, std::vector<uint8_t>(584, 0)) << "nothing of the previous run is left";
}

TEST_F(BlockPromises, InstanceInitFollowsBinding) {
  Store("j8.cod", BlockApp{.option_bits = 2});  // edge memories start TRUE
  ASSERT_EQ(ColdStart(StartOptions{1, 1, "paused"}), 0);
  EXPECT_EQ(InstanceData()[DataOffset(3)], 1) << "R_TRIG's command 6 saw the option of the built block";
  const std::vector<SpyCall> calls = TakeSpyCalls();
  EXPECT_EQ(Commands(calls), (std::vector<uint16_t>{kBlockClassInit, kBlockInstanceInit, kBlockWantsEndOfCycle}));
  EXPECT_EQ(calls[1].instance, Instance(4).instance_data) << "after binding, with its own data";
}

TEST_F(BlockPromises, OnlineChangeRestartsKeptInstancesAndInitialisesNewOnes) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStartStored(), 0);
  StepTick(300);
  EXPECT_EQ(Read<uint32_t>(kTableTime, 2), 300u);
  const int32_t counted = Read<int32_t>(kTable32Bit, 2);
  TakeSpyCalls();

  // An hour passes with the programs held, then the change: the time before
  // it must not count once they run again.
  Pause(true);
  ClockStepTick(3600000);
  ASSERT_TRUE(WaitFor([&] { return Status().cycle_stamp == ClockTickMs(); }));
  Store("j8.upd", BlockApp{.version = 2});
  ASSERT_EQ(HotRestart(StartOptions{0, 0, "change"}), 0);
  Pause(false);
  std::vector<SpyCall> calls = TakeSpyCalls();
  while (!calls.empty() && calls.front().command == kBlockClassInit) calls.erase(calls.begin());
  ASSERT_EQ(Commands(calls), (std::vector<uint16_t>{kBlockHotRestart, kBlockInstanceInit}));
  EXPECT_EQ(calls[0].instance, Instance(4).instance_data);
  EXPECT_EQ(calls[1].instance, Instance(6).instance_data);
  EXPECT_TRUE(calls[0].online_change && calls[1].online_change);

  EXPECT_EQ(InstanceData()[DataOffset(5) + 528], 128) << "the new AVERAGE got its instance init";
  StepTick(100);
  EXPECT_EQ(Read<uint32_t>(kTableTime, 2), 400u) << "TON went on from the stamp of the change";
  EXPECT_GE(Read<int32_t>(kTable32Bit, 2), counted) << "CTU kept its count";
}

TEST_F(BlockPromises, WarmStartRestartsEveryInstanceFromThePresentStamp) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStartStored(), 0);
  StepTick(300);
  ASSERT_EQ(StopApplication(), 0);
  const int32_t counted = [&] {
    std::ifstream in(layout_.path() / "j8.hot", std::ios::binary);
    const std::vector<uint8_t> hot((std::istreambuf_iterator<char>(in)), {});
    int32_t value = 0;
    std::memcpy(&value, hot.data() + reinterpret_cast<const VmdbTable*>(hot.data())[kTable32Bit].address + 8, 4);
    return value;
  }();
  ASSERT_GE(counted, 3);
  TakeSpyCalls();

  ClockStepTick(3600000);
  ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
  std::vector<SpyCall> calls = TakeSpyCalls();
  while (!calls.empty() && calls.front().command == kBlockClassInit) calls.erase(calls.begin());
  ASSERT_EQ(Commands(calls), (std::vector<uint16_t>{kBlockHotRestart}));
  EXPECT_FALSE(calls[0].online_change);
  EXPECT_GE(Read<int32_t>(kTable32Bit, 2), counted) << "the count is kept";
  StepTick(100);
  EXPECT_EQ(Read<uint32_t>(kTableTime, 2), 400u) << "the time while stopped does not count";
  EXPECT_FALSE(Read<uint8_t>(kTable8Bit, 2));
}

TEST_F(BlockPromises, StopEndsEveryInstanceBeforeAnyClass) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStartStored(), 0);
  TakeSpyCalls();
  ASSERT_EQ(StopApplication(), 0);
  EXPECT_EQ(Commands(TakeSpyCalls()), (std::vector<uint16_t>{kBlockInstanceExit, kBlockClassExit}));
}

// The image names TON, CTU and R_TRIG by their class codes and the spy by
// name; each instance binds to its handler with its own rounded data.
TEST_F(BlockPromises, BuiltinsBindByClassCode) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStart(StartOptions{1, 1, "paused"}), 0);
  const char* names[] = {"TON", "CTU", "R_TRIG", "SPY"};
  const uint32_t offsets[] = {0, 16, 24, 32};
  for (uint16_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(names[i - 1]);
    const BlockInstance instance = Instance(i);
    EXPECT_STREQ(Class(instance.class_position).name, names[i - 1]);
    EXPECT_EQ(DataOffset(i), offsets[i - 1]);
    EXPECT_EQ(instance.code_word, i);
  }
  EXPECT_EQ(Status().flags & kStatusUnresolved, 0);
}

TEST_F(BlockPromises, RegisteredSizesAreAlignedTo8) {
  Store("j8.cod", BlockApp{});
  ASSERT_EQ(ColdStart(StartOptions{1, 1, "paused"}), 0);
  const uint16_t classes = [&] {
    VmdbLockGuard lock;
    return Runtime().vmdb.load()->tables[kTableBlockClasses].used;
  }();
  ASSERT_EQ(classes, kBuiltinBlockCount + kLibraryTableBlockCount + kRedundancyBlockCount + 1);
  std::map<std::string, uint32_t> sizes;
  for (uint16_t i = 0; i < classes; ++i) {
    const BlockClass c = Class(i);
    SCOPED_TRACE(c.name);
    sizes[c.name] = c.instance_data_size;
    const BlockDef* def = FindBlockDef(c.name);
    // Only the redundancy blocks keep class data.
    const BlockHandler redundancy = RedundancyBlockHandler(c.name);
    const auto ask = [&](uint16_t command) {
      return static_cast<uint32_t>(redundancy(command, nullptr, nullptr, nullptr, nullptr));
    };
    const uint32_t answer = def != nullptr ? def->instance_bytes : redundancy != nullptr ? ask(kBlockInstanceDataSize) : 8;
    EXPECT_EQ(c.instance_data_size, (answer + 7) / 8 * 8);
    EXPECT_EQ(c.class_data_size, redundancy != nullptr ? (ask(kBlockClassDataSize) + 7) / 8 * 8 : 0u);
  }
  EXPECT_EQ(sizes["R_TRIG"], 8u);
  EXPECT_EQ(sizes["TON"], 16u);
  EXPECT_EQ(sizes["AVERAGE"], 536u);
  EXPECT_EQ(sizes["MBSLAVETCP"], 17200u);
  EXPECT_EQ(sizes["SPY"], 8u);
}

std::mutex trace_mutex;
std::string traced;
void CaptureTrace(const char* text) {
  std::lock_guard<std::mutex> lock(trace_mutex);
  traced += text;
}

// A generic call is checked first: a block that answers command 9 with 0
// stops the program with a trace and engine error 8; one that answers 1 runs.
TEST_F(BlockPromises, GenericArgumentsRefusedByCommand9StopTheProgram) {
  CodeImageBuilder b;
  b.SetSymbolSection(CounterSymbolSection()).SetName("Generic").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 12, 11, 0).SetSizing(ValueTable::k32Bit, 8, 7, 0).SetSizing(ValueTable::kTime, 4, 3, 0);
  b.AddInitial8(1, 0xA5).AddInitial32(1, 8).AddInitial32(2, 12);
  b.AddFbClass(22, 1, "UNPACK8").AddFbClass(9, 1, "TON");
  b.AddFbInstance(22, 1, 1).AddFbInstance(9, 2, 1);
  b.SetExtensionLevel(25).SetRawArea(16, 16).AddRawInitial(8, {1, 0}).AddRawInitial(12, {2, 0});
  // DINT 1 and 2 hold the raw-area places of the instance numbers 1 and 2.
  VmAssembler main;
  main.Op("CHKFB", {1}).Op("CALLFB", {1, std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}});
  main.Op("LDI.DWORD", {4, 1});
  main.Op("CHKFB", {2}).Op("ADD.DINT", {5, 5, 4}).Op("END");
  b.AddProgram(main.Bytes());
  const std::vector<uint8_t> bytes = b.Build();
  std::ofstream(layout_.path() / "j8.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  SetTraceOutput(&CaptureTrace);
  ASSERT_EQ(ColdStartStored(), 0);
  ASSERT_TRUE(WaitFor([&] { return (Status().flags & kStatusErrors) != 0; }));
  SetTraceOutput(nullptr);
  {
    std::lock_guard<std::mutex> lock(trace_mutex);
    EXPECT_NE(traced.find("Argument type not supported by function block"), std::string::npos) << traced;
  }
  int bits = 0;
  for (uint16_t i = 2; i <= 9; ++i) bits |= Read<uint8_t>(kTable8Bit, i) << (i - 2);
  EXPECT_EQ(bits, 0xA5) << "UNPACK8 answered 1 and ran";
  EXPECT_EQ(Read<int32_t>(kTable32Bit, 5), 0) << "nothing after the refused check ran";
  VmdbLockGuard lock;
  uint16_t code = 0, argument = 0;
  uint32_t position = 0;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(PopEngineError(Runtime().vmdb.load(), &code, &argument, &position), 1);
  EXPECT_EQ(code, kVmErrorUnsupportedInstruction);
}

}  // namespace
}  // namespace velmora
