// The OPC UA driver in the running program: an application whose I/O tree
// publishes its variables, run by the program itself, driven from outside by
// node-opcua-client (tools/opcua_peer/uagate_peer.js, installed into the build
// tree by tools/opcua_peer/install.sh; skipped when it is not there).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "bounded_wait.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "io_built_vmdb.h"
#include "missing_tool.h"
#include "ua_params.h"
#include "uagate_fixture.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora::vada::ua::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::WaitFor;

// Each cycle counts in DINT 1 and answers the setpoint (DINT 3) plus one in
// DINT 4; DINT 2 holds the constant 1.
std::vector<uint8_t> Application(uint16_t port, bool anonymous) {
  RootPayload root;
  root.words[ServerParams::kAnonymousLogons] = anonymous ? 1 : 0;
  // The list and the user certificates made below meet by name: "op" has an entry and "nobody" has
  // none. "ro" can log on but carries no write right.
  root.users = R"([{"name": "op", "password": "secret"}, {"name": "ro", "password": "look", "write_auth": false}])";
  root.certificate = R"({"common_name": "velmora-test", "years_valid": 1})";
  root.words[10] = 1;  // certificate logons
  tools::IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(EndpointPayload("127.0.0.1", port, 1));
  io.SubGroup(FolderPayload("Plant"));
  // The number after the name is the access: 1 is write only, 2 is read and write, and other
  // values such as 0 read only. A third number makes a system channel, 1 for the running state and
  // 2 for the session count.
  io.Channel(kTypeDint, 1, 0, VariablePayload("count", 0));
  io.Channel(kTypeDint, 3, 0, VariablePayload("setpoint", 2));
  io.Channel(kTypeDint, 4, 0, VariablePayload("result", 0));
  io.Channel(kTypeReal, 5, 0, VariablePayload("level", 1));
  io.Channel(kTypeUdint, 6, 0, VariablePayload("sessions", 3, 2));
  io.SubGroup(FolderPayload("Info"));
  io.Channel(kTypeBool, 1, 0, VariablePayload("flag", 0));
  io.Channel(kTypeSint, 2, 0, VariablePayload("small", 0));
  io.Channel(kTypeInt, 1, 0, VariablePayload("word", 0));
  io.Channel(kTypeLreal, 1, 0, VariablePayload("big", 0));
  io.Channel(kTypeString, 1, 0, VariablePayload("name", 0));
  io.Channel(kTypeUdint, 7, 0, VariablePayload("running", 0, 1));

  tools::CodeImageBuilder b = IoImage();
  b.SetName("UaPlant").SetPeriodUs(10000);
  // Each table must reach past the highest index the tree and the program use, which is 7 among
  // the 32-bit values.
  b.SetSizing(tools::ValueTable::k8Bit, 4, 3, 0).SetSizing(tools::ValueTable::k16Bit, 4, 2, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 10, 8, 0).SetSizing(tools::ValueTable::k64Bit, 4, 2, 0);
  b.SetSizing(tools::ValueTable::kString, 4, 2, 0).AddStringSize(40);
  // Negative start values go in as bit patterns: 0xFF is SINT -1, and -300 becomes 0xFED4.
  b.AddInitial8(1, 1).AddInitial8(2, 0xFF).AddInitial16(1, static_cast<uint16_t>(-300));
  b.AddInitial32(2, 1).AddInitial64(1, std::bit_cast<uint64_t>(2.25)).AddInitialString(1, "hello");
  // The first operand is the target. DINT 1 grows by DINT 2, and DINT 4 becomes DINT 3 plus DINT
  // 2, so a setpoint of 41 gives the result 42.
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("ADD.DINT", {4, 3, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return io.BuildInto(b.SetExtensionLevel(25));
}

// Tells by a real TCP connection, dropped at once without sending a byte, whether something
// accepts on the loopback port. If no socket can be made, connect fails on -1 and the answer is
// false.
bool Listening(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

// A self-signed user certificate "<name>.der" with its key "<name>.pem".
bool MakeUserCertificate(const fs::path& folder, const std::string& name, const std::string& common_name) {
  // The paths stand between single quotes for the shell, so neither the folder nor the names may
  // contain one.
  const std::string base = (folder / name).string();
  // With -nodes the key is written without a passphrase, so nothing prompts for one during the
  // test.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + common_name +
                              "' -keyout '" + base + ".pem' -outform DER -out '" + base + ".der' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The script's output and exit status; it bounds its own run.
int RunPeer(const std::string& modules, uint16_t port, const fs::path& user_certificates, const std::string& mode,
            std::string* output) {
  // NODE_PATH lets the script find modules installed outside its own folder. The mode is not
  // quoted, so an empty one adds no argument at all.
  const std::string command = "NODE_PATH='" + modules + "' node '" + OPCUA_UAGATE_PEER_SCRIPT + "' " +
                              std::to_string(port) + " '" + user_certificates.string() + "' " + mode + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  // The pipe is drained to its end before pclose waits for the child. Waiting first could hang,
  // because a child blocked on a full pipe does not exit.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = ::pclose(pipe);
  // A script killed by a signal has no exit status and counts as -1, so it cannot pass for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the real program in a folder of its own. SetUp installs the driver there and picks the
// port, Serve writes the application and starts it, and Peer then runs the script against that
// port.
class RuntimeUaGate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(modules_ + "/node-opcua-client"))
      SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed in " << modules_ << " (tools/opcua_peer/install.sh)";
    if (std::system("node --version > /dev/null 2>&1") != 0) SKIP_FOR_MISSING_TOOL() << "node not found";
    fs::create_directories(runtime_.dir() / "VADA");
    fs::copy_file(VELMORA_UAGATE_DRIVER, runtime_.dir() / "VADA" / "Vada_UaGate.dll");
    // The port is fixed before the image is built, since the endpoint payload inside the image
    // carries it.
    port_ = FreePort();
    ASSERT_NE(port_, 0);
  }

  // Starts the application and waits until its server listens.
  void Serve(bool anonymous) {
    // The application has to be on disk before the program starts.
    runtime_.WriteFile("j8.cod", Application(port_, anonymous));
    ASSERT_TRUE(runtime_.Start()) << runtime_.Log();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Listening(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends on success or on the deadline, so the port is probed once more to tell the two
    // apart.
    ASSERT_TRUE(Listening(port_)) << runtime_.Log();
  }

  // Success needs both exit status 0 and the word DONE, so a script that ends early with status 0
  // still fails. These are EXPECTs, so the calling test goes on to its own checks.
  void Peer(const fs::path& user_certificates, const std::string& mode) {
    std::string output;
    EXPECT_EQ(RunPeer(modules_, port_, user_certificates, mode, &output), 0)
        << output << "--- the runtime's standard error:\n" << runtime_.Log();
    EXPECT_NE(output.find("DONE"), std::string::npos) << output;
  }

  const std::string modules_ = std::string(OPCUA_PEER_DIR) + "/node_modules";
  wbclient::RuntimeProcess runtime_{VELMORA_PROGRAM};
  uint16_t port_ = 0;
};

TEST_F(RuntimeUaGate, NodeOpcuaBrowsesReadsAndWritesTheRunningApplication) {
  // X.509 users: "op" and "nobody" in the trust list, "stranger" (also named
  // op) not.
  const fs::path user_certificates = runtime_.dir() / "users";
  // The server's trust list lies below the program's folder and is filled before the server
  // starts.
  const fs::path trusted = runtime_.dir() / "pkiserver" / "trusted" / "certs";
  fs::create_directories(user_certificates);
  fs::create_directories(trusted);
  ASSERT_TRUE(MakeUserCertificate(user_certificates, "op", "op"));
  ASSERT_TRUE(MakeUserCertificate(user_certificates, "nobody", "nobody"));
  ASSERT_TRUE(MakeUserCertificate(user_certificates, "stranger", "op"));
  fs::copy_file(user_certificates / "op.der", trusted / "op.der");
  fs::copy_file(user_certificates / "nobody.der", trusted / "nobody.der");
  // An ASSERT inside Serve returns from Serve alone; this wrapper also ends the test when one
  // fails there.
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  // Start-up named every port it opened, the driver's among them. The
  // driver says its port once it listens, so its line may come a little
  // after the port answers.
  for (const std::string& line :
       {"Velmora: workbench and Modbus TCP on TCP port " + std::to_string(runtime_.workbench_port()),
        "Velmora: event server on TCP port " + std::to_string(runtime_.event_port()),
        "Vada_UaGate: OPC UA on TCP port " + std::to_string(port_)}) {
    // The newline in the search makes the port match whole: 4840 would otherwise also be found in
    // 48401.
    EXPECT_TRUE(WaitFor([&] { return runtime_.Log().find(line + "\n") != std::string::npos; }))
        << line << "\n" << runtime_.Log();
  }
  Peer(user_certificates, "");

  // The write-only REAL the script wrote reached the application.
  wbclient::TcpLink workbench;
  ASSERT_TRUE(workbench.Connect(runtime_.workbench_port(), std::chrono::milliseconds(1000)));
  // REAL 5 starts at byte 20 of the 32-bit table, at four bytes a value.
  const auto reply = workbench.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4 * 5, 4, 0));
  // Eight bytes come before the four that were asked for, which makes 12.
  ASSERT_TRUE(reply && reply->status == 0 && reply->data.size() == 12u);
  const auto& d = reply->data;
  // The value arrives low byte first: 1.5 is 0x3FC00000, sent as 00 00 C0 3F. The top byte is
  // widened to unsigned before the shift, since shifting it as an int could reach the sign bit.
  EXPECT_EQ(std::bit_cast<float>(d[8] | d[9] << 8 | d[10] << 16 | static_cast<uint32_t>(d[11]) << 24), 1.5f);
  workbench.Close();
  runtime_.Stop();
  // The log is searched after Stop, because this line belongs to the shutdown.
  EXPECT_NE(runtime_.Log().find("Application stopped"), std::string::npos) << runtime_.Log();
}

TEST_F(RuntimeUaGate, WithAnonymousLogonsOffOnlyUsersLogOn) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  // This test makes no user certificates; the folder is named only because the script takes it as
  // an argument.
  Peer(runtime_.dir() / "users", "anonymous-off");
}

}  // namespace
}  // namespace velmora::vada::ua::testing
