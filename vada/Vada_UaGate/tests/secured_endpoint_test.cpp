// The driver's server with an endpoint that offers no policy None (bits 36:
// Basic128Rsa15 and Basic256), met by node-opcua-client as any client meets
// it: endpoints and certificate fetched over an unsecured channel, then a
// secured session. Skipped when node-opcua-client is not installed
// (tools/opcua_peer/install.sh).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/type_code.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk_sim.h"
#include "missing_tool.h"
#include "opcua/crypto/certificate_builder.h"
#include "uagate_fixture.h"

namespace velmora::vada::ua::testing {
namespace {

namespace c = velmora::opcua::crypto;
namespace fs = std::filesystem;

constexpr char kClientUri[] = "urn:velmora:secure-peer";
const std::string kModules = std::string(OPCUA_PEER_DIR) + "/node_modules";

std::string PemOf(const c::Certificate& certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SecuredEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kModules + "/node-opcua-client"))
      SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed in " << kModules << " (tools/opcua_peer/install.sh)";
    if (std::system("node --version > /dev/null 2>&1") != 0) SKIP_FOR_MISSING_TOOL() << "node not found";
    layout_.Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
    kovsim_SetProgramDirectory(layout_.path().c_str());
    TrustAClient();
    port_ = FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (built_ != nullptr && built_->vmdb != nullptr) IoDriversClose(built_->vmdb);
    built_.reset();
    kovsim_SetProgramDirectory(nullptr);
  }

  // The client's certificate and key for node, its certificate in the
  // server's trust list.
  void TrustAClient() {
    const c::PrivateKey key = *c::PrivateKey::generate(2048);
    c::CertificateRequest request;
    request.common_name = "secure-peer";
    request.application_uri = kClientUri;
    request.dns_names = {"localhost"};
    request.not_before = std::time(nullptr) - 3600;
    request.valid_seconds = 24 * 3600;
    const c::Certificate certificate = *c::buildCertificate(request, key, nullptr, key);
    WriteFile(Client() / "cert.pem", PemOf(certificate));
    WriteFile(Client() / "key.pem", key.toPem());
    WriteFile(layout_.path() / "pkiserver/trusted/certs/secure-peer.der",
              std::string(certificate.der().begin(), certificate.der().end()));
  }
  fs::path Client() const { return layout_.path() / "client"; }

  // Opens the driver with the endpoint's policy bits and one DINT channel
  // (ns=2;i=10001), and runs one exchange so that it reads Good.
  void Serve(uint32_t policies) {
    RootPayload root;
    root.certificate = R"({"common_name": "velmora-test", "dns_names": "localhost", "years_valid": 1})";
    tools::IoConfigWriter io;
    io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(EndpointPayload("127.0.0.1", port_, policies));
    io.SubGroup(FolderPayload("Plant"));
    io.Channel(kTypeDint, 1, 0, VariablePayload("count", 0));
    tools::CodeImageBuilder b = IoImage();
    b.SetSizing(tools::ValueTable::k32Bit, 4, 3, 0);
    built_ = std::make_unique<IoBuilt>(io.BuildInto(b));
    ASSERT_EQ(built_->result, 0);
    IoDriversExchange(built_->vmdb, 1);
  }

  // The script's output and exit status; it bounds its own run.
  int RunPeer(const std::string& cases, std::string* output) const {
    const fs::path client = Client();
    const std::string command = "NODE_PATH='" + kModules + "' node '" + OPCUA_SECURE_PEER_SCRIPT + "' " +
                                std::to_string(port_) + " '" + (client / "pki").string() + "' '" +
                                (client / "cert.pem").string() + "' '" + (client / "key.pem").string() + "' " +
                                kClientUri + " 'ns=2;i=10001' " + cases + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test_plugins::PluginLayout layout_;
  IoHooks hooks_;
  std::unique_ptr<IoBuilt> built_;
  uint16_t port_ = 0;
};

TEST_F(SecuredEndpoint, ClientsDiscoverUnsecuredThenOpenASecuredSession) {
  Serve(36);
  std::string output;
  EXPECT_EQ(RunPeer("discovery-only Basic256:SignAndEncrypt", &output), 0) << output;
  EXPECT_NE(output.find("DONE"), std::string::npos) << output;
}

}  // namespace
}  // namespace velmora::vada::ua::testing
