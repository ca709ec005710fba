// A terminate asked while a start runs (the runtime's first start, or one the
// workbench asked for): the start looks again before it opens the drivers and
// before the first cycle, so nothing more opens and no cycle runs. What the
// start had opened closes, nothing of the application runs or is stored, and
// the refusal says why.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "runtime_main_fixture.h"
#include "supervisor/cycle_thread.h"
#include "supervisor/warm_start.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using std::chrono::seconds;
using testing_support::TraceCapture;

constexpr char kDriver[] = "VADA/Vada_TestIo.dll";

// The retain library's warm-start hook, which a cold start calls before it
// builds the application, held until the test lets it go (at most 30 s).
class HeldHook {
 public:
  static int WarmStart(int) {
    std::unique_lock<std::mutex> hold(lock_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, seconds(30), [] { return !closed_; });
    held_ = false;
    return 0;
  }
  static void Close() {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  static bool AwaitHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, seconds(10), [] { return held_; });
  }
  static void Open() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      closed_ = false;
    }
    changed_.notify_all();
  }

 private:
  static inline std::mutex lock_;
  static inline std::condition_variable changed_;
  static inline bool closed_ = false;
  static inline bool held_ = false;
};

// The end asked as the operator's terminate asks it. No runtime main thread
// runs here to end and take it back: the scope does, as the next runtime
// would start without it.
class EndAsked {
 public:
  EndAsked() { RequestRuntimeTerminate(); }
  ~EndAsked() { Runtime().terminate_flag.store(0); }
  EndAsked(const EndAsked&) = delete;
  EndAsked& operator=(const EndAsked&) = delete;
};

class EndDuringStartTest : public SteppedSupervisorTest {
 protected:
  void SetUp() override {
    SteppedSupervisorTest::SetUp();
    SetTraceOutput(&TraceCapture::Keep);
    TraceCapture::Clear();
    OpenEngine();
    StoreApplication(CounterApp{.key = 0x11, .key2 = 0x22});  // a warm start needs the keys
  }
  void TearDown() override {
    HeldHook::Open();
    layout_.Control(kDriver, "exchange=values\n");
    SetRetainHooks(nullptr, nullptr);
    SteppedSupervisorTest::TearDown();
    TraceCapture::Clear();
  }
  bool Logged(const std::string& start) {
    const std::vector<std::string> log = Log(kDriver);
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
};

TEST_F(EndDuringStartTest, AStartThatMeetsTheEndOpensAndRunsNothingMore) {
  const struct {
    const char* what;
    bool warm;
    bool in_drivers_open;  // else held before the build
    const char* refusal;
  } cases[] = {
      {"cold start, held before the build", false, false, "Cold start of \"j8\" refused (1): the runtime is ending"},
      {"cold start, held in the drivers' open", false, true, "Cold start of \"j8\" refused (1): the runtime is ending"},
      {"warm start, held in the drivers' open", true, true, "Warm start of \"warm\" refused (1): the runtime is ending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(layout_.path() / "j8.hot");
    if (c.warm) {
      // A session to resume.
      ASSERT_EQ(ColdStartStored(), 0);
      ASSERT_TRUE(WaitFor([&] { return Read<int32_t>(kTable32Bit, 1) >= 2; }));
      ASSERT_EQ(StopApplication(), 0);
    }
    const bool hot_before = std::filesystem::exists(layout_.path() / "j8.hot");
    const auto hot_time = hot_before ? std::filesystem::last_write_time(layout_.path() / "j8.hot")
                                     : std::filesystem::file_time_type{};
    layout_.ClearLog(kDriver);
    TraceCapture::Clear();
    if (c.in_drivers_open) {
      layout_.Control(kDriver, "exchange=values\nopen=hang\n");
    } else {
      HeldHook::Close();
      SetRetainHooks(nullptr, &HeldHook::WarmStart);
    }

    auto start = std::async(std::launch::async,
                            [&] { return c.warm ? WarmStartApp(StartOptions{0, 0, "warm"}) : ColdStartStored(); });
    const bool held = c.in_drivers_open ? WaitFor([&] { return Logged("hang-open 7"); }) : HeldHook::AwaitHeld();
    {
      const EndAsked end;
      HeldHook::Open();
      layout_.Control(kDriver, "exchange=values\n");
      ASSERT_TRUE(held);
      ASSERT_EQ(start.wait_for(seconds(20)), std::future_status::ready);
      EXPECT_EQ(start.get(), 1);
    }
    SetRetainHooks(nullptr, nullptr);

    EXPECT_TRUE(TraceCapture::Has(c.refusal)) << TraceCapture::All();
    EXPECT_EQ(Runtime().vmdb.load(), nullptr);
    EXPECT_EQ(Runtime().app_run_state.load(), kAppNoCycle) << "no cycle thread started";
    EXPECT_FALSE(Logged("exchange")) << "no I/O exchange, neither a cycle's nor an end program's";
    EXPECT_EQ(Logged("open 7"), c.in_drivers_open) << "the drivers open only if the end came after the look";
    EXPECT_EQ(Logged("close 7"), c.in_drivers_open) << "what opened is closed";
    EXPECT_EQ(std::filesystem::exists(layout_.path() / "j8.hot"), hot_before);
    if (hot_before) {
      EXPECT_EQ(std::filesystem::last_write_time(layout_.path() / "j8.hot"), hot_time) << "the session to resume stays";
    }
  }
}

// The same as the operator meets it: the runtime's own first start, the
// terminate asked while its driver opens; the runtime ends in order.
TEST_F(RuntimeMainTest, ATerminateDuringTheFirstStartEndsTheRuntimeWithoutACycle) {
  StoreApplication(CounterApp{});
  layout_.Control(kDriver, "exchange=values\nopen=hang\n");
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  const bool held = WaitFor([&] { return layout_.Log(kDriver).find("hang-open 7") != std::string::npos; });
  auto terminate = std::async(std::launch::async, [&] { TerminateRuntime(); });
  const bool asked = WaitFor([] { return IsTerminateRequested(); });
  layout_.Control(kDriver, "exchange=values\n");
  ASSERT_TRUE(held && asked);
  ASSERT_EQ(terminate.wait_for(seconds(20)), std::future_status::ready);
  const std::string log = layout_.Log(kDriver);
  EXPECT_NE(log.find("close 7"), std::string::npos) << log;
  EXPECT_EQ(log.find("exchange"), std::string::npos) << log;
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(layout_.path() / "j8.hot")) << "nothing of a session that never ran is saved";
}

}  // namespace
}  // namespace velmora
