// The driver's server as a client meets it: the library opened by the engine
// on a free port, browsed, read and written over the protocol by the layer's
// test client while the test runs the exchange as the cycle thread would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/io_node_access.h"
#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk_sim.h"
#include "ua_test_client.h"
#include "uagate_fixture.h"

namespace velmora::vada::ua::testing {
namespace {

namespace sdk = velmora::ua;

// One server for the whole suite: its close waits the driver's 3 seconds.
class UaServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    layout_ = new test_plugins::PluginLayout;
    layout_->Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
    kovsim_SetProgramDirectory(layout_->path().c_str());
    hooks_ = new IoHooks;
    port_ = FreePort();
    RootPayload root;
    root.users = R"([{"name": "op", "password": "secret"}, {"name": "ro", "password": "look", "write_auth": false}])";
    root.certificate = R"({"common_name": "test", "years_valid": 1})";
    tools::IoConfigWriter io;
    io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(EndpointPayload("127.0.0.1", port_, 1));
    io.SubGroup(FolderPayload("Plant"));
    io.Channel(kTypeDint, 1, 0, VariablePayload("count", 2));
    io.Channel(kTypeUsint, 1, 0, VariablePayload("setpoint", 1));
    io.Channel(kTypeUdint, 2, 0, VariablePayload("running", 3, 1));
    io.Channel(kTypeDint, 2, 0, VariablePayload("sessions", 0, 2));
    tools::CodeImageBuilder b = IoImage();
    b.SetSizing(tools::ValueTable::k8Bit, 4, 3, 0).SetSizing(tools::ValueTable::k32Bit, 4, 3, 0);
    built_ = new IoBuilt(io.BuildInto(b));
  }
  static void TearDownTestSuite() {
    if (built_->vmdb != nullptr) IoDriversClose(built_->vmdb);
    delete built_;
    delete hooks_;
    kovsim_SetProgramDirectory(nullptr);
    delete layout_;
  }
  static void Exchange() { IoDriversExchange(built_->vmdb, 1); }
  static int32_t& Dint(uint16_t i) { return *static_cast<int32_t*>(VarAddress(built_->vmdb, kTypeDint, i)); }
  static uint8_t& Usint(uint16_t i) { return *static_cast<uint8_t*>(VarAddress(built_->vmdb, kTypeUsint, i)); }
  static uint32_t& Udint(uint16_t i) { return *static_cast<uint32_t*>(VarAddress(built_->vmdb, kTypeUdint, i)); }

  static bool Connect(sdk::test::UaTestClient& client) {
    return client.connect(port_) && client.hello() && client.openChannel() && client.createSession() == sdk::kGood;
  }

  static test_plugins::PluginLayout* layout_;
  static IoHooks* hooks_;
  static IoBuilt* built_;
  static uint16_t port_;
};
test_plugins::PluginLayout* UaServerTest::layout_ = nullptr;
IoHooks* UaServerTest::hooks_ = nullptr;
IoBuilt* UaServerTest::built_ = nullptr;
uint16_t UaServerTest::port_ = 0;

TEST_F(UaServerTest, BrowseReadAndWriteTheApplication) {
  ASSERT_EQ(built_->result, 0);
  ASSERT_NE(port_, 0);
  Exchange();
  EXPECT_EQ(Udint(2), 1u) << "the server runs";
  sdk::test::UaTestClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_EQ(client.activateAnonymous(), sdk::kGood);

  std::vector<sdk::test::Reference> refs;
  ASSERT_EQ(client.browse(sdk::UaNodeId(85), &refs), sdk::kGood);
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [](const sdk::test::Reference& r) {
    return r.target == sdk::UaNodeId(10000, 2) && r.browseName == "Plant";
  }));
  ASSERT_EQ(client.browse(sdk::UaNodeId(10000, 2), &refs), sdk::kGood);
  std::vector<std::string> names;
  for (const auto& r : refs) {
    if (r.isForward && r.target.namespaceIndex() == 2) names.push_back(r.browseName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"count", "setpoint", "sessions"}));

  Dint(1) = 41;
  Exchange();
  sdk::UaDataValue value;
  ASSERT_EQ(client.read(sdk::UaNodeId(10001, 2), 13, &value), sdk::kGood);
  int32_t count = 0;
  EXPECT_EQ(value.value.toInt32(&count), sdk::kGood);
  EXPECT_EQ(count, 41);

  // Anonymous sessions have the variable's own access: setpoint is write-only.
  sdk::UaVariant byte;
  byte.setByte(200);
  sdk::StatusCode result = sdk::kBad;
  ASSERT_EQ(client.write(sdk::UaNodeId(10002, 2), byte, &result), sdk::kGood);
  EXPECT_EQ(result, sdk::kGood);
  Exchange();
  EXPECT_EQ(Usint(1), 200);
}

