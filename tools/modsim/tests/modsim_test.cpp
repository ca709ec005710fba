// modsim on a socat pty pair, driven through the other end of the pair as a
// serial driver would: the system requests, checksum modes, silence where a
// real line stays silent, every fault kind and the backplane's slot choice.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane.h"
#include "modsim_process.h"
#include "module_command.h"

namespace velmora::modsim {
namespace {

// The host end of the line.
class HostLine {
 public:
  explicit HostLine(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios settings{};
    if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(fd_, TCSANOW, &settings);
    }
  }
  ~HostLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Write(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // What arrives until a CR (included) or `limit` bytes, or until `wait_ms`
  // pass without a byte.
  std::string Read(int wait_ms = 3000, size_t limit = 512) {
    std::string got;
    while (got.size() < limit && (got.empty() || got.back() != '\r')) {
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, wait_ms) <= 0) break;
      char c;
      if (read(fd_, &c, 1) == 1) got += c;
    }
    return got;
  }
  // A request and its reply.
  std::string Ask(const std::string& request, int wait_ms = 3000) {
    Write(request + "\r");
    return Read(wait_ms);
  }

 private:
  int fd_;
};

std::string Summed(const std::string& text) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", modules::Checksum(text.data(), static_cast<uint32_t>(text.size())));
  return text + digits;
}

class ModsimTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready());
    ASSERT_TRUE(host_.ok());
    ASSERT_EQ(sim_.Send(R"({"op":"module","address":1,"name":"B08P","type":48,"cc":6,"ff":2})"), R"({"ok":true})");
    ASSERT_EQ(sim_.Send(R"({"op":"module","address":10,"name":"T01","checksum":true})"), R"({"ok":true})");
  }
  // The silence is how long the test waits for a byte that should not come.
  static constexpr int kSilenceMs = 300;

  ModsimProcess sim_{VELMORA_MODSIM, 7};
  HostLine host_{sim_.host_path()};
};

TEST_F(ModsimTest, AnswersTheSystemRequests) {
  EXPECT_EQ(host_.Ask("~011"), "!01\r");
  EXPECT_EQ(host_.Ask("~013164"), "!01\r");
  EXPECT_EQ(host_.Ask("$01M"), "!01B08P\r");
  EXPECT_EQ(host_.Ask("$012"), "!01300602\r");
  EXPECT_EQ(host_.Ask("%0101300642"), "!01\r");
  EXPECT_EQ(host_.Ask("$01X"), "?01\r");
  EXPECT_EQ(sim_.Send(R"({"op":"state","address":1})"),
            R"({"address":1,"name":"B08P","type":48,"cc":6,"ff":66,"watchdog":"3164","resets":1,"faults":0})");
  // The checksum module answers with a checksum.
  EXPECT_EQ(host_.Ask(Summed("$0AM")), Summed("!0AT01") + "\r");
  // A configuration write with another address moves the module.
  EXPECT_EQ(host_.Ask("%0102300600"), "!02\r");
  EXPECT_EQ(host_.Ask("$02M"), "!02B08P\r");
  EXPECT_EQ(sim_.Send(R"({"op":"log"})"),
            R"({"log":["~011","~013164","$01M","$012","%0101300642","$01X",")" + Summed("$0AM") +
                R"(","%0102300600","$02M"],"broadcasts":0})");
}

TEST_F(ModsimTest, SilentWhereARealLineIsSilent) {
  host_.Write("$05M\r");                // nobody at address 5
  host_.Write("$0AM\r");                // checksum module, no checksum
  host_.Write("$0AM00\r");              // checksum module, wrong checksum
  host_.Write("~**\r");                 // host alive
  EXPECT_EQ(host_.Read(kSilenceMs), "");
  EXPECT_EQ(sim_.Send(R"({"op":"log"})"), R"({"log":["$05M","$0AM","$0AM00","~**"],"broadcasts":1})");
  EXPECT_EQ(host_.Ask("$01M"), "!01B08P\r");  // and it still serves
}

