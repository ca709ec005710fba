// Secured channels against an outside client: node-opcua-client, installed
// into the build tree by tools/opcua_peer/install.sh. Skipped when absent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "missing_tool.h"
#include "opcua/crypto/certificate_builder.h"
#include "opcua/crypto/trust_store.h"
#include "opcua/security/channel_policies.h"
#include "test_server.h"
#include "trace_capture.h"

// Runs a script under node as an OPC UA client against a test server inside this process, and
// judges it by its exit status, its output, the server's traces and the bytes the server sent.
// SetUp builds fresh PKI folders and certificates and starts the server with the secured policies.
// A test passes its cases to run(), which hands them to runPeer() as script arguments. The trust
// list is the shared state: trustClient() writes the client certificate into the folder the server
// was configured with, either before the run or when the script prints TRUST. For the tampering
// case a relay thread sits between client and server.
extern char** environ;

namespace velmora::ua {
namespace {

namespace c = opcua::crypto;
namespace fs = std::filesystem;

// The parent folder is made first, since an ofstream creates only the file. The stream is a
// temporary, so the file is flushed and closed when the function returns and another process can
// read it whole.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string pemOf(const c::Certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the text must be copied out before
  // BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Two upper-case digits for each byte, high half first: 0xAF gives b >> 4 = 10, "A", and b & 15 =
// 15, "F". The case matters, because the result is compared with the name of a file the server
// wrote.
std::string hexOf(const c::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// How many times `part` occurs in `text`.
long linesWith(const std::string& text, const std::string& part) {
  long n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

c::Certificate makeCertificate(const std::string& name, const std::string& uri, const c::PrivateKey& key) {
  c::CertificateRequest request;
  request.common_name = name;
  request.application_uri = uri;
  request.dns_names = {"localhost"};
  // Validity starts an hour back, so that a certificate made a moment ago is not taken as not yet
  // valid. Its length is 365 * 24 * 3600 = 31,536,000 seconds.
  request.not_before = std::time(nullptr) - 3600;
  request.valid_seconds = 365 * 24 * 3600;
  // With no issuer certificate and the subject's own key as the signing key, the certificate is
  // self-signed. Trust therefore rests on the certificate itself being in the trust list.
  return *c::buildCertificate(request, key, nullptr, key);
}

// Runs the script with its cases; on "TRUST" calls `trust` and answers.
struct PeerRun {
  // True once the read loop met the end of the script's output or a read error; false when the
  // spawn failed or the deadline passed. Check it before status.
  bool finished = false;
  // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS; it stays -1 when no
  // process was started.
  int status = -1;
  std::string output;
};

// Blocks until the script's output ends or 120 seconds have passed, and calls `trust` on the
// calling thread. The script's standard output and error share one pipe, so run.output holds both
// in the order they arrived.
PeerRun runPeer(const std::vector<std::string>& args, bool revertRsa15, const std::function<void()>& trust) {
  PeerRun run;
  int toPeer[2], fromPeer[2];
  if (::pipe(toPeer) != 0 || ::pipe(fromPeer) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 2);
  // The child must not keep the parent's ends of the pipes. Holding the write end of its own
  // input, it would never see that input end.
  posix_spawn_file_actions_addclose(&actions, toPeer[1]);
  posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
  const std::string nodePath = std::string("NODE_PATH=") + OPCUA_PEER_DIR + "/node_modules";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(nodePath.c_str()));
  env.push_back(nullptr);
  std::vector<std::string> argv_text = {"node"};
  // Node 20 refuses RSA PKCS#1 v1.5 decryption unless told otherwise; only
  // the Basic128Rsa15 cases need it.
  if (revertRsa15) argv_text.push_back("--security-revert=CVE-2023-46809");
  argv_text.push_back(OPCUA_SECURE_PEER_SCRIPT);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only now that argv_text is complete; a later push_back could move the
  // strings and leave argv dangling. The same holds for nodePath, which must outlive the spawn
  // because env points into it.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), env.data());
  // The parent gives up the child's ends. While it held the write end of fromPeer itself, read()
  // would never report the end of the output and each run would last until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toPeer[0]);
  ::close(fromPeer[1]);
  if (spawned != 0) {
    ::close(toPeer[1]);
    ::close(fromPeer[0]);
    return run;
  }
  // Kept across reads, since a line may arrive in pieces: "TRU" in one read and "ST\n" in the next
  // still make TRUST.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fromPeer[0], POLLIN, 0};
    // The one-second timeout brings a silent script back to the deadline check; without it poll
    // could wait forever.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fromPeer[0], buffer, sizeof buffer);
    if (n <= 0) {
      run.finished = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      run.output += buffer[i];
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      if (line == "TRUST") {
        // The certificate has to be in place before the answer goes out, because the script may
        // connect again as soon as it reads "ok".
        trust();
        [[maybe_unused]] ssize_t w = ::write(toPeer[1], "ok\n", 3);
      }
      line.clear();
    }
  }
  // Past the deadline the script may still be running, and waitpid would then block. The kill
  // guarantees that it returns, and the child is reaped on both paths.
  if (!run.finished) ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  ::close(toPeer[1]);
  ::close(fromPeer[0]);
  return run;
}

// Relays the peer's connections to the server one after the other and, on
// each secured one, flips the last byte (signature or padding) of the
// client's first MSG chunk. Keeps what the server sent on those channels.
class TamperingRelay {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. If a step fails, port_ stays 0, which the test checks. The thread starts last, once
  // listener_ and port_ are set.
  explicit TamperingRelay(uint16_t server) : server_(server) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TamperingRelay() { stop(); }
  uint16_t port() const { return port_; }
  // After stop(): the server's bytes on the secured channels.
  void stop() {
    // Makes a second call harmless: the test stops the relay itself, and the destructor calls
    // stop() again.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  const std::string& fromServer() const { return fromServer_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The timeout lets the loop notice stop_ within about 100 ms, even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Returns only when this connection is over, so a further client waits in the listen backlog
      // until then.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
      ::close(client);
      ::close(server);
    }
  }
  void relay(int client, int server) {
    std::string pending;  // client bytes not yet a whole chunk
    bool secured = false, tampered = false;
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      char buffer[65536];
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) return;
        // Bytes are kept from the client's secured OPN on, which includes the server's answer to
        // it. A connection opened with policy None adds nothing.
        if (secured) fromServer_.append(buffer, static_cast<size_t>(n));
        if (::write(client, buffer, static_cast<size_t>(n)) != n) return;
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        // Bytes 0 to 2 of a chunk name its type and bytes 4 to 7 hold its whole length, header
        // included. With 150 bytes pending and a size of 100, one chunk is forwarded and 50 bytes
        // wait for more.
        while (pending.size() >= 8) {
          uint32_t size = 0;
          std::memcpy(&size, pending.data() + 4, 4);
          // A size under 8 could not even cover the header, and 0 would erase nothing and loop
          // forever.
          if (size < 8 || pending.size() < size) break;
          std::string chunk = pending.substr(0, size);
          pending.erase(0, size);
          // The policy URI stands in clear in the OPN header, so a plain search tells a secured
          // channel from one with policy None.
          if (chunk.compare(0, 3, "OPN") == 0 && chunk.find("#None") == std::string::npos) secured = true;
          if (secured && !tampered && chunk.compare(0, 3, "MSG") == 0) {
            // Only one bit changes, for example 0x41 to 0x40, and the length stays the same. The
            // server thus still receives a whole, well-framed chunk, and it is the security check
            // that has to refuse it.
            chunk.back() ^= 1;
            tampered = true;
          }
          if (::write(server, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return;
        }
      }
    }
  }