bool Reachable(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// The endpoint names 127.0.0.1: the server is not reachable on any other
// address (127.0.0.2 stands for them).
TEST_F(UaServerTest, ListensOnTheEndpointsHostOnly) {
  EXPECT_TRUE(Reachable("127.0.0.1", port_));
  EXPECT_FALSE(Reachable("127.0.0.2", port_));
}

TEST_F(UaServerTest, LogonsAndWriteRights) {
  sdk::test::UaTestClient client;
  ASSERT_TRUE(Connect(client));
  EXPECT_EQ(client.activateAnonymous("made-up"), 0x80210000u) << "a token policy the endpoint does not offer";
  EXPECT_EQ(client.activateUserName("op", "wrong"), 0x801F0000u);
  EXPECT_EQ(client.activateUserName("op", ""), 0x801F0000u);
  ASSERT_EQ(client.activateUserName("RO", "look"), sdk::kGood);
  sdk::UaVariant dint;
  dint.setInt32(5);
  sdk::StatusCode result = sdk::kGood;
  ASSERT_EQ(client.write(sdk::UaNodeId(10001, 2), dint, &result), sdk::kGood);
  // The server layer refuses a write the session's user access level lacks
  // as it refuses one the variable's own level lacks.
  EXPECT_EQ(result, 0x803B0000u) << "Bad_NotWritable for a user without write right";
  ASSERT_EQ(client.activateUserName("op", "secret"), sdk::kGood);
  ASSERT_EQ(client.write(sdk::UaNodeId(10001, 2), dint, &result), sdk::kGood);
  EXPECT_EQ(result, sdk::kGood);
  Exchange();
  EXPECT_EQ(Dint(1), 5);

  // The session count reaches a DINT channel and shows to clients as UInt32.
  EXPECT_GE(Dint(2), 1);
  sdk::UaDataValue sessions;
  ASSERT_EQ(client.read(sdk::UaNodeId(10003, 2), 13, &sessions), sdk::kGood);
  EXPECT_EQ(sessions.value.type(), sdk::BuiltInType::UInt32);
}

// A port another listener holds: the server does not start, and the trace
// names the port and the reason behind the status.
TEST(UaServerStart, APortInUseIsTracedWithTheReason) {
  test_plugins::PluginLayout layout;
  layout.Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
  kovsim_SetProgramDirectory(layout.path().c_str());
  IoHooks hooks;  // restores the trace output it found when it goes
  Traces().clear();
  SetTraceOutput(&CaptureTrace);
  Socket holder = kNoSocket;
  const uint16_t port = FreePort();
  ASSERT_EQ(TcpListen(port, 1, &holder), 0);
  RootPayload root;
  root.certificate = R"({"common_name": "test", "years_valid": 1})";
  tools::IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(EndpointPayload("127.0.0.1", port, 1));
  {
    IoBuilt built(io.BuildInto(IoImage()));
    EXPECT_EQ(built.result, 0) << "the application runs without its server";
    const std::string said = "UA Server Startup Failed.(" + std::to_string(static_cast<int32_t>(sdk::kBadInternalError)) +
                             ") TCP port " + std::to_string(port) + ": Address already in use";
    std::string all;
    for (const std::string& text : Traces()) all += text + "\n";
    EXPECT_NE(std::find(Traces().begin(), Traces().end(), said), Traces().end()) << all;
    if (built.vmdb != nullptr) IoDriversClose(built.vmdb);
  }
  SocketClose(holder);
  kovsim_SetProgramDirectory(nullptr);
}

}  // namespace
}  // namespace velmora::vada::ua::testing
