// The runtime main thread as a workbench sees it: a download over loopback
// TCP starts the application, a memory read watches its counter, stop and
// cold start requests run the life cycle, and terminate stops it in order.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "supervisor/runtime_config.h"
#include "supervisor_fixture.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::optional<int32_t> ReadCounter(wbclient::Link& link) {
  const auto reply = link.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
  if (!reply || reply->status != 0 || reply->data.size() != 12 || reply->data[0] != 0) return std::nullopt;
  const uint8_t* v = reply->data.data() + 8;
  return static_cast<int32_t>(v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24);
}

class RuntimeMainTest : public SupervisorTest {
 protected:
  void StartRuntime() {
    port_ = FreePort();
    RuntimeConfig config = DefaultRuntimeConfig();
    config.workbench_port = port_;
    std::ofstream(layout_.path() / "Config.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(&config), sizeof config);
    ASSERT_TRUE(StartRuntimeMainThread());
    ASSERT_TRUE(WaitFor([&] { return link_.Connect(port_, std::chrono::milliseconds(100)); }));
  }
  void TearDown() override {
    link_.Close();
    RequestRuntimeTerminate();
    SupervisorTest::TearDown();
  }

  uint16_t port_ = 0;
  wbclient::TcpLink link_;
};

TEST_F(RuntimeMainTest, DownloadStartsTheApplicationAndTheWorkbenchWatchesAndStopsIt) {
  StartRuntime();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle) << "nothing stored yet";
  EXPECT_EQ(GetActiveWorkbenchPort(), port_);

  ASSERT_EQ(link_.Download(1, "Counter", CounterApp{}.Build(), 300), 0);
  ASSERT_EQ(GetRuntimeState(), kRuntimeRunning) << "the end of a code download cold-starts it";
  const auto first = ReadCounter(link_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > *first + 3; })) << "the counter moves";
  EXPECT_EQ(link_.Status(wbclient::DownloadFrame(2, 1, "Counter", {})), 1)
      << "code cannot be downloaded while an application runs";

  ASSERT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  EXPECT_TRUE(fs::exists(layout_.path() / "j8.hot"));
  EXPECT_EQ(link_.Status(wbclient::StartFrame(5, false, false, "Counter")), 1) << "nothing to stop";

  ASSERT_EQ(link_.Status(wbclient::StartFrame(6, false, false, "Counter")), 0);
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  EXPECT_TRUE(WaitFor([&] { return ReadCounter(link_).value_or(0) > 0; }));
  EXPECT_EQ(link_.Status(wbclient::Frame(9, {})), 1) << "an unknown kind";

  link_.Close();
  RequestRuntimeTerminate();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle) << "terminate stops the application first";
}

TEST_F(RuntimeMainTest, StoredApplicationStartsWithTheRuntimeAndOperatorButtonsWork) {
  StoreApplication(CounterApp{});
  StartRuntime();
  ASSERT_TRUE(WaitFor([] { return GetRuntimeState() == kRuntimeRunning; }));
  StopRunningApplication();
  EXPECT_EQ(GetRuntimeState(), kRuntimeIdle);
  StartStoredApplication();
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
  StartStoredApplication();  // already running: nothing happens
  EXPECT_EQ(GetRuntimeState(), kRuntimeRunning);
}

}  // namespace
}  // namespace velmora
