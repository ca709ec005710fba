// A workbench downloads, starts, watches, stops and warm-starts an
// application over loopback TCP, and talks to the server on a serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "workbench_client/workbench_client.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using wbclient::Bytes;

// Area number for the memory read in this test. Entries of this table are four bytes wide, so an
// index becomes a byte offset when multiplied by 4.
constexpr uint8_t kTable32Bit = 8;

// The counter read through the memory read (the table is little-endian).
std::optional<uint32_t> ReadCounter(wbclient::Link& link, uint32_t stamp = kAppStamp) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(7, kTable32Bit, kCounterIndex * 4, 4, stamp));
  // A refused read also comes back with status 0, but carries a single code byte as its data.
  // Success is therefore recognised by the size as well: eight header bytes beginning with code 0,
  // then the four value bytes, 12 in all.
  if (!reply || reply->id != 7 || reply->status != 0 || reply->data.size() != 12 || reply->data[0] != 0) {
    return std::nullopt;
  }
  const uint8_t* v = reply->data.data() + 8;
  // A uint8_t is promoted to int before shifting, so a top byte of 0x80 or more would reach the
  // sign bit. The cast makes that shift unsigned.
  return static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
}

// Polls up to 300 times with a 10 ms pause, so it waits about three seconds plus the time the
// predicate itself takes. The predicate runs again in each round and may store what it saw.
template <class Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 300; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WorkbenchEndToEnd, DownloadRunWatchStopAndWarmStart) {
  TempProgramDir dir;
  // The port is chosen first because the server and the link must both be given the same one.
  const uint16_t port = FreePort();
  FakeRuntime runtime(port);
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(port));

  const Bytes image = CounterApp().Build();
  ASSERT_EQ(link.Download(1, "Counter", image, 37), 0);  // odd pieces: frames need not align with anything
  EXPECT_EQ(ReadWhole(dir.File("j8.cod")), image);
  ASSERT_TRUE(runtime.running()) << "the end of a code download cold-starts the application";

  const auto first = ReadCounter(link);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, kCounterInitial);
  // A failed read counts as 0, which is never greater than an unsigned value, so only a real
  // reading can end the wait.
  EXPECT_TRUE(Eventually([&] { return ReadCounter(link).value_or(0) > *first + 5; })) << "the value changes";

  // Start kind 5 stops the application, 7 starts it warm and 6 starts it cold.
  ASSERT_EQ(link.Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  EXPECT_FALSE(runtime.running());
  const auto at_stop = ReadCounter(link);
  EXPECT_FALSE(at_stop.has_value()) << "no application: the read answers its error code";

  ASSERT_EQ(link.Status(wbclient::StartFrame(7, true, false, "Counter")), 0);
  EXPECT_EQ(runtime.last_start_kind(), 7);
  const auto warm = ReadCounter(link);
  ASSERT_TRUE(warm.has_value());
  // The counter was seen above first + 5 before the stop, so a value still above that shows it was
  // carried over and not reset.
  EXPECT_GT(*warm, *first + 5) << "a warm start keeps the values of the stopped application";

  // The counter runs on while we talk, so a freshly cold-started one could
  // catch up with a value read just after the warm start on a loaded machine:
  // let the warm one run well ahead first.
  uint32_t before_cold = 0;
  // The lambda keeps its latest reading in before_cold, so the comparison after the cold start
  // uses the very value that ended the wait.
  EXPECT_TRUE(Eventually([&] { return (before_cold = ReadCounter(link).value_or(0)) > *warm + 500; }));
  ASSERT_EQ(link.Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  ASSERT_EQ(link.Status(wbclient::StartFrame(6, false, false, "Counter")), 0);
  EXPECT_LT(ReadCounter(link).value_or(0), before_cold) << "a cold start begins from the initial values";
  // The end of the download, the warm start and the cold start count as starts. The two stops do
  // not.
  EXPECT_EQ(runtime.starts(), 3);
}

TEST(WorkbenchEndToEnd, DownloadThatClaimsMoreDataThanItCarriesIsRefused) {
  TempProgramDir dir;
  const uint16_t port = FreePort();
  FakeRuntime runtime(port);
  wbclient::TcpLink link;
  ASSERT_TRUE(link.Connect(port));
  // The first argument is the step of the download: 2 opens it, 3 carries a piece and 4 ends it.
  ASSERT_EQ(link.Status(wbclient::DownloadFrame(2, 1, "App", {})), 0);
  Bytes lying = wbclient::DownloadFrame(3, 1, "App", {1, 2, 3});
  // Only the length field changes. The frame itself still carries three bytes, so the server has
  // to compare the claim with what arrived.
  lying[9] = 200;  // the length field claims 200 bytes
  EXPECT_EQ(link.Status(lying), 1);
  EXPECT_TRUE(ReadWhole(dir.File("j8.cod")).empty());
  EXPECT_EQ(link.Status(wbclient::DownloadFrame(4, 1, "App", {})), 1) << "an empty code file does not start";
}

// The serial channel on a pty: the server holds the slave end as COM7.
class SerialChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The slave end can be opened only after grantpt and unlockpt have succeeded on the master.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    termios raw{};
    tcgetattr(master_, &raw);
    // Raw mode turns off echo, newline translation and signal characters, which would otherwise
    // alter binary frames on their way through the pty.
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    // This must be set before a test constructs its FakeRuntime, which looks for COM7 when it
    // opens the line.
    setenv("KOVSDK_COM7", ptsname(master_), 1);
  }
  // Runs after the test body's locals are gone, so the runtime and the link are destroyed before
  // the master end closes.
  void TearDown() override {
    unsetenv("KOVSDK_COM7");
    close(master_);
  }
  int master_ = -1;
};

