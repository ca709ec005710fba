// A stop that a driver's close holds, as a workbench on loopback TCP meets it:
// while its answer is pending, the workbench port (other connections, a
// download, a start), discovery and the event server are served at once; the
// stop request answers 1 once the stop's limit (10000 ms of the stepped
// clock, counted from the request, also when it waited behind a start) has
// passed; once the close returns the stop ends by itself and a warm start
// resumes the application. A terminate asked for during the held stop waits
// for the stop, not on a lock, and ends the runtime in order once the close
// returns.
#include <filesystem>
#include <future>
#include <string>

#include "event_client/event_client.h"
#include "events/event_server.h"
#include "runtime_main_fixture.h"
#include "supervisor/stop_wait.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kDriver[] = "VADA/Vada_TestIo.dll";

bool HasTraceStarting(const std::vector<evclient::Item>& items, const std::string& start) {
  for (const evclient::Item& item : items) {
    if (item.Text().rfind(start, 0) == 0) return true;
  }
  return false;
}

class HeldStopTest : public RuntimeMainTest {
 protected:
  void SetUp() override {
    RuntimeMainTest::SetUp();
    SetCycleClock(&clock_);
  }
  void TearDown() override {
    ReleaseClose();
    RuntimeMainTest::TearDown();
    SetCycleClock(nullptr);
  }

  // The counter application running with the test driver and an event
  // client taking traces.
  void RunCounter() {
    StartRuntime();
    ASSERT_EQ(link_.Download(1, "Counter", CounterApp{.key = 0x11, .key2 = 0x22}.Build(), 300), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
    ASSERT_TRUE(events_.Connect(EventServerLocalPort(Runtime().event_server)));
    ASSERT_TRUE(events_.Receive().has_value()) << "the server's first frame";
    ASSERT_TRUE(events_.Request(evclient::RequestOptions().Mask(evclient::kMaskTraces)));
  }
  // A workbench stop that the driver's close holds, its answer not yet given.
  std::future<std::optional<wbclient::Reply>> AskAHeldStop() {
    layout_.Control(kDriver, "exchange=values\nclose=hang\n");
    asked_ = clock_.NowNs();
    auto stop = std::async(std::launch::async,
                           [&] { return link_.Request(wbclient::StartFrame(5, false, false, "Counter"), seconds(60)); });
    held_ = WaitFor([&] { return layout_.Log(kDriver).find("hang-close 7") != std::string::npos; });
    return stop;
  }
  // Passes the stop's limit; it answers 1.
  void AnswerTheHeldStop(std::future<std::optional<wbclient::Reply>>& stop) {
    clock_.Advance(int64_t{kStopGiveUpMs} * SteppedClock::kMs);
    if (!held_) ReleaseClose();  // so that the request ends before the test does
    ASSERT_TRUE(held_);
    ASSERT_EQ(stop.wait_for(seconds(20)), std::future_status::ready);
    const auto reply = stop.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wbclient::StatusOf(*reply), 1) << "the stop answers";
  }
  void HoldAStop() {
    ASSERT_NO_FATAL_FAILURE(RunCounter());
    auto stop = AskAHeldStop();
    AnswerTheHeldStop(stop);
  }
  void ReleaseClose() { layout_.Control(kDriver, "exchange=values\n"); }
  std::vector<evclient::Item> TracesUntil(const std::string& start) {
    return evclient::Collect(events_, evclient::RequestOptions().Mask(evclient::kMaskTraces),
                             [&](const std::vector<evclient::Item>& got) { return HasTraceStarting(got, start); },
                             milliseconds(10000));
  }

  SteppedClock clock_;
  evclient::Link events_;
  int64_t asked_ = 0;
  bool held_ = false;
};

// Before the stop is answered: nothing the main thread serves waits on it.
TEST_F(HeldStopTest, WhileTheStopIsPendingEveryPortIsServedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(RunCounter());
  wbclient::TcpLink other;
  ASSERT_TRUE(other.Connect(port_));
  auto stop = AskAHeldStop();
  ASSERT_TRUE(held_);
  const milliseconds at_once(2000);
  EXPECT_EQ(stop.wait_for(milliseconds(100)), std::future_status::timeout) << "the stop is still pending";
  const auto read = other.Request(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0), at_once);
  ASSERT_TRUE(read.has_value()) << "another connection is answered";
  EXPECT_EQ(wbclient::StatusOf(*read), 1) << "a request on the VMDB is refused";
  const auto download = other.Request(wbclient::DownloadFrame(2, 1, "Counter", {}), at_once);
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(wbclient::StatusOf(*download), 1) << "a code download during the stop is refused";
  const auto start = other.Request(wbclient::StartFrame(6, false, false, "Counter"), at_once);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(wbclient::StatusOf(*start), 1);
  const std::string answer = "disc:" + std::to_string(port_) + ",9000,J8";
  EXPECT_EQ(wbclient::Discover(discovery_port_, "disc", at_once), answer);
  EXPECT_TRUE(HasTraceStarting(TracesUntil("Download refused"), "Download refused: the application is being stopped"))
      << "the event server is served, and the refusal says why";
  AnswerTheHeldStop(stop);
  ReleaseClose();
  ASSERT_TRUE(WaitFor([] { return Runtime().vmdb.load() == nullptr; }));
}

