// Feeds arbitrary bytes to a server connection: as raw transport bytes
// (first byte even), or (first byte odd) as service requests that the
// harness wraps in correct chunks of an open channel with an activated
// session, so that every service's decoder and handler is reached. Checked:
// whatever the server writes back is well framed and no chunk exceeds the
// peer's receive buffer.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "opcua/core_module.h"
#include "opcua/server_application.h"

using namespace velmora::ua;

namespace {

class Config : public ServerConfigData {
 public:
  Config() : ServerConfigData(".", ".", ".") {
    serverUri = "urn:fuzz";
    limits.maxMessageSize = 1 << 20;
    auto endpoint = std::make_unique<UaEndpoint>();
    endpoint->setEndpointUrl("opc.tcp://localhost:4840");
    UaEndpointSecuritySetting none;
    none.setSecurityPolicy(kSecurityPolicyNone);
    none.addMessageSecurityMode(MessageSecurityMode::None);
    endpoint->addSecuritySetting(none);
    addEndpoint(std::move(endpoint));
  }
  StatusCode loadConfiguration() override { return kGood; }
  StatusCode startUp(UaServerApplication*) override { return kGood; }
  StatusCode shutDown() override { return kGood; }
  StatusCode saveConfiguration() override { return kGood; }
};

constexpr uint32_t kPeerBuffer = 8192;

uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string Framed(const std::string& head, const std::string& rest) {
  Encoder e;
  e.raw(head);
  e.uint32(static_cast<uint32_t>(8 + rest.size()));
  e.raw(rest);
  return e.take();
}

void CheckFraming(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 8) std::abort();
    const uint32_t size = U32(out, at + 4);
    const std::string type = out.substr(at, 3);
    if (size < 8 || size > out.size() - at) std::abort();
    if (type != "ACK" && type != "ERR" && type != "OPN" && type != "MSG") std::abort();
    if (type == "MSG" && size > kPeerBuffer) std::abort();
    at += size;
  }
}

struct Session {
  SecureConnection* conn = nullptr;
  uint32_t channel = 0, token = 0, sequence = 0, requestId = 0;
  UaNodeId authToken;

  std::string lastResponse() {
    // The body of the last MSG chunk written (a one-chunk answer).
    const std::string& out = conn->output();
    size_t at = 0, last = std::string::npos;
    while (at + 8 <= out.size()) {
      if (out.compare(at, 3, "MSG") == 0) last = at;
      at += U32(out, at + 4);
    }
    if (last == std::string::npos) return {};
    return out.substr(last + 24, U32(out, last + 4) - 24);
  }

  void send(uint32_t typeId, const std::string& rest) {
    Encoder e;
    e.uint32(channel);
    e.uint32(token);
    e.uint32(++sequence);
    e.uint32(++requestId);
    e.nodeId(UaNodeId(typeId));
    RequestHeader h;
    h.authenticationToken = authToken;
    h.requestHandle = requestId;
    EncodeRequestHeader(e, h);
    e.raw(rest);
    conn->receive(Framed("MSGF", e.bytes()));
  }

  bool open() {
    Encoder hello;
    for (uint32_t v : {0u, kPeerBuffer, kPeerBuffer, 0u, 0u}) hello.uint32(v);
    hello.nullString();
    conn->receive(Framed("HELF", hello.bytes()));
    Encoder opn;
    opn.uint32(0);
    opn.string(kSecurityPolicyNone);
    opn.int32(-1);
    opn.int32(-1);
    opn.uint32(++sequence);
    opn.uint32(++requestId);
    opn.nodeId(UaNodeId(enc::kOpenSecureChannelRequest));
    EncodeRequestHeader(opn, RequestHeader{});
    for (uint32_t v : {0u, 0u, 1u}) opn.uint32(v);
    opn.int32(-1);
    opn.uint32(60000);
    conn->receive(Framed("OPNF", opn.bytes()));
    if (!conn->channelOpen()) return false;
    channel = conn->channelId();
    token = 1;
    Encoder create;
    EncodeApplicationDescription(create, ApplicationDescription{});
    for (int i = 0; i < 3; ++i) create.nullString();
    create.int32(-1);
    create.int32(-1);
    create.float64(60000);
    create.uint32(0);
    send(enc::kCreateSessionRequest, create.bytes());
    DecodeLimits limits;
    const std::string response = lastResponse();
    Decoder d(response, limits);
    if (d.nodeId() != UaNodeId(enc::kCreateSessionResponse)) return false;
    d.dateTime();
    d.uint32();
    d.uint32();
    d.diagnosticInfo();
    d.stringArray();
    d.extensionObject();
    d.nodeId();
    authToken = d.nodeId();
    Encoder activate;
    activate.nullString();
    activate.int32(-1);
    activate.emptyArray();
    activate.emptyArray();
    activate.extensionObject(UaExtensionObject{});
    activate.nullString();
    activate.int32(-1);
    send(enc::kActivateSessionRequest, activate.bytes());
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Config config;
  static UaServerApplication application;
  static UaCoreModule* core = [] {
    auto* c = new UaCoreModule(&application, &config);
    c->startUp({});
    return c;
  }();
  if (size == 0) return 0;
  SecureConnection conn(core, core->channelSettings(), 1);
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    // Raw transport bytes, in two pieces to exercise reassembly.
    conn.receive(std::string_view(input).substr(0, input.size() / 2));
    conn.receive(std::string_view(input).substr(input.size() / 2));
    CheckFraming(conn.output());
    return 0;
  }
  Session session;
  session.conn = &conn;
  if (!session.open()) std::abort();  // the canned exchange is valid
  CheckFraming(conn.output());
  conn.output().clear();
  // Requests: u16 service encoding id, u16 length, that many bytes of body.
  size_t at = 0;
  while (at + 4 <= input.size() && !conn.closing()) {
    const uint32_t type = static_cast<uint8_t>(input[at]) | static_cast<uint8_t>(input[at + 1]) << 8;
    const size_t length = static_cast<uint8_t>(input[at + 2]) | static_cast<uint8_t>(input[at + 3]) << 8;
    at += 4;
    const std::string body = input.substr(at, length);
    at += body.size();
    session.send(type, body);
    // Publishing cycles fall due; the session does not time out yet.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    core->runTimers(now + 5000);
    CheckFraming(conn.output());
    conn.output().clear();
  }
  conn.close();
  // Every session of this input times out, so that inputs stay independent.
  core->runTimers(INT64_MAX / 4);
  return 0;
}
