// Key derivation and AES-CBC against the openssl command-line tool.
#include <gtest/gtest.h>

#include "opcua/crypto/chunk_security.h"
#include "pki_fixture.h"

namespace velmora::opcua::crypto::test {
namespace {

// Gets the reference bytes from the tool. Its error output is dropped, so a failed run shows only
// as a result of the wrong length, which PHashMatchesTheOpensslTool asserts before comparing.
Bytes opensslPHash(HashKind hash, ByteView secret, ByteView seed, size_t length) {
  // TLS1-PRF with a single digest is P_hash of that digest.
  return fromHex(run("openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:" +
                     (hash == HashKind::Sha1 ? "SHA1" : "SHA256") + " -kdfopt hexsecret:" + toHex(secret) +
                     " -kdfopt hexseed:" + toHex(seed) + " TLS1-PRF 2>/dev/null"));
}

TEST(KeyDerivation, PHashMatchesTheOpensslTool) {
  for (HashKind hash : {HashKind::Sha1, HashKind::Sha256}) {
    // The lengths fall below, on and between digest boundaries: 80 is four SHA-1 digests, 64 two
    // SHA-256 digests, and 97 ends one byte into a fourth SHA-256 digest.
    for (size_t length : {1u, 20u, 32u, 64u, 80u, 97u}) {
      // Lengths 1 and 97 take a 16-byte secret and the even ones 32, the two nonce lengths the
      // policies use.
      const Bytes secret = randomBytes(length % 2 ? 16 : 32);
      const Bytes seed = randomBytes(32);
      const Bytes expected = opensslPHash(hash, secret, seed, length);
      ASSERT_EQ(expected.size(), length) << "openssl kdf gave no answer";
      EXPECT_EQ(toHex(pHash(hash, secret, seed, length)), toHex(expected)) << "length " << length;
    }
  }
}

TEST(KeyDerivation, ChannelKeysSplitThePolicysLengthsInOrder) {
  for (const SecurityPolicy* policy : allSecurityPolicies()) {
    SCOPED_TRACE(policy->name);
    const Bytes client_nonce = randomBytes(policy->nonce_length);
    const Bytes server_nonce = randomBytes(policy->nonce_length);
    const ChannelKeys keys = deriveChannelKeys(*policy, client_nonce, server_nonce);
    // Signing key, encrypting key and a 16-byte IV are cut from one P_hash output: for Basic256
    // that is 24 + 32 + 16 = 72 bytes.
    const size_t total = policy->signing_key_length + policy->encrypting_key_length + 16;
    // The client's keys come from the server's nonce as secret, and back.
    const Bytes client = opensslPHash(policy->key_derivation, server_nonce, client_nonce, total);
    const Bytes server = opensslPHash(policy->key_derivation, client_nonce, server_nonce, total);
    // Joins the parts in the order they were cut, so a swapped or shifted part shows as a
    // difference from the tool's single output.
    auto whole = [](const SymmetricKeys& k) {
      Bytes all = k.signing_key;
      all.insert(all.end(), k.encrypting_key.begin(), k.encrypting_key.end());
      all.insert(all.end(), k.iv.begin(), k.iv.end());
      return all;
    };
    EXPECT_EQ(keys.client.signing_key.size(), policy->signing_key_length);
    EXPECT_EQ(keys.client.encrypting_key.size(), policy->encrypting_key_length);
    EXPECT_EQ(keys.client.iv.size(), 16u);
    EXPECT_EQ(toHex(whole(keys.client)), toHex(client));
    EXPECT_EQ(toHex(whole(keys.server)), toHex(server));
  }
}

TEST(KeyDerivation, AesCbcMatchesTheOpensslToolAndRefusesPartialBlocks) {
  for (size_t key_size : {16u, 32u}) {
    const Bytes key = randomBytes(key_size);
    const Bytes iv = randomBytes(16);
    const Bytes plain = randomBytes(64);
    Bytes cipher;
    ASSERT_TRUE(aesCbcEncrypt(key, iv, plain, cipher));
    const TempFile input(plain);
    // The 64 bytes are exactly four blocks, so with -nopad the tool's output has the same length
    // as ours.
    const std::string expected = run("openssl enc -aes-" + std::to_string(key_size * 8) + "-cbc -nopad -K " +
                                     toHex(key) + " -iv " + toHex(iv) + " -in " + input.path + " | od -An -v -tx1");
    EXPECT_EQ(toHex(cipher), toHex(fromHex(expected)));
    Bytes back;
    ASSERT_TRUE(aesCbcDecrypt(key, iv, cipher, back));
    EXPECT_EQ(back, plain);
  }
  Bytes out;
  EXPECT_FALSE(aesCbcEncrypt(randomBytes(16), randomBytes(16), randomBytes(15), out));
  // A 24-byte key is valid for AES itself, but no policy here encrypts with one and the function
  // refuses it.
  EXPECT_FALSE(aesCbcDecrypt(randomBytes(24), randomBytes(16), randomBytes(16), out));
  EXPECT_FALSE(aesCbcDecrypt(randomBytes(16), randomBytes(8), randomBytes(16), out));
}

TEST(SecurityPolicies, EndpointBitsOfferThePoliciesAndUnknownUrisFindNone) {
  EXPECT_TRUE(endpointSecurityPolicies(1).empty());
  EXPECT_EQ(endpointSecurityPolicies(4), (std::vector<const SecurityPolicy*>{&kBasic128Rsa15}));
  // 36 is 4 + 32, so both bits contribute, in the order the function tests them.
  EXPECT_EQ(endpointSecurityPolicies(36),
            (std::vector<const SecurityPolicy*>{&kBasic128Rsa15, &kBasic256, &kBasic256Sha256}));
  EXPECT_EQ(findSecurityPolicy(kBasic256.uri), &kBasic256);
  EXPECT_EQ(findSecurityPolicy(kSecurityPolicyNoneUri), nullptr);
  // This is the Basic256Sha256 URI cut short, and it also begins with the whole Basic256 URI, so a
  // prefix match in either direction would wrongly find a policy.
  EXPECT_EQ(findSecurityPolicy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha2"), nullptr);
}

}  // namespace
}  // namespace velmora::opcua::crypto::test