  uint16_t server_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Set by the test's thread and polled by the relay's, hence atomic. fromServer_ has no such
  // guard and may be read only after stop() has joined the thread.
  std::atomic<bool> stop_{false};
  std::string fromServer_;
  std::thread thread_;
};

class SecurePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(std::string(OPCUA_PEER_DIR) + "/node_modules/node-opcua-client"))
      SKIP_FOR_MISSING_TOOL() << "node-opcua-client not installed (tools/opcua_peer/install.sh)";
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the name, so leftovers are removed first.
    root_ = fs::temp_directory_path() / ("velmora_secure_peer_" + std::to_string(getpid()));
    fs::remove_all(root_);
    folders_ = c::PkiFolders::under(root_.string());
    ASSERT_TRUE(folders_.create());
    // Static, so the costly RSA keys are generated once per process; the certificates are made
    // anew for each test.
    static const c::PrivateKey server_key = *c::PrivateKey::generate(2048);
    static const c::PrivateKey client_key = *c::PrivateKey::generate(2048);
    const c::Certificate server_cert = makeCertificate("server", "urn:velmora:test-server", server_key);
    client_cert_ = makeCertificate("client", kClientUri, client_key);
    writeText(root_ / "client/cert.pem", pemOf(*client_cert_));
    writeText(root_ / "client/key.pem", client_key.toPem());

    // The policies must be registered before the server starts.
    RegisterSecuredPolicies();
    server_ = std::make_unique<test::TestServer>();
    UaEndpoint* endpoint = server_->config().endpoint(0);
    for (const c::SecurityPolicy* policy : c::allSecurityPolicies()) {
      UaEndpointSecuritySetting setting;
      setting.setSecurityPolicy(std::string(policy->uri));
      setting.addMessageSecurityMode(MessageSecurityMode::Sign);
      setting.addMessageSecurityMode(MessageSecurityMode::SignAndEncrypt);
      endpoint->addSecuritySetting(setting);
    }
    UaPkiConfiguration pki;
    pki.certificateDer.assign(server_cert.der().begin(), server_cert.der().end());
    pki.privateKeyPem = server_key.toPem();
    pki.trustListPath = folders_.trusted_certs;
    pki.trustCrlPath = folders_.trusted_crl;
    pki.issuersPath = folders_.issuer_certs;
    pki.issuersCrlPath = folders_.issuer_crl;
    endpoint->setPkiConfiguration(pki);
    ASSERT_EQ(server_->start(), kGood);
  }
  void TearDown() override {
    // The server goes first, as its configuration points into the folders removed next. root_ is
    // empty when SetUp ended before choosing it.
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  PeerRun run(const std::vector<std::string>& cases, bool revertRsa15) {
    // The script takes these by position: port, PKI folder, certificate, key, application URI and
    // the node id of Int32, followed by the cases.
    std::vector<std::string> args = {std::to_string(server_->port()), (root_ / "client/pki").string(),
                                     (root_ / "client/cert.pem").string(), (root_ / "client/key.pem").string(),
                                     kClientUri, server_->nodeId("Int32").toString()};
    args.insert(args.end(), cases.begin(), cases.end());
    return runPeer(args, revertRsa15, [this] { trustClient(); });
  }
  void trustClient() {
    std::ofstream(fs::path(folders_.trusted_certs) / "client.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(client_cert_->der().data()),
               static_cast<std::streamsize>(client_cert_->der().size()));
  }

  static constexpr const char* kClientUri = "urn:velmora:secure-peer";
  fs::path root_;
  c::PkiFolders folders_;
  std::optional<c::Certificate> client_cert_;
  std::unique_ptr<test::TestServer> server_;
};

