// The serial alive link over a socat pty pair mapped to COM5: the passive
// side's alive state follows the frames the test plays; the active side's
// frames carry the unit's LAN settings. Every pass tells the role machine
// whether a whole frame of the partner came. The link's passes run on a
// pass thread, as on the controller.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/trace_print.h"
#include "redundancy/alive_frame.h"
#include "redundancy/pass_thread.h"
#include "redundancy/role_feed.h"
#include "redundancy/serial_alive_link.h"
#include "redundancy/tests/layer_fixture.h"
#include "redundancy/tests/trace_collector.h"
#include "supervisor/runtime_config.h"
#include "workbench_client/pty_pair.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace redundancy_testing;

class SerialAliveLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("alive_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    world_.SetLan(1, "192.168.1.10");
    world_.SetLan(2, "10.0.0.10");
    pair_ = std::make_unique<wbclient::PtyPair>(dir_, 5);
    ASSERT_TRUE(pair_->ok()) << "socat pty pair";
    ClearTraces();
    SetTraceOutput(CollectTrace);
    SetLanChangedFlag(0);
  }
  void TearDown() override {
    StopPlaying();
    passes_.Stop();
    link_.Close();
    SetTraceOutput(TraceToStandardError);
    pair_.reset();
    unsetenv("KOVSDK_COM5");
    std::filesystem::remove_all(dir_);
  }
  bool OpenAndRun(const char* config) {
    if (!link_.Open(config)) return false;
    return passes_.Start([this] { return link_.Pass(); }, kPriorityAboveNormal);
  }
  AliveFrame OwnFrame() {
    uint32_t lan1[2] = {0, 0}, lan2[2] = {0, 0};
    world_.LanSetting(1, lan1);
    world_.LanSetting(2, lan2);
    return MakeAliveFrame(lan1, lan2);
  }
  // Plays the partner: `frame` every 50 ms, optionally in two pieces.
  void Play(const AliveFrame& frame, bool split) {
    StopPlaying();
    playing_ = true;
    player_ = std::thread([this, frame, split] {
      const std::string bytes(reinterpret_cast<const char*>(frame.bytes), kAliveFrameSize);
      while (playing_) {
        if (split) {
          pair_->Send(bytes.substr(0, 7));
          std::this_thread::sleep_for(5ms);
          pair_->Send(bytes.substr(7));
        } else {
          pair_->Send(bytes);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void StopPlaying() {
    playing_ = false;
    if (player_.joinable()) player_.join();
  }
  // The passes told of so far that found a whole frame of the partner, and
  // those that did not.
  size_t SerialPasses(bool whole) {
    size_t n = 0;
    for (const Observation& o : told_.All()) n += o.what == Seen::kSerialPass && (o.a != 0) == whole;
    return n;
  }

  std::filesystem::path dir_;
  std::unique_ptr<wbclient::PtyPair> pair_;
  TestWorld world_;
  RoleFeed feed_;
  SerialAliveLink link_{&world_, &feed_};
  PassThread passes_;
  FeedLog told_{&feed_};
  std::atomic<bool> playing_{false};
  std::thread player_;
};

TEST_F(SerialAliveLinkTest, ReceiverStateGoesAliveDeadAliveAndWrongCrcStillCounts) {
  EXPECT_EQ(link_.alive_state(), kAliveNone) << "before the link is opened";
  ASSERT_TRUE(OpenAndRun("COM5,115200,N,8,1"));
  // A pass without a frame is told once its whole window has passed, however
  // late the pass thread runs: waited for, and the state read after it.
  ASSERT_TRUE(WaitFor([&] { return SerialPasses(false) >= 1; })) << "the passes without a frame are told";
  EXPECT_EQ(link_.alive_state(), kAliveNone) << "no frame seen: not dead either";
  EXPECT_EQ(CountTraces("A> Alive dead"), 0);

  Play(OwnFrame(), true);
  ASSERT_TRUE(WaitFor([&] { return link_.alive_state() == kAliveUp; })) << "frames in two pieces are collected";
  EXPECT_GE(SerialPasses(true), 1u);
  StopPlaying();
  ASSERT_TRUE(WaitFor([&] { return link_.alive_state() == kAliveDead; }));
  EXPECT_GE(CountTraces("A> Alive dead"), 1);

  AliveFrame damaged = OwnFrame();
  damaged.bytes[17] ^= 0xFF;
  Play(damaged, false);
  EXPECT_TRUE(WaitFor([&] { return link_.alive_state() == kAliveUp; })) << "a wrong CRC is still a sign of life";
  EXPECT_EQ(CountTraces("A> Update IPs"), 0) << "its LAN fields are not used";
}

TEST_F(SerialAliveLinkTest, OtherLanSettingsAreReportedWithEveryFrame) {
  ASSERT_TRUE(OpenAndRun("COM5,115200,N,8,1"));
  Play(OwnFrame(), false);
  ASSERT_TRUE(WaitFor([&] { return link_.alive_state() == kAliveUp; }));
  EXPECT_EQ(CountTraces("A> Update IPs"), 0) << "the same settings on both units";
  StopPlaying();

  const uint32_t lan1[2] = {0x0A01A8C0u, 0x00FFFFFFu}, lan2[2] = {0x0A00000Au, 0x000000FFu};
  Play(MakeAliveFrame(lan1, lan2), false);
  EXPECT_TRUE(WaitFor([] { return CountTraces("A> Update IPs") >= 3; }));
  EXPECT_EQ(GetLanChangedFlag(), 1u);
}

// The sender writes its frame over and over, and reads the line meanwhile:
// a partner's frame while this unit sends is a second active unit, which the
// role machine is told of.
TEST_F(SerialAliveLinkTest, SenderWritesItsFrameAndHearsASecondSender) {
  ASSERT_TRUE(OpenAndRun("COM5,115200,N,8,1"));
  link_.StartSending();
  pair_->Drain();
  const std::string got = pair_->Receive(2 * kAliveFrameSize);
  ASSERT_EQ(got.size(), 2 * kAliveFrameSize);
  const AliveFrame own = OwnFrame();
  EXPECT_EQ(got.substr(0, kAliveFrameSize) == got.substr(kAliveFrameSize), true) << "the same frame again";
  // The drain may have cut into a frame; compare whatever alignment came.
  const std::string expected(reinterpret_cast<const char*>(own.bytes), kAliveFrameSize);
  EXPECT_NE((expected + expected).find(got.substr(0, kAliveFrameSize)), std::string::npos);
  EXPECT_EQ(link_.alive_state(), kAliveNone) << "a sender reports no partner state";

  const size_t whole_before = SerialPasses(true);
  Play(OwnFrame(), false);
  EXPECT_TRUE(WaitFor([&] { return SerialPasses(true) > whole_before; })) << "a second sender is heard";
  StopPlaying();
  link_.StopSending();
  EXPECT_EQ(CountTraces("A> Send alive"), 1);
  EXPECT_EQ(CountTraces("A> Stop alive"), 1);
}

TEST_F(SerialAliveLinkTest, ClosingFreesTheLineAndAMissingLineFails) {
  ASSERT_TRUE(OpenAndRun("COM5,115200,N,8,1"));
  passes_.Stop();
  link_.Close();
  EXPECT_TRUE(pair_->PortFree());
  EXPECT_EQ(CountTraces("A> Alive close"), 1);
  setenv("KOVSDK_COM6", (dir_ / "nothing").c_str(), 1);
  EXPECT_FALSE(link_.Open("COM6,115200,N,8,1"));
  EXPECT_EQ(CountTraces("A> Alive open fail: COM6,115200,N,8,1"), 1);
  unsetenv("KOVSDK_COM6");
}

}  // namespace
}  // namespace velmora
