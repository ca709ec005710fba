#pragma once
// One client connection after accept: UA TCP (Hello, Acknowledge, Error,
// chunks) and the secure channel on it (open, renew, close; sequence
// numbers; message assembly). It knows no socket: the network loop feeds it
// the bytes it received and writes out what it produced, and the fuzz target
// does the same with arbitrary bytes. Every length a peer sends is checked
// against the negotiated limits before anything is kept; a breach is
// answered with an Error message and the connection closes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security_policy.h"
#include "server_config.h"
#include "ua_binary.h"

namespace velmora::ua {

// Where responses of a channel go; a request handler may keep it for a
// deferred answer (Publish) until channelClosed tells it the channel is gone.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // body: the encoded type id of the response and the response.
  virtual void sendResponse(uint32_t requestId, const std::string& body) = 0;
  virtual uint32_t channelId() const = 0;
  // The channel's security policy; sessions sign with it.
  virtual std::string securityPolicyUri() const { return {}; }
  virtual MessageSecurityMode securityMode() const { return MessageSecurityMode::None; }
  // The peer's address and port ("192.168.1.20:49152") for traces; empty
  // where the channel knows none.
  virtual const std::string& peer() const;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // body: the encoded type id of the request and the request. A bad status
  // (undecodable request) closes the connection with that error.
  virtual StatusCode handleRequest(ResponseSink* sink, uint32_t requestId, std::string_view body) = 0;
  virtual void channelClosed(ResponseSink* sink) = 0;
  // The channel turned its client away for the security it asked for (its
  // policy, its mode, its certificate), with the status it answered and why
  // in words; the connection then closes.
  virtual void channelRefused(ResponseSink* /*sink*/, StatusCode /*status*/, const std::string& /*why*/) {}
};

struct ChannelSettings {
  uint32_t receiveBufferSize = 65535;
  uint32_t sendBufferSize = 65535;
  uint32_t maxMessageSize = 16777216;
  uint32_t maxChunkCount = 0;  // 0: what the message size allows
  DecodeLimits decodeLimits;
  // The (policy, mode) pairs the endpoint offers.
  std::vector<std::pair<std::string, MessageSecurityMode>> securitySettings;
  UaPkiConfiguration pki;
  uint32_t minTokenLifetimeMs = 60000;
  uint32_t maxTokenLifetimeMs = 3600000;
};

class SecureConnection : public ResponseSink {
 public:
  // `peer`: the client's address and port, for traces.
  SecureConnection(RequestHandler* handler, const ChannelSettings& settings, uint32_t channelId,
                   std::string peer = {});
  ~SecureConnection() override;

  // Takes bytes from the peer. False once the connection is to be closed;
  // output() may then still hold an Error message to write first.
  bool receive(std::string_view bytes);
  std::string& output() { return output_; }
  bool closing() const { return closing_; }
  bool helloReceived() const { return helloDone_; }
  bool channelOpen() const { return channelOpen_; }
  // Ends the channel (server side): pending deferred answers are dropped.
  void close();
  // Tells the peer why with an Error message, then ends the channel.
  void abort(StatusCode status, const std::string& reason) { fail(status, reason); }

  void sendResponse(uint32_t requestId, const std::string& body) override;
  uint32_t channelId() const override { return channelId_; }
  std::string securityPolicyUri() const override { return securityPolicyUri_; }
  MessageSecurityMode securityMode() const override { return securityMode_; }
  const std::string& peer() const override { return peer_; }

 private:
  void processChunk(std::string& chunk);
  void onHello(Decoder& d);
  void onOpen(std::string& chunk);
  void onMessage(std::string& chunk, bool closeRequest);
  void fail(StatusCode status, const std::string& reason);
  // Fails the open for the security the client asked for, and tells the handler.
  void refuse(StatusCode status, const std::string& reason, const std::string& why);
  void writeChunks(const char type[3], uint32_t requestId, const std::string& body);

  RequestHandler* handler_;
  ChannelSettings settings_;
  uint32_t channelId_;
  std::string peer_;
  std::string input_;
  std::string output_;
  bool closing_ = false;
  bool helloDone_ = false;
  bool channelOpen_ = false;
  // Negotiated with the Hello: what the peer accepts from us.
  uint32_t peerReceiveBufferSize_ = 0;
  uint32_t peerMaxMessageSize_ = 0;
  uint32_t peerMaxChunkCount_ = 0;
  std::unique_ptr<ChannelSecurity> security_;
  std::string securityPolicyUri_;
  MessageSecurityMode securityMode_ = MessageSecurityMode::None;
  uint32_t tokenId_ = 0;
  uint32_t previousTokenId_ = 0;
  uint32_t lastReceivedSequence_ = 0;
  bool sequenceStarted_ = false;
  uint32_t sendSequence_ = 0;
  // The message being assembled from 'C' chunks.
  std::string partial_;
  uint32_t partialRequestId_ = 0;
  uint32_t partialChunks_ = 0;
};

}  // namespace velmora::ua