// The limit counts from the request, whatever it waited for: here a start
// whose driver's open holds it for 9 s, then the stop's own close.
TEST_F(HeldStopTest, AStopBehindAHeldStartIsAnsweredWithinItsLimitOfTheRequest) {
  StartRuntime();
  layout_.Control(kDriver, "exchange=values\nopen=hang\n");
  auto start = std::async(std::launch::async, [&] {
    return link_.Download(1, "Counter", CounterApp{.key = 0x11, .key2 = 0x22}.Build(), 300);
  });
  ASSERT_TRUE(WaitFor([&] { return layout_.Log(kDriver).find("hang-open 7") != std::string::npos; }));
  // Two stops: once one is answered at once (refused: a stop is pending),
  // the other has come and waits behind the start. The clock stands still
  // meanwhile (no cycle runs yet), so it came at `asked`.
  wbclient::TcpLink first, second;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(second.Connect(port_));
  const int64_t asked = clock_.NowNs();
  auto ask = [](wbclient::TcpLink& link) {
    return std::async(std::launch::async,
                      [&] { return link.Request(wbclient::StartFrame(5, false, false, "Counter"), seconds(60)); });
  };
  auto stop_one = ask(first);
  auto stop_two = ask(second);
  ASSERT_TRUE(WaitFor([&] {
    return stop_one.wait_for(milliseconds(0)) == std::future_status::ready ||
           stop_two.wait_for(milliseconds(0)) == std::future_status::ready;
  }));
  const bool one_refused = stop_one.wait_for(milliseconds(0)) == std::future_status::ready;
  auto& refused = one_refused ? stop_one : stop_two;
  auto& stop = one_refused ? stop_two : stop_one;
  const auto refusal = refused.get();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(wbclient::StatusOf(*refusal), 1) << "a second stop is refused at once";
  clock_.Advance(9000 * SteppedClock::kMs);
  layout_.Control(kDriver, "exchange=values\nclose=hang\n");
  ASSERT_EQ(start.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(start.get(), 0) << "the start ended within its own limit";
  ASSERT_TRUE(WaitFor([&] { return layout_.Log(kDriver).find("hang-close 7") != std::string::npos; }))
      << "the stop runs and its close holds it";
  // The cycle's sleeps moved the clock a little since; 10 s after the
  // request is not yet reached.
  clock_.Advance(std::max<int64_t>(0, asked + 9900 * SteppedClock::kMs - clock_.NowNs()));
  EXPECT_EQ(stop.wait_for(milliseconds(300)), std::future_status::timeout) << "not before its limit";
  clock_.Advance(200 * SteppedClock::kMs);
  ASSERT_EQ(stop.wait_for(seconds(10)), std::future_status::ready) << "answered 10 s after it came, not 19 s";
  const auto reply = stop.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(wbclient::StatusOf(*reply), 1);
  ReleaseClose();
  ASSERT_TRUE(WaitFor([] { return Runtime().vmdb.load() == nullptr; })) << "the stop ends by itself";
}

TEST_F(HeldStopTest, TheStopAnswersAndThePortsKeepServingUntilTheCloseReturns) {
  ASSERT_NO_FATAL_FAILURE(HoldAStop());
  EXPECT_TRUE(HasTraceStarting(TracesUntil("Stop given up"),
                               "Stop given up after 10000 ms: the stop has not come back from the I/O drivers' close."))
      << "the event server is served, and the trace names the step";

  EXPECT_EQ(link_.Status(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0)), 1) << "a request on the VMDB is refused";
  // No VMDB to answer a Modbus frame from: it is dropped, and what comes
  // after it on the connection is served.
  ASSERT_TRUE(link_.Send(wbclient::MbapFrame(1, 1, {0x03, 0x00, 0x00, 0x00, 0x01})));
  EXPECT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 1) << "a later stop answers at once";
  EXPECT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "Counter")), 1) << "nothing starts over it";
  const std::string answer = "disc:" + std::to_string(port_) + ",9000,J8";
  EXPECT_EQ(wbclient::Discover(discovery_port_, "disc", milliseconds(3000)), answer);

  ReleaseClose();
  EXPECT_TRUE(HasTraceStarting(TracesUntil("Application stopped"), "Application stopped"))
      << "the stop ends by itself";
  ASSERT_TRUE(WaitFor([] { return Runtime().vmdb.load() == nullptr; }));
  EXPECT_TRUE(std::filesystem::exists(layout_.path() / "j8.hot"));
  ASSERT_EQ(link_.Status(wbclient::StartFrame(7, false, false, "Counter")), 0) << "a warm start resumes it";
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
  EXPECT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 0) << "and a stop stops it";
}

TEST_F(HeldStopTest, ATerminateDuringTheHeldStopEndsTheRuntimeInOrderOnceTheCloseReturns) {
  const testing_support::TraceCapture traces;
  ASSERT_NO_FATAL_FAILURE(HoldAStop());
  link_.Close();
  auto terminate = std::async(std::launch::async, [&] { TerminateRuntime(); });
  // What the held stop still uses is freed by it, not under it.
  EXPECT_EQ(terminate.wait_for(milliseconds(300)), std::future_status::timeout);
  ReleaseClose();
  ASSERT_EQ(terminate.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(Runtime().vmdb.load(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(layout_.path() / "j8.hot"));
  EXPECT_EQ(traces.Count("Application stopped\n\n"), 1) << "stopped once, by the held stop";
  traces.Clear();
}

}  // namespace
}  // namespace velmora
