/*
 * Ties a user's password or certificate signature to the server nonce. A password travels as
 * length, secret and nonce: encryptUserTokenSecret builds and encrypts that layout,
 * decryptUserTokenSecret undoes the encryption and leaves the layout check to
 * parseUserTokenSecret. Signing and verifying both run over the bytes made by joined(), and
 * checkX509UserToken validates the certificate before it checks the signature. The functions keep
 * no state, so the caller supplies the nonce.
 */
#include "opcua/crypto/user_token.h"

#include "opcua/crypto/trust_store.h"

namespace velmora::opcua::crypto {

namespace {

Bytes joined(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

StatusCode parseUserTokenSecret(ByteView plain, ByteView server_nonce, Bytes& secret) {
  secret.clear();
  // An empty nonce would match the tail of any plain text, so it is refused; the size test keeps
  // size() - 4 below from wrapping.
  if (plain.size() < 4 || server_nonce.empty()) return kBadIdentityTokenInvalid;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(plain[i]) << (8 * i);
  // With an 8-byte secret and a 32-byte nonce, plain holds 44 bytes and length is 40; secret_size
  // becomes 8 and the nonce is compared from offset 12. A length equal to the nonce's size passes
  // and gives an empty secret.
  if (length != plain.size() - 4 || length < server_nonce.size()) return kBadIdentityTokenInvalid;
  const size_t secret_size = length - server_nonce.size();
  if (!equalConstantTime(plain.subspan(4 + secret_size), server_nonce)) return kBadIdentityTokenInvalid;
  secret.assign(plain.begin() + 4, plain.begin() + 4 + static_cast<long>(secret_size));
  return kGood;
}

StatusCode decryptUserTokenSecret(const SecurityPolicy& policy, const PrivateKey& server_key,
                                  std::string_view encryption_algorithm, ByteView encrypted, ByteView server_nonce,
                                  Bytes& secret) {
  secret.clear();
  // The stated algorithm must be the policy's own, because the decryption below uses the policy's
  // setting and not the client's.
  if (encryption_algorithm != policy.asymmetric_encryption_uri) return kBadIdentityTokenInvalid;
  Bytes plain;
  if (!server_key.decrypt(policy.asymmetric_encryption, encrypted, plain)) return kBadIdentityTokenInvalid;
  const StatusCode status = parseUserTokenSecret(plain, server_nonce, secret);
  std::fill(plain.begin(), plain.end(), 0);
  return status;
}

bool encryptUserTokenSecret(const SecurityPolicy& policy, const Certificate& server_certificate, ByteView secret,
                            ByteView server_nonce, Bytes& encrypted) {
  const uint32_t length = static_cast<uint32_t>(secret.size() + server_nonce.size());
  Bytes plain;
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(length >> (8 * i)));
  plain.insert(plain.end(), secret.begin(), secret.end());
  plain.insert(plain.end(), server_nonce.begin(), server_nonce.end());
  const bool ok = server_certificate.encrypt(policy.asymmetric_encryption, plain, encrypted);
  std::fill(plain.begin(), plain.end(), 0);
  return ok;
}

Bytes signCertificateAndNonce(const SecurityPolicy& policy, const PrivateKey& key, ByteView certificate,
                              ByteView nonce) {
  // The certificate comes before the nonce; verifyCertificateAndNonce must join them in the same
  // order.
  return key.sign(policy.asymmetric_signature, joined(certificate, nonce));
}

bool verifyCertificateAndNonce(const SecurityPolicy& policy, const Certificate& signer,
                               std::string_view signature_algorithm, ByteView signature, ByteView certificate,
                               ByteView nonce) {
  return signature_algorithm == policy.asymmetric_signature_uri &&
         signer.verify(policy.asymmetric_signature, joined(certificate, nonce), signature);
}

StatusCode checkX509UserToken(TrustStore& store, std::time_t now, const SecurityPolicy& policy,
                              ByteView user_certificate, std::string_view signature_algorithm, ByteView signature,
                              ByteView server_certificate, ByteView server_nonce, std::string& common_name) {
  // Cleared first and set only after both checks, so a refused logon leaves no name behind.
  common_name.clear();
  const auto certificate = Certificate::fromDer(user_certificate);
  if (!certificate) return kBadCertificateInvalid;
  const StatusCode status = store.validate(*certificate, now);
  if (status != kGood) return status;
  if (!verifyCertificateAndNonce(policy, *certificate, signature_algorithm, signature, server_certificate,
                                 server_nonce)) {
    return kBadUserSignatureInvalid;
  }
  common_name = certificate->commonName();
  return kGood;
}

}  // namespace velmora::opcua::crypto
