#pragma once
// The seam where a security policy plugs into the secure channel. The
// channel keeps the framing (headers, sequence numbers, chunking); a policy
// only protects and checks the bytes of each chunk behind the security
// header and supplies the nonces. This layer brings policy None; others are
// registered by URI (before the server starts) by whoever implements them.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server_config.h"
#include "ua_status.h"

namespace velmora::ua {

class ChannelSecurity {
 public:
  virtual ~ChannelSecurity() = default;
  virtual const std::string& policyUri() const = 0;
  // The certificate the server sends in the asymmetric header (DER), if any.
  virtual std::string localCertificate() const { return {}; }
  // The thumbprint of the peer's certificate for the response's asymmetric
  // header, if any.
  virtual std::string remoteThumbprint() const { return {}; }
  // The mode the client asked for, known once its OpenSecureChannel body is read.
  virtual void setMode(MessageSecurityMode) {}
  // A fresh server nonce for OpenSecureChannel, and the keys that follow
  // from both nonces. Policy None: empty nonce, no keys.
  virtual std::string makeServerNonce() { return {}; }
  virtual StatusCode deriveKeys(const std::string& clientNonce, const std::string& serverNonce) = 0;
  // Bytes a protected chunk carries beyond its plain body (signature,
  // padding, cipher growth), so that the channel sizes chunks to fit.
  virtual size_t overhead(bool asymmetric) const = 0;
  // Incoming chunk: bytes before headerEnd are the headers in clear; the
  // rest is checked and decrypted in place and loses its padding and
  // signature. A failure closes the channel with its status.
  virtual StatusCode unprotect(bool asymmetric, std::string& chunk, size_t headerEnd) = 0;
  // Outgoing chunk: the message size field (bytes 4..7) is already final
  // for the protected length the policy reported through overhead().
  virtual StatusCode protect(bool asymmetric, std::string& chunk, size_t headerEnd) = 0;
};

// Makes the security of one channel: the mode the client asked for, the
// endpoint's certificate material and the client's certificate (DER). A
// refusal sets the status and says why in `why`, in words for the trace that
// names the client ("client certificate "name" not trusted, kept as ...").
using SecurityPolicyFactory = std::function<std::unique_ptr<ChannelSecurity>(
    MessageSecurityMode mode, const UaPkiConfiguration& pki, const std::string& clientCertificate,
    StatusCode* status, std::string* why)>;

// Registers (or with an empty factory removes) a policy for every server of
// the process. Policy None is always present.
void RegisterSecurityPolicy(const std::string& uri, SecurityPolicyFactory factory);
bool IsSecurityPolicyAvailable(const std::string& uri);
// A channel security for the policy; none with the status (and why, in
// words) when the policy is unknown or refuses the mode or certificate.
std::unique_ptr<ChannelSecurity> MakeChannelSecurity(const std::string& uri, MessageSecurityMode mode,
                                                     const UaPkiConfiguration& pki,
                                                     const std::string& clientCertificate, StatusCode* status,
                                                     std::string* why);

// Protected user tokens, registered by whoever brings the secured policies.
// `check` decrypts a user-name token's password in place and checks the
// signature of a certificate token; `tokenPolicyUri` is the security policy
// of the user token policy the client named. Without a registered check,
// tokens count as the client sent them.
struct UserTokenSecurity {
  std::string noneChannelPolicyUri;  // token policy of user names and certificates on policy None
  std::function<StatusCode(const UaPkiConfiguration& pki, const std::string& tokenPolicyUri, UaUserIdentityToken& token,
                           const std::string& serverNonce, const std::string& signatureAlgorithm,
                           const std::string& signature)>
      check;
  // The server's CreateSession signature over the client certificate and
  // nonce under the channel's policy: algorithm URI and signature, or a
  // status when the client certificate does not name the client's
  // application URI.
  std::function<StatusCode(const UaPkiConfiguration& pki, const std::string& channelPolicyUri,
                           const std::string& clientCertificate, const std::string& clientNonce,
                           const std::string& applicationUri, std::string* algorithm, std::string* signature)>
      signSession;
  // ActivateSession's client signature over the server certificate and the
  // last server nonce, under the channel's policy.
  std::function<StatusCode(const UaPkiConfiguration& pki, const std::string& channelPolicyUri,
                           const std::string& clientCertificate, const std::string& serverNonce,
                           const std::string& algorithm, const std::string& signature)>
      verifyClient;
};
void RegisterUserTokenSecurity(UserTokenSecurity security);
std::shared_ptr<const UserTokenSecurity> GetUserTokenSecurity();

}  // namespace velmora::ua
