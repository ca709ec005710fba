// The demo application as the README shows it: run by the main program as its
// own process and reached from outside, the counter and the restart request
// through mbpoll on the workbench port, and with --opcua through an OPC UA
// client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "missing_tool.h"
#include "ua_test_client.h"
#include "workbench_client/runtime_process.h"

namespace {

namespace fs = std::filesystem;
namespace ua = velmora::ua;
using Clock = std::chrono::steady_clock;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[1024];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A TCP port nobody listens on right now.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class DemoApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kMbpoll, X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "mbpoll missing (scripts/deps.sh installs it)";
  }

  // Writes the demo with `options` into the program directory and starts it.
  void Start(const std::string& options) {
    const std::string command = std::string(MAKE_DEMO_APP) + " '" + runtime_.dir().string() + "' " + options;
    ASSERT_NE(Output(command).find("j8.cod"), std::string::npos);
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
  }

  void Install(const char* file, const fs::path& name) {
    fs::create_directories((runtime_.dir() / name).parent_path());
    fs::copy_file(file, runtime_.dir() / name);
  }

  // mbpoll on unit 1: the value of the first reference it read, "written"
  // after a write of `values`, or its whole output.
  std::string Mbpoll(const std::string& options, const std::string& values = "") {
    std::ostringstream command;
    command << kMbpoll << " -m tcp -p " << runtime_.workbench_port() << " -a 1 -1 -o 0.5 " << options << " 127.0.0.1 "
            << values;
    const std::string output = Output(command.str());
    if (output.find("Written") != std::string::npos) return "written";
    const size_t value = output.find_first_not_of(" \t", output.find("[1]:") + 4);
    if (output.find("[1]:") == std::string::npos || value == std::string::npos) return output;
    return output.substr(value, output.find('\n', value) - value);
  }

  // The counter in holding registers 0-1 (mbpoll's references 1-2, low word
  // first); -1 while the application does not answer.
  long Counter() {
    const std::string value = Mbpoll("-t 4:int -r 1");
    char* end = nullptr;
    const long counter = std::strtol(value.c_str(), &end, 10);
    return end != value.c_str() ? counter : -1;
  }

  // Waits (bounded) until the counter has moved past `above`.
  long CounterAbove(long above) {
    long counter = Counter();
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); counter <= above && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      counter = Counter();
    }
    return counter;
  }

  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
};

TEST_F(DemoApp, CountsAndTakesTheRestartRequestThroughModbus) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const long first = CounterAbove(0);
  ASSERT_GT(first, 0) << runtime_.Log();
  EXPECT_GT(CounterAbove(first), first);
  EXPECT_EQ(Mbpoll("-t 0 -r 1"), "0");
  // Without --restart the request is only a BOOL.
  EXPECT_EQ(Mbpoll("-t 0 -r 1", "1"), "written");
  EXPECT_EQ(Mbpoll("-t 0 -r 1"), "1");
}

TEST_F(DemoApp, ServesCounterAndRestartOverOpcUa) {
  Install(FB_KOV_LIBRARY, "FB/Fb_Kov.dll");
  Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(Start("--restart --opcua " + std::to_string(port)));
  const long counted = CounterAbove(0);
  ASSERT_GT(counted, 0) << "the restart block runs beside the counter\n" << runtime_.Log();

  ua::test::UaTestClient client;
  bool connected = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !connected && Clock::now() < deadline;) {
    connected = client.connect(port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected && client.hello() && client.openChannel()) << runtime_.Log();
  ASSERT_EQ(client.createSession(), ua::kGood);
  ASSERT_EQ(client.activateAnonymous(), ua::kGood);
  ua::UaDataValue value;
  ASSERT_EQ(client.read(ua::UaNodeId(10001, 2), 13, &value), ua::kGood);
  int32_t counter = 0;
  EXPECT_EQ(value.value.toInt32(&counter), ua::kGood);
  EXPECT_GT(counter, 0);
  ua::UaVariant no;
  no.setBool(false);
  ua::StatusCode result = ua::kBad;
  ASSERT_EQ(client.write(ua::UaNodeId(10001, 2), no, &result), ua::kGood);
  EXPECT_EQ(result, 0x803B0000u) << "Bad_NotWritable: the counter is read only";
  // An anonymous session has the variable's own access. (The user "op"
  // needs a password encrypted for the server, which this client never sends.)
  ASSERT_EQ(client.write(ua::UaNodeId(10002, 2), no, &result), ua::kGood);
  EXPECT_EQ(result, ua::kGood) << "the restart request is writable";
  client.disconnect();
}

}  // namespace
