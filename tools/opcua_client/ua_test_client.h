#pragma once
// A blocking test client: connect, Hello, OpenSecureChannel (policy None),
// then services one at a time. Every wait is bounded (5 s by default), so a
// server that does not answer fails the test instead of hanging it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "opcua/server_config.h"
#include "opcua/service_types.h"
#include "opcua/ua_binary.h"
#include "opcua/ua_types.h"

namespace velmora::ua::test {

struct Reference {
  UaNodeId referenceType;
  bool isForward;
  UaNodeId target;
  std::string browseName;
  uint32_t nodeClass;
};

class UaTestClient {
 public:
  ~UaTestClient();
  bool connect(uint16_t port);
  void disconnect();
  bool sendRaw(const std::string& bytes);
  // The next whole message (header included); empty when none came in time
  // or the server closed.
  std::string receiveMessage(int timeoutMs = 5000);
  // True when the server closed the connection (waits up to timeoutMs).
  bool waitClosed(int timeoutMs = 5000);

  bool hello(uint32_t receiveBufferSize = 65535, uint32_t maxMessageSize = 0, uint32_t maxChunkCount = 0);
  // Unsecured: a secured policy or a mode other than None is asked for only
  // to be refused (the server refuses it before any signature is checked).
  bool openChannel(const std::string& policyUri = kSecurityPolicyNone,
                   MessageSecurityMode mode = MessageSecurityMode::None);
  // The client's own port of the connection, as the server sees it.
  uint16_t localPort() const;

  // Sends a request (type id, header with this client's token, then what
  // body writes) in one chunk and waits for its response: the response's type
  // id and the bytes after it. Type id 0 when no response came.
  struct Response {
    uint32_t typeId = 0;
    std::string body;
    StatusCode serviceResult = kBad;
  };
  Response call(uint32_t requestTypeId, const std::function<void(Encoder&)>& body, int timeoutMs = 5000);
  // Sends without waiting; the answer is read with receiveResponse.
  uint32_t sendRequest(uint32_t requestTypeId, const std::function<void(Encoder&)>& body);
  Response receiveResponse(int timeoutMs = 5000);

  StatusCode createSession(double timeoutMs = 60000);
  StatusCode activateAnonymous(const std::string& policyId = "anonymous");
  StatusCode activateUserName(const std::string& user, const std::string& password);
  StatusCode closeSession();
  StatusCode read(const UaNodeId& node, uint32_t attributeId, UaDataValue* out);
  StatusCode write(const UaNodeId& node, const UaVariant& value, StatusCode* result);
  StatusCode browse(const UaNodeId& node, std::vector<Reference>* out);

  const DecodeLimits& limits() const { return limits_; }
  uint32_t channelId() const { return channelId_; }
  uint32_t tokenId() const { return tokenId_; }
  uint32_t nextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  DecodeLimits limits_;
  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t sequence_ = 0;
  uint32_t requestId_ = 0;
  uint32_t requestHandle_ = 0;
  UaNodeId authenticationToken_;
  std::vector<std::string> userPolicyIds_;
  // What a user-name password is encrypted with where the server asks for it.
  UserTokenPolicy userNamePolicy_;
  std::string serverCertificate_;
  std::string serverNonce_;
};

}  // namespace velmora::ua::test
