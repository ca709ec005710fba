#pragma once
// A client's session. Applications may derive from UaSession to keep who
// logged on; the server owns every session object and frees it when the
// session ends (closed by the client, timed out, or server stopped).
#include <cstdint>
#include <string>

#include "server_config.h"
#include "ua_types.h"

namespace velmora::ua {

class UaSession {
 public:
  UaSession(int32_t sessionNumber, const UaNodeId& authenticationToken);
  virtual ~UaSession();
  UaSession(const UaSession&) = delete;
  UaSession& operator=(const UaSession&) = delete;

  int32_t sessionNumber() const { return sessionNumber_; }
  const UaNodeId& sessionId() const { return sessionId_; }
  const UaNodeId& authenticationToken() const { return authenticationToken_; }
  const std::string& sessionName() const { return sessionName_; }
  bool isActivated() const { return activated_; }
  // The token kind of the last successful activation.
  UserTokenType userTokenType() const { return userTokenType_; }
  const std::string& userName() const { return userName_; }

  // Hooks for subclasses, called on the server thread.
  virtual void activated() {}
  virtual void closing() {}

 private:
  friend class SessionTable;
  int32_t sessionNumber_;
  UaNodeId sessionId_;
  UaNodeId authenticationToken_;
  std::string sessionName_;
  bool activated_ = false;
  UserTokenType userTokenType_ = UserTokenType::Anonymous;
  std::string userName_;
};

}  // namespace velmora::ua
