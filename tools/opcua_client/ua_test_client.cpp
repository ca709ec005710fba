/*
 * Speaks the OPC UA binary protocol over a loopback TCP socket, one blocking step at a time.
 * Requests are built with Encoder, sized by WithSize and sent by sendRaw; replies collect in
 * buffer_, are cut into messages by receiveMessage and joined from chunks by receiveResponse. The
 * calls build on each other: connect, hello, openChannel, createSession, an activate call, then
 * the services. Ids, token, nonce and certificate from earlier replies are kept in members for the
 * later requests.
 */
#include "ua_test_client.h"

#include "opcua/crypto/user_token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace velmora::ua::test {

namespace {
// Little-endian, as OPC UA binary is: 2C 01 00 00 gives 0x12C, or 300. The caller makes sure that
// four bytes exist at `at`.
uint32_t ReadUInt32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Fills in bytes 4 to 7, which the callers leave as a zero uint32, because the length is known
// only once the body is encoded. The size counts the 8 header bytes too.
std::string WithSize(std::string message) {
  const auto n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<char>(n >> (8 * i));
  return message;
}
}  // namespace

UaTestClient::~UaTestClient() { disconnect(); }

// After a failed connect the socket stays in fd_ until disconnect or the destructor closes it.
bool UaTestClient::connect(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void UaTestClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a write
// to a closed connection into a false result instead of a SIGPIPE that would end the process.
bool UaTestClient::sendRaw(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// TCP keeps no message borders, so one recv can bring half a message or several. What follows the
// first whole message stays in buffer_ for the next call.
std::string UaTestClient::receiveMessage(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (buffer_.size() >= 8) {
      const uint32_t size = ReadUInt32(buffer_, 4);
      if (size >= 8 && buffer_.size() >= size) {
        std::string message = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return message;
      }
    }
    // Worked out again each round from one deadline, so a server that trickles single bytes cannot
    // stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Drops whatever still arrives, since the close shows only after the pending data. Those bytes do
// not reach buffer_, so receive expected messages first. A recv error counts as closed too.
bool UaTestClient::waitClosed(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

bool UaTestClient::hello(uint32_t receiveBufferSize, uint32_t maxMessageSize, uint32_t maxChunkCount) {
  Encoder e;
  e.raw("HELF");
  e.uint32(0);
  // Protocol version 0, then the receive and send buffer sizes, the largest message and the chunk
  // count; 0 in the last two means no limit.
  e.uint32(0);
  e.uint32(receiveBufferSize);
  e.uint32(65535);
  e.uint32(maxMessageSize);
  e.uint32(maxChunkCount);
  e.string("opc.tcp://localhost");
  if (!sendRaw(WithSize(e.take()))) return false;
  const std::string ack = receiveMessage();
  return ack.compare(0, 4, "ACKF") == 0;
}

uint16_t UaTestClient::localPort() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

// The body is encoded apart and appended after the security and sequence headers. Channel id 0 in
// the header asks for a new channel.
bool UaTestClient::openChannel(const std::string& policyUri, MessageSecurityMode mode) {
  Encoder body;
  body.nodeId(UaNodeId(enc::kOpenSecureChannelRequest));
  RequestHeader h;
  h.requestHandle = ++requestHandle_;
  EncodeRequestHeader(body, h);
  body.uint32(0);
  body.uint32(0);  // issue
  body.uint32(static_cast<uint32_t>(mode));
  // No client nonce, as policy None derives no keys; then the wanted token lifetime, 600000 ms or
  // ten minutes.
  body.int32(-1);
  body.uint32(600000);
  Encoder e;
  e.raw("OPNF");
  e.uint32(0);
  e.uint32(0);
  e.string(policyUri);
  e.int32(-1);
  e.int32(-1);
  e.uint32(nextSequence());
  e.uint32(++requestId_);
  e.raw(body.bytes());
  if (!sendRaw(WithSize(e.take()))) return false;
  const std::string response = receiveMessage();
  if (response.compare(0, 4, "OPNF") != 0) return false;
  Decoder d(std::string_view(response).substr(8), limits_);
  channelId_ = d.uint32();
  // Policy URI, certificate, thumbprint, sequence number and request id are read only to reach the
  // body, as the decoder has to pass each field in order.
  d.string();
  d.byteString();
  d.byteString();
  d.uint32();
  d.uint32();
  if (d.nodeId() != UaNodeId(enc::kOpenSecureChannelResponse)) return false;
  d.dateTime();
  d.uint32();
  if (d.statusCode() != kGood) return false;
  d.diagnosticInfo();
  d.stringArray();
  d.extensionObject();
  d.uint32();
  channelId_ = d.uint32();
  tokenId_ = d.uint32();
  return true;
}

// Sends one final chunk, however long the body is. The send result is not passed on: a failed send
// shows up as a missing response.
uint32_t UaTestClient::sendRequest(uint32_t requestTypeId, const std::function<void(Encoder&)>& body) {
  Encoder e;
  e.raw("MSGF");
  e.uint32(0);
  e.uint32(channelId_);
  e.uint32(tokenId_);
  e.uint32(nextSequence());
  const uint32_t id = ++requestId_;
  e.uint32(id);
  e.nodeId(UaNodeId(requestTypeId));
  RequestHeader h;
  h.authenticationToken = authenticationToken_;
  h.timestamp = UaDateTime::now();
  h.requestHandle = ++requestHandle_;
  h.timeoutHint = 10000;
  EncodeRequestHeader(e, h);
  body(e);
  sendRaw(WithSize(e.take()));
  return id;
}

// Joins chunks until one is marked F. The timeout applies to each chunk, not to the whole
// response, and the request id is not compared, so responses come back in order of arrival.
UaTestClient::Response UaTestClient::receiveResponse(int timeoutMs) {
  Response r;
  std::string assembled;
  for (;;) {
    const std::string chunk = receiveMessage(timeoutMs);
    if (chunk.size() < 24 || chunk.compare(0, 3, "MSG") != 0) return r;
    // 24 bytes are the 8-byte header plus channel id, token id, sequence number and request id at
    // 4 bytes each.
    assembled.append(chunk, 24, std::string::npos);
    if (chunk[3] == 'F') break;
  }
  Decoder d(assembled, limits_);
  const UaNodeId type = d.nodeId();
  r.typeId = type.identifierNumeric();
  d.dateTime();
  d.uint32();
  r.serviceResult = d.statusCode();
  d.diagnosticInfo();
  d.stringArray();
  d.extensionObject();
  r.body = std::string(d.rest());
  return r;
}

UaTestClient::Response UaTestClient::call(uint32_t requestTypeId, const std::function<void(Encoder&)>& body,
                                          int timeoutMs) {
  sendRequest(requestTypeId, body);
  return receiveResponse(timeoutMs);
}

StatusCode UaTestClient::createSession(double timeoutMs) {
  const Response r = call(enc::kCreateSessionRequest, [&](Encoder& e) {
    ApplicationDescription client;
    client.applicationUri = "urn:velmora:test-client";
    client.applicationType = 1;
    EncodeApplicationDescription(e, client);
    e.nullString();
    e.string("opc.tcp://localhost");
    e.string("test session");
    e.byteString(std::string(32, 'n'));
    e.int32(-1);
    e.float64(timeoutMs);
    e.uint32(0);
  });
  // A refused request comes back as another type, a ServiceFault, whose header holds the reason.
  if (r.typeId != enc::kCreateSessionResponse) return r.serviceResult;
  Decoder d(r.body, limits_);
  d.nodeId();
  authenticationToken_ = d.nodeId();
  d.float64();
  serverNonce_ = d.byteString();
  serverCertificate_ = d.byteString();
  const uint32_t n = d.arrayLength(1);
  userPolicyIds_.clear();
  // Used when no endpoint with policy None offers a user-name token (type 1). If several match,
  // the last one wins.
  userNamePolicy_ = UserTokenPolicy{"username", 1, {}};
  for (uint32_t i = 0; i < n; ++i) {
    const EndpointDescription ep = DecodeEndpointDescription(d);
    for (const auto& t : ep.userIdentityTokens) {
      userPolicyIds_.push_back(t.policyId);
      if (t.tokenType == 1 && ep.securityPolicyUri == kSecurityPolicyNone) userNamePolicy_ = t;
    }
  }
  return kGood;
}

namespace {
// The field order is fixed: null client signature, no software certificates, locale, identity
// token, null token signature.
void EncodeActivate(Encoder& e, const UaExtensionObject& token) {
  e.nullString();
  e.int32(-1);
  e.emptyArray();
  e.stringArray({"en"});
  e.extensionObject(token);
  e.nullString();
  e.int32(-1);
}
}  // namespace

StatusCode UaTestClient::activateAnonymous(const std::string& policyId) {
  const UaExtensionObject token =
      MakeExtensionObject(enc::kAnonymousIdentityToken, [&](Encoder& e) { e.string(policyId); });
  return call(enc::kActivateSessionRequest, [&](Encoder& e) { EncodeActivate(e, token); }).serviceResult;
}

StatusCode UaTestClient::activateUserName(const std::string& user, const std::string& password) {
  // Encrypted for the server's certificate where the token policy names a
  // secured policy, else in clear.
  std::string secret = password;
  std::string algorithm;
  namespace c = opcua::crypto;
  const c::SecurityPolicy* policy = c::findSecurityPolicy(userNamePolicy_.securityPolicyUri);
  const auto certificate = c::Certificate::fromDer(
      c::ByteView(reinterpret_cast<const uint8_t*>(serverCertificate_.data()), serverCertificate_.size()));
  if (policy && certificate) {
    c::Bytes encrypted;
    const auto bytes = [](const std::string& t) {
      return c::ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    };
    // The secret is built with the latest server nonce; if encryption fails, nothing is sent.
    if (!c::encryptUserTokenSecret(*policy, *certificate, bytes(password), bytes(serverNonce_), encrypted)) return kBad;
    secret.assign(encrypted.begin(), encrypted.end());
    algorithm = std::string(policy->asymmetric_encryption_uri);
  }
  const UaExtensionObject token = MakeExtensionObject(enc::kUserNameIdentityToken, [&](Encoder& e) {
    e.string(userNamePolicy_.policyId);
    e.string(user);
    e.byteString(secret);
    if (algorithm.empty()) e.nullString();
    else e.string(algorithm);
  });
  const Response r = call(enc::kActivateSessionRequest, [&](Encoder& e) { EncodeActivate(e, token); });
  // Activation returns a fresh nonce, which a later activation has to encrypt with.
  if (r.typeId == enc::kActivateSessionResponse && r.serviceResult == kGood) {
    Decoder d(r.body, limits_);
    serverNonce_ = d.byteString();
  }
  return r.serviceResult;
}

StatusCode UaTestClient::closeSession() {
  return call(enc::kCloseSessionRequest, [](Encoder& e) { e.boolean(true); }).serviceResult;
}

// The returned status is the service's; the attribute's own status is inside *out, which is set
// only when exactly one result came.
StatusCode UaTestClient::read(const UaNodeId& node, uint32_t attributeId, UaDataValue* out) {
  const Response r = call(enc::kReadRequest, [&](Encoder& e) {
    // Max age 0 asks for a current value, not a cached one; 2 asks for both source and server
    // timestamps.
    e.float64(0);
    e.uint32(2);
    e.int32(1);
    e.nodeId(node);
    e.uint32(attributeId);
    e.nullString();
    e.qualifiedName({});
  });
  if (r.typeId != enc::kReadResponse) return r.serviceResult;
  Decoder d(r.body, limits_);
  if (d.arrayLength(1) != 1) return kBad;
  *out = d.dataValue();
  return kGood;
}

// kGood means only that the service ran: whether the node took the value is in *result. Attribute
// 13 is Value.
StatusCode UaTestClient::write(const UaNodeId& node, const UaVariant& value, StatusCode* result) {
  const Response r = call(enc::kWriteRequest, [&](Encoder& e) {
    e.int32(1);
    e.nodeId(node);
    e.uint32(13);
    e.nullString();
    e.dataValue(UaDataValue(value, kGood));
  });
  if (r.typeId != enc::kWriteResponse) return r.serviceResult;
  Decoder d(r.body, limits_);
  const std::vector<uint32_t> results = d.uint32Array();
  if (results.size() != 1) return kBad;
  *result = results[0];
  return kGood;
}

StatusCode UaTestClient::browse(const UaNodeId& node, std::vector<Reference>* out) {
  const Response r = call(enc::kBrowseRequest, [&](Encoder& e) {
    e.nodeId(UaNodeId());
    e.dateTime(UaDateTime());
    e.uint32(0);
    e.uint32(0);
    e.int32(1);
    e.nodeId(node);
    e.uint32(0);
    // 33 is HierarchicalReferences; with subtypes included it also covers Organizes and
    // HasComponent.
    e.nodeId(UaNodeId(33));
    e.boolean(true);
    e.uint32(0);
    // All six result fields, 1+2+4+8+16+32, so that each one read below is filled.
    e.uint32(63);
  });
  if (r.typeId != enc::kBrowseResponse) return r.serviceResult;
  Decoder d(r.body, limits_);
  if (d.arrayLength(1) != 1) return kBad;
  const StatusCode status = d.statusCode();
  // The continuation point is skipped, so out holds the references of this one response.
  d.byteString();
  const uint32_t n = d.arrayLength(1);
  out->clear();
  for (uint32_t i = 0; i < n; ++i) {
    Reference ref;
    ref.referenceType = d.nodeId();
    ref.isForward = d.boolean();
    ref.target = d.expandedNodeId().nodeId;
    ref.browseName = d.qualifiedName().name;
    d.localizedText();
    ref.nodeClass = d.uint32();
    d.expandedNodeId();
    out->push_back(ref);
  }
  return status;
}

}  // namespace velmora::ua::test