// One client run for all but the Basic128Rsa15 cases: node starts slowly.
// User-name passwords go encrypted for the server's certificate, also on
// policy None. A session moves only to a channel of its own policy and mode,
// whose client signature then checks out.
// The refused certificate and the refused logon are traced once each, naming
// the client: the file the certificate was kept as, the user but not the
// password.
TEST_F(SecurePeer, UntrustedClientIsRefusedThenEveryPolicyModeAndUserNameLogonPasses) {
  // The client is not trusted beforehand, unlike in the other tests: the first case needs the
  // refusal, and the script then asks for trust with TRUST while the server keeps running.
  testing_support::TraceCapture capture;
  const PeerRun peer = run({"refused:Basic256Sha256:SignAndEncrypt", "Basic256Sha256:Sign", "Basic256:Sign",
                            "Basic256:SignAndEncrypt", "user:None:None:operator:op-secret",
                            "denied:None:None:operator:not-the-op-secret",
                            "user:Basic256Sha256:SignAndEncrypt:viewer:view-secret",
                            "moved:Basic256Sha256:SignAndEncrypt"},
                           false);
  ASSERT_TRUE(peer.finished) << peer.output;
  EXPECT_TRUE(WIFEXITED(peer.status) && WEXITSTATUS(peer.status) == 0) << peer.output;
  EXPECT_NE(peer.output.find("DONE"), std::string::npos) << peer.output;

  // The refused certificate was kept for the operator, under the name traced.
  const fs::path kept = fs::path(folders_.rejected) / (hexOf(client_cert_->thumbprint()) + ".der");
  ASSERT_TRUE(fs::is_regular_file(kept));
  const std::string port = "OPC UA port " + std::to_string(server_->port()) + ": ";
  const std::string traces = testing_support::TraceCapture::All();
  // The trace is matched in two parts, leaving open what stands between the client's address and
  // the word "refused". A count of 1 also shows that the later, accepted channels leave no such
  // line.
  EXPECT_EQ(linesWith(traces, port + "secure channel from 127.0.0.1:"), 1) << traces;
  EXPECT_EQ(linesWith(traces, " refused (0x801A0000): security policy " + std::string(c::kBasic256Sha256.uri) +
                                  ": client certificate \"client\" (" + kClientUri + ") not trusted, kept as " +
                                  kept.string() + "\n"),
            1)
      << traces;
  EXPECT_EQ(linesWith(traces, port + "logon of user \"operator\" from 127.0.0.1:"), 1) << traces;
  EXPECT_EQ(linesWith(traces, " refused (0x801F0000)\n"), 1) << traces;
  EXPECT_EQ(linesWith(traces, "not-the-op-secret"), 0) << traces;
}