TEST_F(ModsimTest, InjectsFaultsIntoTheNextReplies) {
  const auto fault = [&](const std::string& kind, const std::string& more = "") {
    ASSERT_EQ(sim_.Send(R"({"op":"fault","address":1,"kind":")" + kind + "\"" + more + "}"), R"({"ok":true})");
  };
  fault("silence", R"(,"count":2)");
  host_.Write("$01M\r");
  EXPECT_EQ(host_.Read(kSilenceMs), "");
  host_.Write("$01M\r");
  EXPECT_EQ(host_.Read(kSilenceMs), "");
  EXPECT_EQ(host_.Ask("$01M"), "!01B08P\r");

  fault("refuse");
  EXPECT_EQ(host_.Ask("$01M"), "?01\r");
  fault("lone_bang");
  EXPECT_EQ(host_.Ask("$01M"), "!\r");
  fault("wrong_id", R"(,"text":"B07")");
  EXPECT_EQ(host_.Ask("$01M"), "!01B07\r");
  fault("wrong_address");
  EXPECT_EQ(host_.Ask("$01M"), "!02B08P\r");
  fault("bad_checksum");
  EXPECT_EQ(host_.Ask("~011"), "!0183\r");  // the sum of "!01" is 0x82
  fault("overlong");
  host_.Write("$01M\r");
  EXPECT_EQ(host_.Read(3000, 128), std::string(128, 'X'));
  fault("stray", R"(,"text":"#!")");
  EXPECT_EQ(host_.Ask("~011"), "#!!01\r");

  fault("split", R"(,"ms":150)");
  host_.Write("$01M\r");
  EXPECT_EQ(host_.Read(3000, 4), "!01B");  // the first half at once
  EXPECT_EQ(host_.Read(3000), "08P\r");

  fault("delay", R"(,"ms":200)");
  const auto start = std::chrono::steady_clock::now();
  host_.Write("$01M\r");
  EXPECT_EQ(host_.Read(kSilenceMs / 3), "");  // not yet
  EXPECT_EQ(host_.Read(3000), "!01B08P\r");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  EXPECT_EQ(sim_.Send(R"({"op":"fault","address":1,"kind":"melt"})"), R"({"ok":false,"error":"unknown fault kind"})");
  EXPECT_EQ(sim_.Send(R"({"op":"fault","address":7,"kind":"silence"})"),
            R"({"ok":false,"error":"no module at that address"})");
  EXPECT_EQ(sim_.Send("not json"), R"({"ok":false,"error":"not a JSON object"})");
}

TEST_F(ModsimTest, CannedRepliesForChannelRequests) {
  ASSERT_EQ(sim_.Send(R"({"op":"reply","address":1,"request":"#","text":">+001.23-004.50"})"), R"({"ok":true})");
  EXPECT_EQ(host_.Ask("#01"), ">+001.23-004.50\r");
  ASSERT_EQ(sim_.Send(R"({"op":"reply","address":1,"request":"#"})"), R"({"ok":true})");
  EXPECT_EQ(host_.Ask("#01"), ">\r");  // the module's own reading again: no values set
}

TEST(ModsimBackplane, TheSelectedSlotPicksTheModule) {
  ModsimProcess sim(VELMORA_MODSIM, 7, true);
  ASSERT_TRUE(sim.ready());
  HostLine host(sim.host_path());
  ASSERT_EQ(sim.Send(R"({"op":"module","address":3,"slot":4,"name":"B08P"})"), R"({"ok":true})");
  ASSERT_EQ(sim.Send(R"({"op":"module","address":5,"slot":6,"name":"B11"})"), R"({"ok":true})");
  host.Write("$00M\r");
  EXPECT_EQ(host.Read(300), "");  // no slot selected
  ASSERT_EQ(sim.Send(R"({"op":"select","slot":4})"), R"({"ok":true})");
  EXPECT_EQ(host.Ask("$00M"), "!00B08P\r");
  ASSERT_EQ(sim.Send(R"({"op":"select","slot":6})"), R"({"ok":true})");
  EXPECT_EQ(host.Ask("$00M"), "!00B11\r");
}

// The runtime's slot selection reaches modsim through the backplane both see.
TEST(ModsimBackplane, FollowsTheControllersSlotSelection) {
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("modsim-backplane-" + std::to_string(getpid()))).string();
  { std::ofstream(file) << "length 9\n"; }
  setenv("KOVSDK_BACKPLANE", file.c_str(), 1);
  kovsim_BackplaneReset();
  {
    ModsimProcess sim(VELMORA_MODSIM, 7, true);
    ASSERT_TRUE(sim.ready());
    HostLine host(sim.host_path());
    ASSERT_EQ(sim.Send(R"({"op":"module","address":3,"slot":4,"name":"B08P"})"), R"({"ok":true})");
    kov_ChangeSlot(4);
    EXPECT_EQ(host.Ask("$00M"), "!00B08P\r");
    kov_ChangeSlot(5);
    host.Write("$00M\r");
    EXPECT_EQ(host.Read(300), "");
    EXPECT_EQ(sim.Send(R"({"op":"select","slot":99})"), R"({"ok":false,"error":"no such slot on the backplane"})");
  }
  unsetenv("KOVSDK_BACKPLANE");
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".live");
}

}  // namespace
}  // namespace velmora::modsim
