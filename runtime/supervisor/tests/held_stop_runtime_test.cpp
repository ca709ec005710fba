// A stop that a driver's close holds, as a workbench on loopback TCP meets it:
// the stop request answers 1 once the stop's limit (10000 ms of the stepped
// clock) has passed; the workbench port, Modbus frames on it, discovery and
// the event server keep being served meanwhile; once the close returns the
// stop ends by itself and a warm start resumes the application. A terminate
// asked for during the held stop waits for the stop, not on a lock, and ends
// the runtime in order once the close returns.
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

  // The counter application running with the test driver, an event client
  // taking traces, and a workbench stop that the driver's close holds,
  // answered once the clock has passed the stop's limit.
  void HoldAStop() {
    StartRuntime();
    ASSERT_EQ(link_.Download(1, "Counter", CounterApp{.key = 0x11, .key2 = 0x22}.Build(), 300), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
    ASSERT_TRUE(events_.Connect(EventServerLocalPort(Runtime().event_server)));
    ASSERT_TRUE(events_.Receive().has_value()) << "the server's first frame";
    ASSERT_TRUE(events_.Request(evclient::RequestOptions().Mask(evclient::kMaskTraces)));

    layout_.Control(kDriver, "exchange=values\nclose=hang\n");
    auto stop = std::async(std::launch::async,
                           [&] { return link_.Request(wbclient::StartFrame(5, false, false, "Counter"), seconds(60)); });
    const bool held = WaitFor([&] { return layout_.Log(kDriver).find("hang-close 7") != std::string::npos; });
    clock_.Advance(int64_t{kStopGiveUpMs} * SteppedClock::kMs);
    if (!held) ReleaseClose();  // so that the request ends before the test does
    ASSERT_TRUE(held);
    ASSERT_EQ(stop.wait_for(seconds(20)), std::future_status::ready);
    const auto reply = stop.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wbclient::StatusOf(*reply), 1) << "the stop answers";
  }
  void ReleaseClose() { layout_.Control(kDriver, "exchange=values\n"); }
  std::vector<evclient::Item> TracesUntil(const std::string& start) {
    return evclient::Collect(events_, evclient::RequestOptions().Mask(evclient::kMaskTraces),
                             [&](const std::vector<evclient::Item>& got) { return HasTraceStarting(got, start); },
                             milliseconds(10000));
  }

  SteppedClock clock_;
  evclient::Link events_;
};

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
  auto terminate = std::async(std::launch::async, [] { RequestRuntimeTerminate(); });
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