// A flipped bit in a signed and encrypted message closes the channel with
// Bad_SecurityChecksFailed.
TEST_F(SecurePeer, ATamperedMessageClosesTheChannel) {
  // Trusted up front, so that the refusal comes from the changed message and not from the
  // certificate.
  trustClient();
  TamperingRelay relay(server_->port());
  ASSERT_NE(relay.port(), 0);
  const PeerRun peer = run({"tampered:Basic256Sha256:SignAndEncrypt:" + std::to_string(relay.port())}, false);
  relay.stop();
  ASSERT_TRUE(peer.finished) << peer.output;
  EXPECT_TRUE(WIFEXITED(peer.status) && WEXITSTATUS(peer.status) == 0) << peer.output;
  const std::string& answer = relay.fromServer();
  // An error message travels unencrypted, so its type "ERR" and the final-chunk mark "F" can be
  // searched for directly. The status follows the 8-byte header: found at offset 100, it fills
  // bytes 108 to 111, and the answer must hold at least 112.
  const size_t error = answer.find("ERRF");
  ASSERT_NE(error, std::string::npos) << peer.output;
  uint32_t status = 0;
  ASSERT_GE(answer.size(), error + 12);
  std::memcpy(&status, answer.data() + error + 8, 4);
  EXPECT_EQ(status, kBadSecurityChecksFailed);
}

// These cases have a run of their own because the node option applies to the whole process; the
// other policies are tested without it.
TEST_F(SecurePeer, Basic128Rsa15PassesInBothModes) {
  trustClient();
  const PeerRun peer = run({"Basic128Rsa15:Sign", "Basic128Rsa15:SignAndEncrypt"}, true);
  ASSERT_TRUE(peer.finished) << peer.output;
  EXPECT_TRUE(WIFEXITED(peer.status) && WEXITSTATUS(peer.status) == 0) << peer.output;
  EXPECT_NE(peer.output.find("DONE"), std::string::npos) << peer.output;
}

}  // namespace
}  // namespace velmora::ua
