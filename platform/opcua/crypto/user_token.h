#pragma once
// Protected user identity tokens.
//
// A user-name token carries its password encrypted for the server's
// certificate with the token policy's RSA padding; the plain text is a
// 32-bit little-endian length, the password and the server nonce of the
// session's last CreateSession or ActivateSession answer, which ties the
// secret to this logon. An X.509 token carries the user's certificate and
// a signature of the server certificate and that nonce made with the
// user's key.
#include <ctime>
#include <string>
#include <string_view>

#include "opcua/crypto/rsa_keys.h"
#include "opcua/crypto/security_policy.h"
#include "opcua/crypto/status.h"

namespace velmora::opcua::crypto {

class TrustStore;

// The secret of an encrypted user-name token. Every failure (algorithm,
// decryption, length, nonce) answers Bad_IdentityTokenInvalid.
StatusCode decryptUserTokenSecret(const SecurityPolicy& policy, const PrivateKey& server_key,
                                  std::string_view encryption_algorithm, ByteView encrypted, ByteView server_nonce,
                                  Bytes& secret);
// The plain-text check alone: length field, secret and trailing nonce.
StatusCode parseUserTokenSecret(ByteView plain, ByteView server_nonce, Bytes& secret);
// What a client sends: for the test clients and the driver's own peers.
bool encryptUserTokenSecret(const SecurityPolicy& policy, const Certificate& server_certificate, ByteView secret,
                            ByteView server_nonce, Bytes& encrypted);

// The signature of the server certificate and nonce with `key`, made and
// checked with the policy's asymmetric signature; also the client and
// server signatures of CreateSession and ActivateSession.
Bytes signCertificateAndNonce(const SecurityPolicy& policy, const PrivateKey& key, ByteView certificate,
                              ByteView nonce);
bool verifyCertificateAndNonce(const SecurityPolicy& policy, const Certificate& signer,
                               std::string_view signature_algorithm, ByteView signature, ByteView certificate,
                               ByteView nonce);

// An X.509 user token: the certificate is validated against the stores (a
// failure answers the validation's status), then its signature over the
// server certificate and nonce is checked (Bad_UserSignatureInvalid). On
// Good, `common_name` is the certificate's subject common name.
StatusCode checkX509UserToken(TrustStore& store, std::time_t now, const SecurityPolicy& policy,
                              ByteView user_certificate, std::string_view signature_algorithm, ByteView signature,
                              ByteView server_certificate, ByteView server_nonce, std::string& common_name);

}  // namespace velmora::opcua::crypto
