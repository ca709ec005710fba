/*
 * Turns the bytes of one client into requests for the handler, and the handler's answers into
 * bytes in output_. receive cuts the stream into chunks and processChunk passes them to onHello,
 * onOpen or onMessage: nothing gets by before the Hello, and no message before the channel is
 * open. security_ is made by the first open and then checks incoming chunks and protects outgoing
 * ones. Protocol errors end in fail, which queues an Error message and closes; closing_ then stops
 * further input and answers.
 */
#include "secure_connection.h"

#include <algorithm>

#include "service_types.h"

namespace velmora::ua {

namespace {
constexpr size_t kHeaderSize = 8;
constexpr uint32_t kMinBufferSize = 8192;
constexpr size_t kMaxEndpointUrlLength = 4096;
// Headers of a symmetric chunk: message header with channel id (12),
// token id (4), sequence number and request id (8).
constexpr size_t kSymmetricHeaders = 24;

// Builds a little-endian number from its highest byte down: the bytes 10 01 00 00 in hex give
// 0x110, or 272. The cast to uint8_t keeps a byte above 0x7F from spreading its sign into the
// upper bits.
uint32_t ReadUInt32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The request handle of an encoded response, to answer an oversize one with
// a fault that the client can match.
uint32_t ResponseRequestHandle(const std::string& body) {
  // The handle is the third field, after the type id and the timestamp. A body that cannot be read
  // this far gives handle 0 instead of an exception, so the fault can still go out.
  try {
    DecodeLimits limits;
    Decoder d(body, limits);
    d.nodeId();
    d.dateTime();
    return d.uint32();
  } catch (const DecodeError&) {
    return 0;
  }
}
}  // namespace

const std::string& ResponseSink::peer() const {
  static const std::string none;
  return none;
}

SecureConnection::SecureConnection(RequestHandler* handler, const ChannelSettings& settings, uint32_t channelId,
                                   std::string peer)
    : handler_(handler), settings_(settings), channelId_(channelId), peer_(std::move(peer)) {
  // Raises both sizes to at least 8192. onHello later lowers them at most to a peer value it has
  // tested against the same minimum, so sendBufferSize stays large enough to subtract the chunk
  // headers from.
  settings_.receiveBufferSize = std::max(settings_.receiveBufferSize, kMinBufferSize);
  settings_.sendBufferSize = std::max(settings_.sendBufferSize, kMinBufferSize);
}

// A connection destroyed with its channel open still reports channelClosed, so the handler must
// outlive it.
SecureConnection::~SecureConnection() { close(); }

void SecureConnection::close() {
  if (channelOpen_) {
    // Cleared before the callback: an answer sent from within channelClosed is then dropped by
    // sendResponse, and a second close does not report the channel again.
    channelOpen_ = false;
    handler_->channelClosed(this);
  }
  closing_ = true;
}

// The peer gets the short reason, the handler the longer why. fail runs first, so on a renewal the
// handler sees channelClosed before channelRefused.
void SecureConnection::refuse(StatusCode status, const std::string& reason, const std::string& why) {
  if (closing_) return;
  fail(status, reason);
  handler_->channelRefused(this, status, why);
}

void SecureConnection::fail(StatusCode status, const std::string& reason) {
  if (closing_) return;
  Encoder e;
  e.raw("ERRF");
  // Holds the place of the size, which is filled in once the text is encoded. With the reason
  // "Hello expected" the message has 4 + 4 + 4 + 4 + 14 = 30 bytes, the last 4 being the length of
  // the string.
  e.uint32(0);
  e.uint32(status);
  e.string(reason);
  std::string message = e.take();
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<char>(message.size() >> (8 * i));
  output_ += message;
  close();
}

// Works through the complete chunks in input_ and keeps the rest for the next call. With 100 bytes
// buffered and chunks of 60 and 50, the first is processed and 40 bytes stay until 10 more arrive.
bool SecureConnection::receive(std::string_view bytes) {
  if (closing_) return false;
  input_.append(bytes);
  size_t at = 0;
  while (!closing_ && input_.size() - at >= kHeaderSize) {
    const uint32_t size = ReadUInt32(input_, at + 4);
    // Both size tests come before the wait for the rest of the chunk. A size of 0 would never move
    // the loop forward, and one above the limit would let input_ grow while waiting for it.
    if (size < kHeaderSize) {
      fail(kBadTcpMessageTypeInvalid, "message size too small");
      break;
    }
    if (size > settings_.receiveBufferSize) {
      fail(kBadTcpMessageTooLarge, "chunk larger than the receive buffer");
      break;
    }
    if (input_.size() - at < size) break;
    std::string chunk = input_.substr(at, size);
    at += size;
    processChunk(chunk);
  }
  input_.erase(0, at);
  return !closing_;
}

void SecureConnection::processChunk(std::string& chunk) {
  const std::string_view type(chunk.data(), 3);
  const char chunkType = chunk[3];
  try {
    if (type == "HEL") {
      if (helloDone_ || chunkType != 'F') return fail(kBadTcpMessageTypeInvalid, "unexpected Hello");
      Decoder d(std::string_view(chunk).substr(kHeaderSize), settings_.decodeLimits);
      return onHello(d);
    }
    if (!helloDone_) return fail(kBadTcpMessageTypeInvalid, "Hello expected");
    if (type == "OPN") {
      if (chunkType != 'F') return fail(kBadTcpMessageTypeInvalid, "chunked OpenSecureChannel");
      return onOpen(chunk);
    }
    if (type == "MSG" || type == "CLO") {
      if (chunkType != 'F' && chunkType != 'C' && chunkType != 'A')
        return fail(kBadTcpMessageTypeInvalid, "unknown chunk type");
      return onMessage(chunk, type == "CLO");
    }
    fail(kBadTcpMessageTypeInvalid, "unknown message type");
  } catch (const DecodeError& e) {
    fail(e.status() == kBadEncodingLimitsExceeded ? kBadTcpMessageTooLarge : kBadDecodingError, e.what());
  }
}

void SecureConnection::onHello(Decoder& d) {
  d.uint32();  // protocol version: every version so far speaks version 0
  const uint32_t peerReceive = d.uint32();
  const uint32_t peerSend = d.uint32();
  const uint32_t peerMaxMessage = d.uint32();
  const uint32_t peerMaxChunks = d.uint32();
  const int32_t urlLength = d.int32();
  if (urlLength > static_cast<int32_t>(kMaxEndpointUrlLength))
    return fail(kBadTcpEndpointUrlInvalid, "endpoint URL too long");
  if (urlLength > 0) d.raw(static_cast<size_t>(urlLength));
  if (peerReceive < kMinBufferSize || peerSend < kMinBufferSize)
    return fail(kBadTcpInternalError, "buffer sizes below 8192");
  // Each direction takes the smaller of both sides: the peer's send size bounds what is received
  // here, its receive size what is sent. A peer that sends at most 8192 against 65535 here gives a
  // receive limit of 8192.
  settings_.receiveBufferSize = std::min(settings_.receiveBufferSize, peerSend);
  settings_.sendBufferSize = std::min(settings_.sendBufferSize, peerReceive);
  peerReceiveBufferSize_ = settings_.sendBufferSize;
  peerMaxMessageSize_ = peerMaxMessage;
  peerMaxChunkCount_ = peerMaxChunks;
  helloDone_ = true;

  Encoder e;
  e.raw("ACKF");
  e.uint32(28);
  e.uint32(0);
  e.uint32(settings_.receiveBufferSize);
  e.uint32(settings_.sendBufferSize);
  e.uint32(settings_.maxMessageSize);
  e.uint32(settings_.maxChunkCount);
  output_ += e.bytes();
}

void SecureConnection::onOpen(std::string& chunk) {
  Decoder head(std::string_view(chunk).substr(kHeaderSize), settings_.decodeLimits);
  const uint32_t requestedChannel = head.uint32();
  const std::string policyUri = head.string();
  const std::string senderCertificate = head.byteString();
  head.byteString();  // receiver thumbprint
  const size_t headerEnd = kHeaderSize + head.position();

  if (channelOpen_) {
    if (requestedChannel != channelId_ || policyUri != securityPolicyUri_)
      return fail(kBadTcpSecureChannelUnknown, "renew of another channel");
  } else {
    // The mode is known only from the body; the policy decides whether it
    // can be built at all. The mode is checked against the endpoint below.
    // Discovery needs no message security: a channel of policy None opens
    // even where the endpoint offers none, and then serves discovery only.
    bool offered = policyUri == kSecurityPolicyNone;
    for (const auto& s : settings_.securitySettings) offered |= s.first == policyUri;
    if (!offered)
      return refuse(kBadSecurityPolicyRejected, "security policy not offered",
                    "security policy " + policyUri + " not offered");
    StatusCode status = kGood;
    std::string why;
    // The factory needs a mode before the body can be read, so a secured policy starts with
    // SignAndEncrypt; setMode below puts in the mode the client asks for.
    const MessageSecurityMode assumed =
        policyUri == kSecurityPolicyNone ? MessageSecurityMode::None : MessageSecurityMode::SignAndEncrypt;
    security_ = MakeChannelSecurity(policyUri, assumed, settings_.pki, senderCertificate, &status, &why);
    if (!security_) return refuse(status, "security policy refused", "security policy " + policyUri + ": " + why);
    securityPolicyUri_ = policyUri;
  }
  const StatusCode unprotected = security_->unprotect(true, chunk, headerEnd);
  if (IsBad(unprotected)) return fail(unprotected, "OpenSecureChannel security check failed");

  Decoder d(std::string_view(chunk).substr(headerEnd), settings_.decodeLimits);
  const uint32_t sequence = d.uint32();
  const uint32_t requestId = d.uint32();
  const UaNodeId typeId = d.nodeId();
  if (typeId != UaNodeId(enc::kOpenSecureChannelRequest))
    return fail(kBadTcpMessageTypeInvalid, "OpenSecureChannel expected");
  const RequestHeader header = DecodeRequestHeader(d);
  d.uint32();  // client protocol version
  const uint32_t requestType = d.uint32();
  const auto mode = static_cast<MessageSecurityMode>(d.uint32());
  const std::string clientNonce = d.byteString();
  const uint32_t requestedLifetime = d.uint32();

  bool modeOffered = policyUri == kSecurityPolicyNone && mode == MessageSecurityMode::None;
  for (const auto& s : settings_.securitySettings) modeOffered |= s.first == policyUri && s.second == mode;
  if (!modeOffered)
    return refuse(kBadSecurityModeRejected, "security mode not offered",
                  "security mode " + SecurityModeName(mode) + " of policy " + policyUri + " not offered");
  // A renewal keeps the mode the channel was opened with.
  if (channelOpen_ && mode != securityMode_) return fail(kBadSecurityModeRejected, "mode changed by a renewal");
  security_->setMode(mode);
  securityMode_ = mode;
  if (requestType == 0 && channelOpen_) return fail(kBadTcpSecureChannelUnknown, "channel already open");
  if (requestType == 1 && !channelOpen_) return fail(kBadTcpSecureChannelUnknown, "renew without channel");
  if (requestType > 1) return fail(kBadDecodingError, "unknown request type");
  // The sequence number of the open becomes the base: the next message must carry the one after
  // it.
  lastReceivedSequence_ = sequence;
  sequenceStarted_ = true;

  const std::string serverNonce = security_->makeServerNonce();
  const StatusCode keys = security_->deriveKeys(clientNonce, serverNonce);
  if (IsBad(keys)) return fail(keys, "key derivation failed");
  // One older token stays valid: after the second open tokens 2 and 1 are accepted, after the
  // third 3 and 2. After the first, previousTokenId_ is 0, which onMessage takes as no older
  // token. Answers use the new token at once.
  previousTokenId_ = tokenId_;
  ++tokenId_;
  channelOpen_ = true;
  const uint32_t lifetime =
      std::clamp(requestedLifetime, settings_.minTokenLifetimeMs, settings_.maxTokenLifetimeMs);

  Encoder body;
  body.nodeId(UaNodeId(enc::kOpenSecureChannelResponse));
  EncodeResponseHeader(body, header.requestHandle, kGood);
  body.uint32(0);  // server protocol version
  body.uint32(channelId_);
  body.uint32(tokenId_);
  body.dateTime(UaDateTime::now());
  body.uint32(lifetime);
  body.byteString(serverNonce);

  Encoder e;
  e.raw("OPNF");
  e.uint32(0);
  e.uint32(channelId_);
  e.string(securityPolicyUri_);
  const std::string certificate = security_->localCertificate();
  if (certificate.empty()) e.int32(-1);
  else e.byteString(certificate);
  const std::string thumbprint = security_->remoteThumbprint();
  if (thumbprint.empty()) e.int32(-1);
  else e.byteString(thumbprint);
  const size_t responseHeaderEnd = e.size();
  e.uint32(++sendSequence_);
  e.uint32(requestId);
  e.raw(body.bytes());
  std::string message = e.take();
  const size_t finalSize = message.size() + security_->overhead(true);
  for (int i = 0; i < 4; ++i) message[4 + i] = static_cast<char>(finalSize >> (8 * i));
  const StatusCode protectedStatus = security_->protect(true, message, responseHeaderEnd);
  if (IsBad(protectedStatus)) return fail(protectedStatus, "OpenSecureChannel response protection failed");
  output_ += message;
}

void SecureConnection::onMessage(std::string& chunk, bool closeRequest) {
  if (chunk.size() < kSymmetricHeaders) return fail(kBadDecodingError, "chunk too short");
  if (!channelOpen_ || ReadUInt32(chunk, 8) != channelId_)
    return fail(kBadTcpSecureChannelUnknown, "unknown secure channel");
  const uint32_t token = ReadUInt32(chunk, 12);
  if (token != tokenId_ && (previousTokenId_ == 0 || token != previousTokenId_))
    return fail(kBadSecureChannelTokenUnknown, "unknown security token");
  const StatusCode unprotected = security_->unprotect(false, chunk, 16);
  if (IsBad(unprotected)) return fail(unprotected, "message security check failed");
  // Tested again because unprotect may have shortened the chunk to fewer than the 24 bytes read
  // below.
  if (chunk.size() < kSymmetricHeaders) return fail(kBadDecodingError, "chunk too short");
  const uint32_t sequence = ReadUInt32(chunk, 16);
  const uint32_t requestId = ReadUInt32(chunk, 20);
  // Sequence numbers count up by one; past 4294966271 they may wrap to a
  // value below 1024.
  const bool next = sequence == lastReceivedSequence_ + 1 ||
                    (lastReceivedSequence_ > 4294966271u && sequence < 1024);
  // After 4294967000 both 4294967001 and 5 are accepted; after 7, nothing but 8 is.
  if (sequenceStarted_ && !next) return fail(kBadSequenceNumberInvalid, "sequence number out of order");
  lastReceivedSequence_ = sequence;

  const std::string_view piece = std::string_view(chunk).substr(kSymmetricHeaders);
  const char chunkType = chunk[3];
  // The client gave up this message: its collected chunks are dropped and the connection goes on.
  // The sequence number is already counted, so the next chunk follows on from it.
  if (chunkType == 'A') {
    if (requestId == partialRequestId_) {
      partial_.clear();
      partialChunks_ = 0;
    }
    return;
  }
  if (partialChunks_ > 0 && requestId != partialRequestId_)
    return fail(kBadTcpMessageTypeInvalid, "chunks of two messages interleaved");
  // Tested before appending, so partial_ stays within maxMessageSize. With a maxChunkCount of 5
  // the sixth chunk fails, as 5 + 1 > 5; 0 turns the count limit off.
  if (partial_.size() + piece.size() > settings_.maxMessageSize ||
      (settings_.maxChunkCount && partialChunks_ + 1 > settings_.maxChunkCount))
    return fail(kBadTcpMessageTooLarge, "message larger than the limits");
  partial_.append(piece);
  ++partialChunks_;
  partialRequestId_ = requestId;
  if (chunkType == 'C') return;

  std::string message = std::move(partial_);
  partial_.clear();
  partialChunks_ = 0;
  if (closeRequest) {
    close();
    return;
  }
  const StatusCode status = handler_->handleRequest(this, requestId, message);
  if (IsBad(status)) fail(status, "request could not be decoded");
}

void SecureConnection::sendResponse(uint32_t requestId, const std::string& body) {
  if (closing_ || !channelOpen_) return;
  const size_t maxBody = settings_.sendBufferSize - kSymmetricHeaders - security_->overhead(false);
  // Rounds up: with a buffer of 8192 and an overhead of 0, maxBody is 8168 and a body of 20000
  // bytes takes (20000 + 8167) / 8168 = 3 chunks.
  const size_t chunks = body.empty() ? 1 : (body.size() + maxBody - 1) / maxBody;
  // A limit of 0 means that the peer set none. A body beyond a limit is replaced by a fault with
  // the same request handle, and the connection stays open.
  if ((peerMaxMessageSize_ && body.size() > peerMaxMessageSize_) ||
      (peerMaxChunkCount_ && chunks > peerMaxChunkCount_)) {
    writeChunks("MSG", requestId, EncodeServiceFault(ResponseRequestHandle(body), kBadResponseTooLarge));
    return;
  }
  writeChunks("MSG", requestId, body);
}

void SecureConnection::writeChunks(const char type[3], uint32_t requestId, const std::string& body) {
  const size_t overhead = security_->overhead(false);
  const size_t maxBody = settings_.sendBufferSize - kSymmetricHeaders - overhead;
  size_t at = 0;
  // The body of the loop runs at least once, so an empty message still goes out as one final
  // chunk. The chunks share the request id, but each takes a new sequence number.
  do {
    const size_t n = std::min(maxBody, body.size() - at);
    const bool last = at + n == body.size();
    Encoder e;
    e.raw(std::string_view(type, 3));
    e.byte(last ? 'F' : 'C');
    e.uint32(static_cast<uint32_t>(kSymmetricHeaders + n + overhead));
    e.uint32(channelId_);
    e.uint32(tokenId_);
    e.uint32(++sendSequence_);
    e.uint32(requestId);
    e.raw(std::string_view(body).substr(at, n));
    std::string chunk = e.take();
    // Chunks queued earlier stay in output_, and the connection closes without an Error message.
    if (IsBad(security_->protect(false, chunk, 16))) {
      close();
      return;
    }
    output_ += chunk;
    at += n;
  } while (at < body.size());
}

}  // namespace velmora::ua