TEST_F(SerialChannel, EngineFramesCarryTheirCrcBothWays) {
  TempProgramDir dir;
  FakeRuntime runtime(0, "COM7,115200,N,8,1");
  ASSERT_EQ(runtime.serial_slot_flags_at_open(), kSlotInUse | kSlotSerial);
  wbclient::SerialLink link(master_);

  const auto alive = link.RequestSerial(wbclient::AliveFrame());
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->kind, 21);
  EXPECT_EQ(wbclient::StatusOf(*alive), 0);

  const Bytes image = CounterApp().Build();
  EXPECT_EQ(link.RequestSerial(wbclient::DownloadFrame(2, 1, "Counter", {})).has_value(), true);
  // Sends the image in pieces of 500 bytes, the last one shorter: 1200 bytes would go as 500, 500
  // and 200. Each piece must be acknowledged before the next is sent.
  for (size_t at = 0; at < image.size(); at += 500) {
    const Bytes piece(image.begin() + at, image.begin() + std::min(image.size(), at + 500));
    const auto reply = link.RequestSerial(wbclient::DownloadFrame(3, 1, "Counter", piece));
    ASSERT_TRUE(reply && wbclient::StatusOf(*reply) == 0);
  }
  const auto end = link.RequestSerial(wbclient::DownloadFrame(4, 1, "Counter", {}));
  ASSERT_TRUE(end && wbclient::StatusOf(*end) == 0);
  EXPECT_TRUE(runtime.running());

  const auto check = link.RequestSerial(wbclient::ConnectionCheckFrame(3, std::nullopt));
  ASSERT_TRUE(check.has_value());
  const auto ext = wbclient::ExtendedReplyOf(*check);
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->data, (Bytes{0x23, 0x28, 0, 0, 0, 0}));
}

TEST_F(SerialChannel, CorruptFrameIsDroppedAndTheNextOneServed) {
  TempProgramDir dir;
  FakeRuntime runtime(0, "COM7,115200,N,8,1");
  wbclient::SerialLink link(master_);
  Bytes bad = wbclient::SerialFrame(wbclient::AliveFrame());
  bad.back() ^= 0xFF;
  ASSERT_TRUE(link.Send(bad));
  // Silence is the expected result here, so the wait is kept short. The request that follows on
  // the same line shows that the dropped frame left nothing behind to spoil the next one.
  EXPECT_FALSE(link.Receive(300ms).has_value());
  const auto alive = link.RequestSerial(wbclient::AliveFrame());
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(wbclient::StatusOf(*alive), 0);
}

}  // namespace
}  // namespace velmora::testing
