// Encrypted user-name secrets and X.509 user tokens.
#include <gtest/gtest.h>

#include "opcua/crypto/user_token.h"
#include "pki_fixture.h"

namespace velmora::opcua::crypto::test {
namespace {

// Exercises the two ways a client proves a user's identity: a secret encrypted to the server's
// key, and an X.509 certificate with a signature over the server's certificate and nonce. Each
// test first gets an accepted case, then changes one input at a time and expects a particular
// status. The nonce ties both kinds of token to one exchange, so a token presented with another
// nonce must fail. Keys come from the shared cache, and the certificate test works on its own
// temporary trust folders.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(UserTokenSecret, RoundTripEveryPolicyAndRefuseEveryMismatch) {
  const PrivateKey& server_key = sharedKey(2048);
  const Certificate server = makeCertificate("server", server_key);
  for (const SecurityPolicy* policy : allSecurityPolicies()) {
    SCOPED_TRACE(policy->name);
    const Bytes nonce = randomBytes(32);
    // A password longer than one RSA block takes two.
    for (const std::string& password : {std::string("secret"), std::string(300, 'p')}) {
      Bytes encrypted;
      // A 2048-bit key works in 256-byte blocks, so the 300-byte password cannot fit into one.
      ASSERT_TRUE(encryptUserTokenSecret(*policy, server, text(password), nonce, encrypted));
      Bytes secret;
      EXPECT_EQ(decryptUserTokenSecret(*policy, server_key, policy->asymmetric_encryption_uri, encrypted, nonce, secret),
                kGood);
      EXPECT_EQ(secret, text(password));
      // An old nonce (a replayed token), another algorithm, damaged bytes.
      EXPECT_EQ(decryptUserTokenSecret(*policy, server_key, policy->asymmetric_encryption_uri, encrypted,
                                       randomBytes(32), secret),
                kBadIdentityTokenInvalid);
      // The successful call above had filled this variable, so finding it empty shows that a
      // refusal clears the output.
      EXPECT_TRUE(secret.empty());
      // Picks a URI that differs from the policy's own: a PKCS#1 v1.5 policy is offered
      // Basic256's, the others Basic128Rsa15's.
      const std::string_view other = policy->asymmetric_encryption == RsaPadding::Pkcs1v15
                                         ? kBasic256.asymmetric_encryption_uri
                                         : kBasic128Rsa15.asymmetric_encryption_uri;
      EXPECT_EQ(decryptUserTokenSecret(*policy, server_key, other, encrypted, nonce, secret), kBadIdentityTokenInvalid);
      Bytes damaged = encrypted;
      // With two blocks (512 bytes) this is index 256, the first byte of the second block; with
      // one block it is index 128.
      damaged[damaged.size() / 2] ^= 0x80;
      EXPECT_EQ(decryptUserTokenSecret(*policy, server_key, policy->asymmetric_encryption_uri, damaged, nonce, secret),
                kBadIdentityTokenInvalid);
      // One byte less also leaves a length that is no multiple of the 256-byte block.
      damaged.pop_back();
      EXPECT_EQ(decryptUserTokenSecret(*policy, server_key, policy->asymmetric_encryption_uri, damaged, nonce, secret),
                kBadIdentityTokenInvalid);
    }
  }
}

TEST(UserTokenSecret, PlainTextLengthsThatLieAreRefused) {
  const Bytes nonce = {9, 9, 9, 9};
  Bytes secret;
  // The little-endian length counts secret and nonce but not itself: 2 + 4 = 6.
  const Bytes good = {6, 0, 0, 0, 'a', 'b', 9, 9, 9, 9};
  EXPECT_EQ(parseUserTokenSecret(good, nonce, secret), kGood);
  EXPECT_EQ(secret, (Bytes{'a', 'b'}));
  // A length of 3 would leave 3 - 4 = -1 bytes of secret, and 0xFFFFFFFF plus the 4-byte prefix
  // would wrap to 3 in 32 bits.
  const Bytes cases[] = {
      {},
      {6, 0, 0},
      {7, 0, 0, 0, 'a', 'b', 9, 9, 9, 9},           // longer than the text
      {3, 0, 0, 0, 9, 9, 9},                        // shorter than the nonce
      {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 9, 9, 9, 9},
      {6, 0, 0, 0, 'a', 'b', 9, 9, 9, 8},           // another nonce
  };
  for (const Bytes& plain : cases) EXPECT_EQ(parseUserTokenSecret(plain, nonce, secret), kBadIdentityTokenInvalid);
  // The length still matches the text here, so the empty nonce alone must cause the refusal.
  EXPECT_EQ(parseUserTokenSecret(good, {}, secret), kBadIdentityTokenInvalid);
}

class X509UserToken : public PkiFolder {};

TEST_F(X509UserToken, TrustedSignedTokenGivesItsCommonNameElseTheStatus) {
  const PrivateKey& server_key = sharedKey(2048);
  const Certificate server = makeCertificate("server", server_key);
  // Index 1 gives a key other than the server's, which the forged signature below depends on.
  const PrivateKey& user_key = sharedKey(2048, 1);
  const Certificate user = makeCertificate("Operator", user_key);
  const Bytes nonce = randomBytes(32);
  TrustStore store(folders_);
  const std::time_t now = std::time(nullptr);
  for (const SecurityPolicy* policy : allSecurityPolicies()) {
    SCOPED_TRACE(policy->name);
    const Bytes signature = signCertificateAndNonce(*policy, user_key, server.der(), nonce);
    std::string name;
    // The signature is already valid here; only the missing trust list entry stands in the way.
    EXPECT_EQ(checkX509UserToken(store, now, *policy, user.der(), policy->asymmetric_signature_uri, signature,
                                 server.der(), nonce, name),
              kBadCertificateUntrusted);
    // The existing store must notice this file, since it reads its folders at each validation.
    trust(user, "operator.der");
    EXPECT_EQ(checkX509UserToken(store, now, *policy, user.der(), policy->asymmetric_signature_uri, signature,
                                 server.der(), nonce, name),
              kGood);
    EXPECT_EQ(name, "Operator");
    // A signature for another nonce, by another key, or named for another algorithm.
    EXPECT_EQ(checkX509UserToken(store, now, *policy, user.der(), policy->asymmetric_signature_uri, signature,
                                 server.der(), randomBytes(32), name),
              kBadUserSignatureInvalid);
    // The accepted call left "Operator" here, so a refused token must not leave an earlier user's
    // name behind.
    EXPECT_TRUE(name.empty());
    // Signs the right data with the wrong key, while the certificate presented stays the trusted
    // one.
    const Bytes forged = signCertificateAndNonce(*policy, server_key, server.der(), nonce);
    EXPECT_EQ(checkX509UserToken(store, now, *policy, user.der(), policy->asymmetric_signature_uri, forged,
                                 server.der(), nonce, name),
              kBadUserSignatureInvalid);
    EXPECT_EQ(checkX509UserToken(store, now, *policy, user.der(), "http://www.w3.org/2000/09/xmldsig#dsa-sha1",
                                 signature, server.der(), nonce, name),
              kBadUserSignatureInvalid);
    EXPECT_EQ(checkX509UserToken(store, now, *policy, Bytes{0x30, 0x03, 1, 2, 3}, policy->asymmetric_signature_uri,
                                 signature, server.der(), nonce, name),
              kBadCertificateInvalid);
    // The next policy starts by expecting an untrusted certificate, so the entry must be gone by
    // then.
    std::filesystem::remove(std::filesystem::path(folders_.trusted_certs) / "operator.der");
  }
}

}  // namespace
}  // namespace velmora::opcua::crypto::test
