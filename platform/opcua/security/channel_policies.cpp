/*
 * Registers the secured channel policies and the session checks that go with them. For a channel,
 * the registered factory checks the server's own key pair, then the client's key size and trust,
 * and makes a SecuredChannel that holds both certificates. That object opens and protects the
 * chunks: the opening exchange with the certificates' keys, later messages with keys derived from
 * both nonces, so deriveKeys must come before symmetric traffic. The free functions for user
 * tokens and session signatures keep no state between calls.
 */
#include "opcua/security/channel_policies.h"

#include <string_view>
#include <vector>

#include "foundation/trace_print.h"

#include "opcua/crypto/asymmetric_header.h"
#include "opcua/crypto/chunk_security.h"
#include "opcua/crypto/trust_store.h"
#include "opcua/crypto/user_token.h"
#include "opcua/security_policy.h"

namespace velmora::ua {

namespace {

namespace c = opcua::crypto;

c::ByteView view(const std::string& s) { return c::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string text(const c::Bytes& b) { return std::string(b.begin(), b.end()); }

// A client certificate as a trace names it: its common name and application
// URI, cut short and with control characters shown as '?'.
std::string describe(const c::Certificate& certificate) {
  const std::vector<std::string> uris = certificate.uris();
  std::string text = "client certificate \"" + TraceShown(certificate.commonName().c_str(), 64) + "\"";
  if (!uris.empty()) text += " (" + TraceShown(uris.front().c_str(), 96) + ")";
  return text;
}

// The rejected folder sits beside "trusted" below "pkiserver".
c::PkiFolders foldersOf(const UaPkiConfiguration& pki) {
  c::PkiFolders folders{pki.trustListPath, pki.trustCrlPath, pki.issuersPath, pki.issuersCrlPath, {}};
  // For example, pkiserver/trusted/certs/ loses its trailing slash and then its last 13
  // characters, which gives pkiserver/rejected/. For a path with another ending, rejected stays
  // empty.
  std::string trusted = pki.trustListPath;
  while (!trusted.empty() && trusted.back() == '/') trusted.pop_back();
  constexpr std::string_view kTrusted = "trusted/certs";
  if (trusted.size() >= kTrusted.size() && trusted.compare(trusted.size() - kTrusted.size(), kTrusted.size(), kTrusted) == 0) {
    folders.rejected = trusted.substr(0, trusted.size() - kTrusted.size()) + "rejected/";
  }
  return folders;
}

// policy_ is a reference, so the policy must outlive the channel; the key and both certificates
// are owned here. The first deriveKeys fills current_, and previous_ stays empty until a renewal
// moves the old keys there.
class SecuredChannel : public ChannelSecurity {
 public:
  SecuredChannel(const c::SecurityPolicy& policy, MessageSecurityMode mode, c::PrivateKey key, c::Certificate own,
                 c::Certificate client)
      : policy_(policy), uri_(policy.uri), mode_(mode), key_(std::move(key)), own_(std::move(own)),
        client_(std::move(client)) {}

  const std::string& policyUri() const override { return uri_; }
  std::string localCertificate() const override { return text(own_.der()); }
  std::string remoteThumbprint() const override { return text(client_.thumbprint()); }
  // Affects symmetric chunks alone, as the asymmetric branches do not look at mode_. This lets a
  // channel be made with an assumed mode, open the first request and then take the mode found in
  // it.
  void setMode(MessageSecurityMode mode) override { mode_ = mode; }

  std::string makeServerNonce() override { return text(c::randomBytes(policy_.nonce_length)); }

  StatusCode deriveKeys(const std::string& clientNonce, const std::string& serverNonce) override {
    // Tested first, so a nonce of the wrong length leaves both key sets as they were.
    if (clientNonce.size() != policy_.nonce_length) return kBadNonceInvalid;
    // The keys of the token being replaced stay valid for the messages the
    // client sent before it saw the new token.
    previous_ = current_;
    current_ = c::deriveChannelKeys(policy_, view(clientNonce), view(serverNonce));
    return kGood;
  }

  size_t overhead(bool asymmetric) const override {
    if (asymmetric) {
      // Signature, padding and the growth of every RSA block; the exact
      // size is written when the chunk is protected.
      const size_t k = client_.publicKeyBytes();
      return key_.bytes() + k + 2 + k - c::rsaPlainBlockSize(policy_.asymmetric_encryption, k);
    }
    // Encryption reserves one block more for padding: a 32-byte signature and 16-byte blocks give
    // 48, signing alone gives 32.
    const size_t signature = policy_.symmetricSignatureSize();
    return cryptoMode() == c::MessageSecurityMode::SignAndEncrypt ? signature + c::SecurityPolicy::kBlockSize
                                                                  : signature;
  }

  // Works on a copy and writes back only on success, so a chunk that fails is left unchanged. The
  // new content is cut at body_end, which drops whatever follows the body.
  StatusCode unprotect(bool asymmetric, std::string& chunk, size_t headerEnd) override {
    c::Bytes bytes(chunk.begin(), chunk.end());
    size_t body_end = 0;
    StatusCode status = kBadSecurityChecksFailed;
    if (asymmetric) {
      // Compared before the private key is used, so a request meant for another certificate fails
      // without decryption. On a renewal this also holds the client to the certificate it opened
      // the channel with.
      if (!addressedToUs(bytes)) return kBadSecurityChecksFailed;
      status = c::openAsymmetricChunk(policy_, key_, client_, bytes, headerEnd, body_end);
    } else {
      // The newest keys are tried first, then those of the replaced token. Each try gets a fresh
      // copy, because a failed one may have altered its buffer.
      for (const auto* keys : {&current_, &previous_}) {
        if (!keys->has_value()) continue;
        c::Bytes attempt = bytes;
        status = c::openSymmetricChunk(policy_, cryptoMode(), (*keys)->client, attempt, headerEnd, body_end);
        if (status == kGood) {
          bytes = std::move(attempt);
          break;
        }
      }
    }
    // Whatever status the crypto code returned, the caller sees this one and cannot tell which
    // check failed.
    if (status != kGood) return kBadSecurityChecksFailed;
    chunk.assign(bytes.begin(), bytes.begin() + static_cast<long>(body_end));
    return kGood;
  }

  // Outgoing messages use the current keys; previous_ serves reading alone. A symmetric call
  // before deriveKeys has run fails here.
  StatusCode protect(bool asymmetric, std::string& chunk, size_t headerEnd) override {
    c::Bytes bytes(chunk.begin(), chunk.end());
    const bool ok = asymmetric ? c::protectAsymmetricChunk(policy_, key_, client_, bytes, headerEnd)
                               : current_.has_value() &&
                                     c::protectSymmetricChunk(policy_, cryptoMode(), current_->server, bytes, headerEnd);
    if (!ok) return kBadSecurityChecksFailed;
    chunk.assign(bytes.begin(), bytes.end());
    return kGood;
  }

 private:
  // The cast holds only while both enums give their modes the same numbers.
  c::MessageSecurityMode cryptoMode() const { return static_cast<c::MessageSecurityMode>(mode_); }

  // The request names our certificate by its thumbprint, and came with the
  // certificate the channel was made for.
  bool addressedToUs(const c::Bytes& chunk) const {
    size_t offset = c::kMessageHeaderSize;
    const auto header = c::parseAsymmetricHeader(chunk, offset);
    return header && header->receiver_thumbprint == own_.thumbprint() && header->sender_certificate == client_.der();
  }

  const c::SecurityPolicy& policy_;
  std::string uri_;
  MessageSecurityMode mode_;
  c::PrivateKey key_;
  c::Certificate own_;
  c::Certificate client_;
  std::optional<c::ChannelKeys> current_;
  std::optional<c::ChannelKeys> previous_;
};

// A user-name password must come encrypted under a secured token policy: a
// password in clear is refused even where the channel is secured, so that
// no configuration sends one over policy None. A certificate token must be
// signed by the user's key over the server certificate and the last nonce.
StatusCode checkUserToken(const UaPkiConfiguration& pki, const std::string& tokenPolicyUri, UaUserIdentityToken& token,
                          const std::string& serverNonce, const std::string& signatureAlgorithm,
                          const std::string& signature) {
  const c::SecurityPolicy* policy = c::findSecurityPolicy(tokenPolicyUri);
  if (token.type == UserTokenType::UserName) {
    if (!policy || token.encryptionAlgorithm.empty()) return kBadIdentityTokenRejected;
    auto key = c::PrivateKey::fromPem(pki.privateKeyPem);
    if (!key) return kBadIdentityTokenInvalid;
    c::Bytes secret;
    const StatusCode status = c::decryptUserTokenSecret(*policy, *key, token.encryptionAlgorithm, view(token.password),
                                                        view(serverNonce), secret);
    if (status != kGood) return status;
    // The plain password replaces the encrypted one, and the cleared algorithm marks that. A
    // second pass over the same token would therefore end in kBadIdentityTokenRejected. Failures
    // above leave the token untouched.
    token.password = text(secret);
    std::fill(secret.begin(), secret.end(), 0);
    token.encryptionAlgorithm.clear();
    return kGood;
  }
  if (token.type == UserTokenType::Certificate) {
    if (!policy) return kBadIdentityTokenRejected;
    auto user = c::Certificate::fromDer(view(token.certificateDer));
    if (!user) return kBadIdentityTokenInvalid;
    return c::verifyCertificateAndNonce(*policy, *user, signatureAlgorithm, view(signature), view(pki.certificateDer),
                                        view(serverNonce))
               ? kGood
               : c::kBadUserSignatureInvalid;
  }
  return kGood;
}

// The client proves its certificate names its application; the server
// proves it holds its key by signing the client's certificate and nonce.
StatusCode signSession(const UaPkiConfiguration& pki, const std::string& channelPolicyUri,
                       const std::string& clientCertificate, const std::string& clientNonce,
                       const std::string& applicationUri, std::string* algorithm, std::string* signature) {
  const c::SecurityPolicy* policy = c::findSecurityPolicy(channelPolicyUri);
  auto client = c::Certificate::fromDer(view(clientCertificate));
  auto key = c::PrivateKey::fromPem(pki.privateKeyPem);
  if (!policy || !client || !key) return kBadCertificateInvalid;
  // Longer nonces pass here, unlike in deriveKeys: with a nonce_length of 32, a nonce of 40 bytes
  // is accepted by this test and refused by that one.
  if (clientNonce.size() < policy->nonce_length) return kBadNonceInvalid;
  const StatusCode uri = c::checkApplicationUri(*client, applicationUri);
  if (uri != kGood) return uri;
  *algorithm = std::string(policy->asymmetric_signature_uri);
  *signature = text(c::signCertificateAndNonce(*policy, *key, view(clientCertificate), view(clientNonce)));
  return signature->empty() ? kBadInternalError : kGood;
}

StatusCode verifyClient(const UaPkiConfiguration& pki, const std::string& channelPolicyUri,
                        const std::string& clientCertificate, const std::string& serverNonce,
                        const std::string& algorithm, const std::string& signature) {
  // The signature is checked against this server's certificate and the nonce passed in, so one
  // made for another nonce does not match. An unknown policy or an unreadable certificate gets the
  // same status as a wrong signature.
  const c::SecurityPolicy* policy = c::findSecurityPolicy(channelPolicyUri);
  auto client = c::Certificate::fromDer(view(clientCertificate));
  if (!policy || !client ||
      !c::verifyCertificateAndNonce(*policy, *client, algorithm, view(signature), view(pki.certificateDer),
                                    view(serverNonce))) {
    return c::kBadApplicationSignatureInvalid;
  }
  return kGood;
}

}  // namespace

void RegisterSecuredPolicies(std::function<std::time_t()> clock) {
  // An empty clock falls back to the system time. The clock sets the time at which client
  // certificates are judged.
  if (!clock) clock = [] { return std::time(nullptr); };
  RegisterUserTokenSecurity({std::string(c::kBasic256Sha256.uri), checkUserToken, signSession, verifyClient});
  for (const c::SecurityPolicy* policy : c::allSecurityPolicies()) {
    // The factory is used after this function has returned, so it captures the policy pointer and
    // the clock by value. It parses the server's key and certificate anew on each call.
    RegisterSecurityPolicy(
        std::string(policy->uri),
        [policy, clock](MessageSecurityMode mode, const UaPkiConfiguration& pki, const std::string& clientCertificate,
                        StatusCode* status, std::string* why) -> std::unique_ptr<ChannelSecurity> {
          // Fills both outputs and returns a null pointer, so that a refusal is a single return
          // statement; status and why must not be null.
          auto refuse = [status, why](StatusCode s, std::string reason) {
            *status = s;
            *why = std::move(reason);
            return nullptr;
          };
          if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) {
            return refuse(kBadSecurityModeRejected, "a secured policy needs mode Sign or SignAndEncrypt");
          }
          auto key = c::PrivateKey::fromPem(pki.privateKeyPem);
          auto own = c::Certificate::fromDer(view(pki.certificateDer));
          // Tested before the client certificate, so that a fault in the server's own setup is not
          // reported as one of the client.
          if (!key || !own || !own->matches(*key)) {
            return refuse(kBadSecurityPolicyRejected, "the server's own certificate and key do not make a pair");
          }
          auto client = c::Certificate::fromDer(view(clientCertificate));
          if (!client) return refuse(kBadCertificateInvalid, "the client certificate cannot be read");
          // Comes ahead of the trust store, so a certificate with an unsuitable key is refused
          // without reaching it.
          if (!policy->acceptsKeyBits(client->publicKeyBits())) {
            return refuse(kBadSecurityChecksFailed, describe(*client) + " has a key of " +
                                                        std::to_string(client->publicKeyBits()) +
                                                        " bits, which the policy does not take");
          }
          c::TrustStore store(foldersOf(pki));
          std::string keptAs;
          const StatusCode trust = store.validate(*client, clock(), &keptAs);
          if (trust != kGood) {
            const char* verdict = trust == c::kBadCertificateUntrusted ? " not trusted" : " refused";
            return refuse(trust, describe(*client) + verdict + (keptAs.empty() ? ", not kept" : ", kept as " + keptAs));
          }
          *status = kGood;
          return std::make_unique<SecuredChannel>(*policy, mode, std::move(*key), std::move(*own), std::move(*client));
        });
  }
}

}  // namespace velmora::ua
