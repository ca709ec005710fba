// The demo application as the README shows it: run by the main program as its
// own process and reached from outside, the counter and the restart request
// through mbpoll on the workbench port, stopped and warm-started through the
// workbench port, and with --opcua through OPC UA clients.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concat.h"
#include "missing_tool.h"
#include "opcua/crypto/certificate_builder.h"
#include "ua_test_client.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

namespace fs = std::filesystem;
namespace ua = velmora::ua;
using Clock = std::chrono::steady_clock;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr uint8_t kDintTable = 8;  // the VMDB table of the 32-bit values

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[1024];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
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

  // The counter as the stop saved it in "j8.hot": the block begins with the
  // directory of 40 16-byte table descriptors, and the descriptor of table 8
  // (the 32-bit values) with the table's offset in the block. -1 when the
  // file does not hold it.
  long SavedCounter() {
    std::ifstream in(runtime_.dir() / "j8.hot", std::ios::binary);
    const std::vector<unsigned char> hot{std::istreambuf_iterator<char>(in), {}};
    const auto u32 = [&](size_t at) {
      return at + 4 <= hot.size() ? hot[at] | hot[at + 1] << 8 | hot[at + 2] << 16 | uint32_t{hot[at + 3]} << 24 : 0u;
    };
    const size_t counter = size_t{u32(kDintTable * 16)} + 4;  // DINT 1
    return counter + 4 <= hot.size() ? static_cast<int32_t>(u32(counter)) : -1;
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
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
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

TEST_F(DemoApp, WarmStartsAfterAStopAndCountsOnFromTheSavedValue) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const long counted = CounterAbove(20);
  ASSERT_GT(counted, 20) << runtime_.Log();
  wbclient::TcpLink workbench;
  ASSERT_TRUE(workbench.Connect(runtime_.workbench_port()));
  ASSERT_EQ(workbench.Status(wbclient::StartFrame(5, false, false, "")), 0) << runtime_.Log();
  const long saved = SavedCounter();
  ASSERT_GE(saved, counted) << "the stop saves the counter";

  ASSERT_EQ(workbench.Status(wbclient::StartFrame(7, false, false, "Demo")), 0) << runtime_.Log();
  // DINT 1 read as the workbench reads memory: the Modbus map shows it only
  // from the first cycle's exchange on.
  const auto warm = workbench.Extended(wbclient::MemoryReadFrame(1, kDintTable, 4, 4, 0));
  ASSERT_TRUE(warm && warm->status == 0 && warm->data.size() == 12 && warm->data[0] == 0);
  const uint8_t* value = warm->data.data() + 8;
  const long warm_counter = static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 | uint32_t{value[3]} << 24);
  EXPECT_GE(warm_counter, saved) << "a warm start counts on from the saved value, not from 0\n" << runtime_.Log();
  EXPECT_GT(CounterAbove(warm_counter), warm_counter) << "and counts on";
}

// A client's certificate and key for node-opcua, its certificate in the
// server's trust list.
struct TrustedClient {
  static constexpr const char* kUri = "urn:velmora:demo-client";
  fs::path folder;

  bool Make(const fs::path& program_dir) {
    namespace crypto = velmora::opcua::crypto;
    folder = program_dir / "client";
    const auto key = crypto::PrivateKey::generate(2048);
    if (!key) return false;
    crypto::CertificateRequest request;
    request.common_name = "demo-client";
    request.application_uri = kUri;
    request.dns_names = {"localhost"};
    request.not_before = std::time(nullptr) - 3600;
    request.valid_seconds = 24 * 3600;
    const auto certificate = crypto::buildCertificate(request, *key, nullptr, *key);
    if (!certificate) return false;
    fs::create_directories(folder);
    fs::create_directories(program_dir / "pkiserver/trusted/certs");
    std::ofstream(program_dir / "pkiserver/trusted/certs/demo-client.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate->der().data()),
               static_cast<std::streamsize>(certificate->der().size()));
    std::ofstream(folder / "key.pem") << key->toPem();
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate->get());
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio, &pem);
    std::ofstream(folder / "cert.pem") << std::string(pem, static_cast<size_t>(length));
    BIO_free(bio);
    return true;
  }

  // tools/opcua_peer/secure_peer.js with the cases; its output and whether
  // every case held. The script bounds its own run.
  bool Run(uint16_t port, const std::string& cases, std::string* output) const {
    const std::string command = "NODE_PATH='" + std::string(OPCUA_PEER_DIR) + "/node_modules' node '" +
                                OPCUA_SECURE_PEER_SCRIPT + "' " + std::to_string(port) + " '" +
                                (folder / "pki").string() + "' '" + (folder / "cert.pem").string() + "' '" +
                                (folder / "key.pem").string() + "' " + kUri + " 'ns=2;i=10001' " + cases;
    *output = Output(command);
    return output->find("DONE") != std::string::npos;
  }
};

TEST_F(DemoApp, ASecureOnlyEndpointRefusesAnAnonymousNoneClientAndServesASecuredOne) {
  if (!fs::exists(std::string(OPCUA_PEER_DIR) + "/node_modules/node-opcua-client")) {
    SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed (tools/opcua_peer/install.sh)";
  }
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    SKIP_FOR_MISSING_TOOL() << "node not found";
  }
  Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
  TrustedClient client;
  ASSERT_TRUE(client.Make(runtime_.dir()));
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(Start("--opcua " + std::to_string(port) + " --opcua-security Basic256"));

  ua::test::UaTestClient none;
  bool connected = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !connected && Clock::now() < deadline;) {
    connected = none.connect(port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected && none.hello() && none.openChannel()) << "discovery stays open\n" << runtime_.Log();
  const ua::StatusCode session = none.createSession();
  EXPECT_NE(session, ua::kGood) << "no session without security";
  none.disconnect();

  std::string output;
  EXPECT_TRUE(client.Run(port, "discovery-only Basic256:Sign Basic256Sha256:SignAndEncrypt", &output)) << output;
}

TEST(DemoAppMaker, RefusesSecurityItsConfigurationCannotName) {
  const fs::path dir = fs::temp_directory_path() / ("demo-maker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* options;
    const char* says;
  } cases[] = {
      {"--opcua 4840 --opcua-security None,Basic256Sha256", "unknown security policy \"Basic256Sha256\""},
      {"--opcua 4840 --opcua-security Basic256:SignAndEncrypt", "no modes"},
      {"--opcua 4840 --opcua-security None,,Basic256", "unknown security policy \"\""},
      {"--opcua-security Basic256", "--opcua-security needs --opcua PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string output =
        Output(velmora::testing_support::Concat(MAKE_DEMO_APP, " '", dir.string(), "' ", c.options));
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir / "j8.cod"));
  }
  fs::remove_all(dir);
}

}  // namespace
