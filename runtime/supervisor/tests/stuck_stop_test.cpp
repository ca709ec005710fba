// A stop the operator asked for that a step after the cycle holds (an end
// program's block, a driver's close that does not return) answers 1 once its
// limit has passed and says which step holds it; meanwhile nothing waits on
// it: a further stop, the starts, the online change and the readers of the
// VMDB are refused at once and the operator's display reads on. Once the
// step returns, the stop ends by itself, in order, and a warm start resumes
// the application.
#include <filesystem>
#include <future>

#include "held_block.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/stop_wait.h"
#include "supervisor/warm_start.h"
#include "supervisor_fixture.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TraceCapture;

constexpr char kDriver[] = "VADA/Vada_TestIo.dll";

// DINT 1 counts; the end program (2) calls the block SLOW with `end_block`,
// then sets DINT 3 := 99, which the test driver's channel shows.
struct EndingApp {
  bool end_block = false;

  std::vector<uint8_t> Build() const {
    using tools::VmAssembler;
    tools::CodeImageBuilder b;
    b.SetSymbolSection(CounterSymbolSection());
    b.SetName("Ending").SetPeriodUs(10000).SetChangeKeys(0x11, 0x22);
    b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 6, 5, 0);
    b.AddInitial32(2, 1);
    VmAssembler end;
    if (end_block) {
      b.AddFbClass(HeldBlock::kClass, 1, HeldBlock::kName).AddFbInstance(HeldBlock::kClass, 1);
      b.SetFbInstanceIndexes(1, 1).SetFbInstanceDataSize(8);
      end.Op("CALLFB", {1, std::vector<int64_t>{}});
    }
    b.AddProgram(VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
    b.AddProgram(end.Op("LDI.DWORD", {3, 99}).Op("END").Bytes());
    b.AddProgramList("@@C", {1}).AddProgramList("@@E", {2});
    tools::IoConfigWriter io;
    io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
    return io.BuildInto(b.SetExtensionLevel(25));
  }
};

class StuckStopTest : public SteppedSupervisorTest {
 protected:
  void SetUp() override {
    SteppedSupervisorTest::SetUp();
    SetTraceOutput(&TraceCapture::Keep);
    TraceCapture::Clear();
    OpenEngine();
    ASSERT_TRUE(AddFbDllBlocks(&kHeldBlock, 1));
  }
  void TearDown() override {
    ReleaseHolds();
    SteppedSupervisorTest::TearDown();
    TraceCapture::Clear();
  }

  void ReleaseHolds() {
    layout_.Control(kDriver, "exchange=values\n");
    HeldBlock::Open();
  }
  bool DriverLogged(const std::string& line) {
    const std::vector<std::string> log = Log(kDriver);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  struct Releasing {
    explicit Releasing(StuckStopTest& test) : test(test) {}
    ~Releasing() { test.ReleaseHolds(); }
    StuckStopTest& test;
  };
  // `call` on a thread of its own; one that has not returned within 10 s
  // fails the test, and the holds are released so that it ends.
  template <class F>
  auto Promptly(F call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "it waited on the held stop";
      ReleaseHolds();
    }
    return result.get();
  }
};

// The step a test holds: the end program's block, or the driver's close.
struct HeldStep {
  const char* stage;  // as the trace names it
  bool in_end_program;
};

TEST_F(StuckStopTest, AHeldStepGivesTheOperatorAnAnswerAndTheStopEndsOnceItReturns) {
  const HeldStep steps[] = {{"the end program", true}, {"the I/O drivers' close", false}};
  for (const HeldStep& step : steps) {
    SCOPED_TRACE(step.stage);
    TraceCapture::Clear();
    layout_.ClearLog(kDriver);
    std::filesystem::remove(layout_.path() / "j8.hot");
    const std::vector<uint8_t> code = EndingApp{.end_block = step.in_end_program}.Build();
    std::ofstream(layout_.path() / "j8.cod", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    ASSERT_EQ(ColdStartStored(), 0);
    ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 2; }));

    if (step.in_end_program) {
      HeldBlock::Close();
    } else {
      layout_.Control(kDriver, "exchange=values\nclose=hang\n");
    }
    auto stop = std::async(std::launch::async, [] { return StopApplication(StopWait::kOrGiveUp); });
    const Releasing releasing(*this);  // a failure below does not leave the stop held
    ASSERT_TRUE(step.in_end_program ? HeldBlock::AwaitHeld() : WaitFor([&] { return DriverLogged("hang-close 7"); }));
    // The limit counts from the request as the owner took it. The cycle's
    // sleeps move the clock until the stop has ended the cycle, so a time
    // read before the request lags behind it by as much as its thread took
    // to come: the test would never reach the limit from there.
    const int64_t asked = RunningRequestCameNs();
    clock_.Advance(std::max<int64_t>(0, asked + int64_t{kStopGiveUpMs - 1} * SteppedClock::kMs - clock_.NowNs()));
    EXPECT_EQ(stop.wait_for(milliseconds(200)), std::future_status::timeout) << "not before its limit";
    clock_.Advance(100 * SteppedClock::kMs);
    ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(stop.get(), 1);
    EXPECT_TRUE(TraceCapture::Has(std::string("Stop given up after 10000 ms: the stop has not come back from ") +
                                  step.stage + "."));

    // Nothing waits on the held stop.
    EXPECT_EQ(Promptly([] { return StopApplication(StopWait::kOrGiveUp); }), 1);
    EXPECT_TRUE(TraceCapture::Has("Stop refused: the application is being stopped"));
    EXPECT_EQ(Promptly([] { return ColdStartStored(); }), 1);
    EXPECT_TRUE(TraceCapture::Has("Cold start of \"j8\" refused (1): the application is being stopped"));
    EXPECT_EQ(Promptly([] { return WarmStartApp(StartOptions{0, 0, "warm"}); }), 1);
    EXPECT_EQ(Promptly([] { return HotRestart(StartOptions{0, 0, "change"}); }), 1);
    EXPECT_TRUE(TraceCapture::Has("Online change refused: the application is being stopped"));
    EXPECT_TRUE(Promptly([] {
      const RunningVmdb app;
      return !app.held() && app.stopping();
    })) << "the VMDB is not read under the stop";
    EXPECT_EQ(Promptly([] {
                char name[16];
                GetApplicationName(name, sizeof name);
                return std::string(name);
              }),
              "Ending");
    EXPECT_FALSE(TraceCapture::Has("Application stopped"));

    ReleaseHolds();
    ASSERT_TRUE(WaitFor([] { return TraceCapture::Has("Application stopped") && Runtime().vmdb.load() == nullptr; }))
        << "the stop ends by itself";
    const std::vector<std::string> io = Log(kDriver);
    ASSERT_GE(io.size(), 2u);
    EXPECT_NE(std::find(io.begin(), io.end(), "values 7 99"), io.end()) << "the end program ran, then the last exchange";
    EXPECT_TRUE(std::filesystem::exists(layout_.path() / "j8.hot"));
    ASSERT_EQ(WarmStartApp(StartOptions{0, 0, "warm"}), 0);
    const int32_t counted = Read<int32_t>(kTable32Bit, 1);
    EXPECT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) > counted; })) << "it runs on";
    EXPECT_EQ(StopApplication(StopWait::kOrGiveUp), 0) << "a later stop works";
  }
}

}  // namespace
}  // namespace velmora
