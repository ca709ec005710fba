// Signing, padding and encryption of secure channel chunks: round trips for
// every policy and mode, the layout checked with the openssl tool, and one
// status for every tampering.
#include <gtest/gtest.h>

#include "opcua/crypto/asymmetric_header.h"
#include "opcua/crypto/chunk_security.h"
#include "pki_fixture.h"

namespace velmora::opcua::crypto::test {
namespace {

// Bytes before this offset are signed but stay in clear; the sequence header and what follows are
// also encrypted in SignAndEncrypt mode.
constexpr size_t kSymmetricSecuredFrom = kMessageHeaderSize + 4;  // token id

// Builds an unprotected chunk with security_header filler bytes where the security header belongs.
// The size field stays zero, because the final size is known only once padding and signature are
// added, and the protect functions write it then.
Bytes plainChunk(const char* type, size_t security_header, ByteView body) {
  Bytes chunk(type, type + 3);
  chunk.push_back('F');
  chunk.insert(chunk.end(), {0, 0, 0, 0, 7, 0, 0, 0});  // size, channel id 7
  chunk.insert(chunk.end(), security_header, 0x5A);
  chunk.insert(chunk.end(), {1, 0, 0, 0, 2, 0, 0, 0});  // sequence number 1, request 2
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

// Reads the little-endian size at bytes 4 to 7. The top byte is widened to unsigned first, since
// shifting a promoted int by 24 could reach the sign bit.
uint32_t sizeField(const Bytes& chunk) {
  return chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
}

// Holds only a reference to the policy, which must outlive it. Each instance derives fresh keys
// for both directions from two random nonces.
struct Channel {
  explicit Channel(const SecurityPolicy& p)
      : policy(p), keys(deriveChannelKeys(p, randomBytes(p.nonce_length), randomBytes(p.nonce_length))) {}
  const SecurityPolicy& policy;
  ChannelKeys keys;
};

// Body sizes 7 to 17 move the padding across an AES block boundary, and 0 covers a chunk that
// carries only its sequence header.
TEST(SymmetricChunks, RoundTripEveryPolicyModeAndBodySize) {
  for (const SecurityPolicy* policy : allSecurityPolicies()) {
    const Channel channel(*policy);
    for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      for (size_t body_size : {0u, 1u, 7u, 15u, 16u, 17u, 255u, 256u, 1000u}) {
        SCOPED_TRACE(std::string(policy->name) + " mode " + std::to_string(int(mode)) + " body " +
                     std::to_string(body_size));
        const Bytes body = randomBytes(body_size);
        Bytes chunk = plainChunk("MSG", 4, body);
        const Bytes header(chunk.begin(), chunk.begin() + kSymmetricSecuredFrom);
        ASSERT_TRUE(protectSymmetricChunk(*policy, mode, channel.keys.client, chunk, kSymmetricSecuredFrom));
        EXPECT_EQ(sizeField(chunk), chunk.size());
        if (mode == MessageSecurityMode::SignAndEncrypt) {
          EXPECT_EQ((chunk.size() - kSymmetricSecuredFrom) % 16, 0u);
        } else {
          // Sign mode adds no padding, only the MAC: with Basic256Sha256 and an empty body that is
          // 16 + 8 + 0 + 32 = 56 bytes.
          EXPECT_EQ(chunk.size(), header.size() + 8 + body_size + policy->symmetricSignatureSize());
        }
        size_t body_end = 0;
        // Opening turns the chunk back into plain text in place and sets body_end just past the
        // body, so padding and signature are left out of the comparison.
        ASSERT_EQ(openSymmetricChunk(*policy, mode, channel.keys.client, chunk, kSymmetricSecuredFrom, body_end),
                  kGood);
        const size_t body_start = kSymmetricSecuredFrom + kSequenceHeaderSize;
        EXPECT_EQ(Bytes(chunk.begin() + body_start, chunk.begin() + static_cast<long>(body_end)), body);
        // The maximum computed for a chunk up to 15 bytes larger, less than one more AES block,
        // must still admit the body just carried.
        EXPECT_LE(body_size, maxSymmetricBodySize(*policy, mode, chunk.size() + 15, kSymmetricSecuredFrom));
      }
    }
  }
}

// A round trip cannot notice a mistake that protecting and opening share, so here the tool
// decrypts the chunk and recomputes its MAC independently.
TEST(SymmetricChunks, PaddingAndSignatureLayoutMatchesTheOpensslTool) {
  for (const SecurityPolicy* policy : allSecurityPolicies()) {
    SCOPED_TRACE(policy->name);
    const Channel channel(*policy);
    const Bytes body = randomBytes(21);
    Bytes chunk = plainChunk("MSG", 4, body);
    // Sequence header and body, 8 + 21 = 29 bytes, measured before protection makes the chunk
    // grow.
    const size_t plain_size = chunk.size() - kSymmetricSecuredFrom;
    ASSERT_TRUE(protectSymmetricChunk(*policy, MessageSecurityMode::SignAndEncrypt, channel.keys.client, chunk,
                                      kSymmetricSecuredFrom));
    const SymmetricKeys& k = channel.keys.client;
    const TempFile cipher(ByteView(chunk).subspan(kSymmetricSecuredFrom));
    // The padding is OPC UA's own and lies before the signature, so -nopad keeps openssl from
    // looking for PKCS#7 padding at the end and stripping it.
    const Bytes plain = fromHex(run("openssl enc -d -aes-" + std::to_string(k.encrypting_key.size() * 8) +
                                    "-cbc -nopad -K " + toHex(k.encrypting_key) + " -iv " + toHex(k.iv) + " -in " +
                                    cipher.path + " | od -An -v -tx1"));
    ASSERT_EQ(plain.size(), chunk.size() - kSymmetricSecuredFrom);
    const size_t signature = policy->symmetricSignatureSize();
    // Padding: its size byte and that many bytes more, all of the size.
    const size_t padded = plain.size() - signature;
    // The byte before the signature gives the padding size, because the size byte and the padding
    // bytes share one value. For Basic256Sha256, 29 + 1 + 32 = 62 needs 2 more bytes to reach 64;
    // with a 20-byte SHA-1 MAC the 50 bytes need 14.
    const uint8_t padding = plain[padded - 1];
    EXPECT_EQ((plain_size + 1 + padding + signature) % 16, 0u);
    EXPECT_LT(padding, 16);
    // Starts at the size byte, so padding + 1 bytes are compared.
    for (size_t i = padded - 1 - padding; i < padded; ++i) EXPECT_EQ(plain[i], padding);
    // The signature covers the header (with the final size) and the plain text up to it.
    Bytes signed_part(chunk.begin(), chunk.begin() + kSymmetricSecuredFrom);
    signed_part.insert(signed_part.end(), plain.begin(), plain.begin() + static_cast<long>(padded));
    const TempFile data(signed_part);
    const std::string mac = run(std::string("openssl mac -digest ") +
                                (policy->symmetric_signature == HashKind::Sha1 ? "SHA1" : "SHA256") +
                                " -macopt hexkey:" + toHex(k.signing_key) + " -in " + data.path + " HMAC");
    // The tool's hex text goes through fromHex and toHex so that letter case and line ends cannot
    // make equal MACs differ.
    EXPECT_EQ(toHex(ByteView(plain).subspan(padded)), toHex(fromHex(mac)));
  }
}

// Flips one bit in each byte in turn, which reaches the clear header, the token id, the secured
// part and the signature.
TEST(SymmetricChunks, EveryTamperingAnswersTheOneStatus) {
  const SecurityPolicy& policy = kBasic256Sha256;
  const Channel channel(policy);
  for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    Bytes good = plainChunk("MSG", 4, randomBytes(40));
    ASSERT_TRUE(protectSymmetricChunk(policy, mode, channel.keys.client, good, kSymmetricSecuredFrom));
    size_t body_end = 0;
    for (size_t at = 0; at < good.size(); ++at) {
      // Opening may rewrite its chunk, so each attempt works on a copy and the good chunk stays
      // whole for the next one.
      Bytes bad = good;
      bad[at] ^= 0x01;
      EXPECT_EQ(openSymmetricChunk(policy, mode, channel.keys.client, bad, kSymmetricSecuredFrom, body_end),
                kBadSecurityChecksFailed)
          << "byte " << at;
    }
    // Cutting exactly 16 bytes leaves whole AES blocks, so the block length alone does not give
    // the cut away.
    Bytes truncated(good.begin(), good.end() - 16);
    // The size field is made to agree with the cut so that it is not the reason for the refusal.
    // The new sizes, 80 signed and 96 encrypted, fit in the low byte and the upper three stay
    // zero.
    truncated[4] = static_cast<uint8_t>(truncated.size());
    EXPECT_EQ(openSymmetricChunk(policy, mode, channel.keys.client, truncated, kSymmetricSecuredFrom, body_end),
              kBadSecurityChecksFailed);
    Bytes other_keys = good;
    // The server's keys come from the same two nonces in swapped roles, so a chunk must not open
    // with the keys of the other direction.
    EXPECT_EQ(openSymmetricChunk(policy, mode, channel.keys.server, other_keys, kSymmetricSecuredFrom, body_end),
              kBadSecurityChecksFailed);
  }
}

// A sender that signs correctly but pads wrongly is refused just the same.
TEST(SymmetricChunks, WellSignedBadPaddingAnswersTheOneStatus) {
  const SecurityPolicy& policy = kBasic128Rsa15;
  const Channel channel(policy);
  const SymmetricKeys& k = channel.keys.client;
  Bytes chunk = plainChunk("MSG", 4, randomBytes(10));
  const size_t signature = policy.symmetricSignatureSize();
  // Sequence header and body (18), size byte (1) and SHA-1 MAC (20) make 39. As 39 % 16 is 7, the
  // padding is 9 and the encrypted part 48 bytes; the outer % 16 gives 0 instead of 16 when the
  // sum is already whole blocks.
  const size_t fixed = chunk.size() - kSymmetricSecuredFrom + 1 + signature;
  const size_t padding = (16 - fixed % 16) % 16;
  chunk.insert(chunk.end(), padding + 1, static_cast<uint8_t>(padding));
  // The last byte keeps the right count, so only a comparison of all the padding bytes can find
  // this one.
  chunk[chunk.size() - 2] ^= 0x40;  // one padding byte differs
  // The final size must be in the header before the MAC is computed, because the MAC covers the
  // header too.
  const uint32_t size = static_cast<uint32_t>(chunk.size() + signature);
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  // Computed over the altered padding, so the signature check passes and the refusal has to come
  // from the padding check.
  const Bytes mac = hmac(policy.symmetric_signature, k.signing_key, chunk);
  chunk.insert(chunk.end(), mac.begin(), mac.end());
  Bytes cipher;
  ASSERT_TRUE(aesCbcEncrypt(k.encrypting_key, k.iv, ByteView(chunk).subspan(kSymmetricSecuredFrom), cipher));
  // The cipher text replaces the plain text at equal length, since aesCbcEncrypt adds no padding
  // of its own, and the size field stays right.
  chunk.resize(kSymmetricSecuredFrom);
  chunk.insert(chunk.end(), cipher.begin(), cipher.end());
  size_t body_end = 0;
  EXPECT_EQ(openSymmetricChunk(policy, MessageSecurityMode::SignAndEncrypt, k, chunk, kSymmetricSecuredFrom, body_end),
            kBadSecurityChecksFailed);
}

// The sender's key sets the signature length and the receiver's key the RSA block size, so the two
// sizes vary separately.
struct AsymmetricCase {
  const SecurityPolicy* policy;
  unsigned sender_bits;
  unsigned receiver_bits;
};

// Builds an unprotected OPN chunk with a real asymmetric header and returns its random body for
// comparison. On return secured_from is the offset of the sequence header, where encryption
// begins.
Bytes openChunk(const AsymmetricCase& c, const Certificate& receiver_cert, const Certificate& sender_cert,
                Bytes& chunk, size_t& secured_from) {
  AsymmetricHeader header{std::string(c.policy->uri), sender_cert.der(), receiver_cert.thumbprint()};
  Bytes security;
  appendAsymmetricHeader(security, header);
  secured_from = kMessageHeaderSize + security.size();
  Bytes body = randomBytes(300);
  // No filler is asked for here, because the real security header is inserted next, between
  // message header and sequence header.
  chunk = plainChunk("OPN", 0, body);
  chunk.insert(chunk.begin() + kMessageHeaderSize, security.begin(), security.end());
  return body;
}

TEST(AsymmetricChunks, RoundTripEveryPolicyAndKeySize) {
  const AsymmetricCase cases[] = {{&kBasic128Rsa15, 1024, 2048},
                                  {&kBasic256, 2048, 1024},
                                  {&kBasic256Sha256, 2048, 2048},
                                  {&kBasic256Sha256, 2048, 3072}};  // two padding size bytes
  for (const AsymmetricCase& c : cases) {
    SCOPED_TRACE(std::string(c.policy->name) + " " + std::to_string(c.sender_bits) + "/" +
                 std::to_string(c.receiver_bits));
    const PrivateKey& sender_key = sharedKey(c.sender_bits);
    // Must be another key than the sender's even at equal sizes, or the wrong-sender attempt
    // below, which passes the receiver's certificate, would open the chunk.
    const PrivateKey& receiver_key = sharedKey(c.receiver_bits, 1);
    const Certificate sender = makeCertificate("sender", sender_key);
    const Certificate receiver = makeCertificate("receiver", receiver_key);
    Bytes chunk;
    size_t secured_from = 0;
    const Bytes body = openChunk(c, receiver, sender, chunk, secured_from);
    ASSERT_TRUE(protectAsymmetricChunk(*c.policy, sender_key, receiver, chunk, secured_from));
    EXPECT_EQ(sizeField(chunk), chunk.size());
    EXPECT_EQ((chunk.size() - secured_from) % receiver_key.bytes(), 0u);

    // Goes in as the start of the security header and comes out just past it, which must be where
    // the encrypted blocks begin.
    size_t offset = kMessageHeaderSize;
    const auto header = parseAsymmetricHeader(chunk, offset);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(offset, secured_from);
    EXPECT_EQ(header->sender_certificate, sender.der());

    // Both failing attempts run on copies and before the real opening, which replaces the cipher
    // text in the chunk.
    Bytes tampered = chunk;
    tampered[secured_from + 5] ^= 1;
    size_t body_end = 0;
    EXPECT_EQ(openAsymmetricChunk(*c.policy, receiver_key, sender, tampered, secured_from, body_end),
              kBadSecurityChecksFailed);
    Bytes wrong_sender = chunk;
    // The receiver's key still decrypts the blocks; what cannot match is the signature against the
    // wrong certificate.
    EXPECT_EQ(openAsymmetricChunk(*c.policy, receiver_key, receiver, wrong_sender, secured_from, body_end),
              kBadSecurityChecksFailed);
    ASSERT_EQ(openAsymmetricChunk(*c.policy, receiver_key, sender, chunk, secured_from, body_end), kGood);
    const size_t body_start = secured_from + kSequenceHeaderSize;
    EXPECT_EQ(Bytes(chunk.begin() + static_cast<long>(body_start), chunk.begin() + static_cast<long>(body_end)), body);
  }
}

// The receiver's key decrypts every block with the openssl tool, and the
// tool verifies the signature over header, sequence header, body and padding.
TEST(AsymmetricChunks, BlocksPaddingAndSignatureMatchTheOpensslTool) {
  const AsymmetricCase cases[] = {{&kBasic128Rsa15, 2048, 2048}, {&kBasic256Sha256, 2048, 3072}};
  for (const AsymmetricCase& c : cases) {
    SCOPED_TRACE(c.policy->name);
    const PrivateKey& sender_key = sharedKey(c.sender_bits);
    const PrivateKey& receiver_key = sharedKey(c.receiver_bits, 1);
    const Certificate sender = makeCertificate("sender", sender_key);
    const Certificate receiver = makeCertificate("receiver", receiver_key);
    Bytes chunk;
    size_t secured_from = 0;
    openChunk(c, receiver, sender, chunk, secured_from);
    const size_t plain_size = chunk.size() - secured_from;
    ASSERT_TRUE(protectAsymmetricChunk(*c.policy, sender_key, receiver, chunk, secured_from));

    const std::string pem = receiver_key.toPem();
    const TempFile key_file(ByteView(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
    const std::string mode = c.policy->asymmetric_encryption == RsaPadding::Pkcs1v15 ? "pkcs1" : "oaep";
    Bytes plain;
    const size_t k = receiver_key.bytes();
    // RSA encrypts each block on its own, so the tool gets them one at a time in steps of the key
    // size.
    for (size_t at = secured_from; at < chunk.size(); at += k) {
      const TempFile block(ByteView(chunk).subspan(at, k));
      const Bytes part = fromHex(run("openssl pkeyutl -decrypt -inkey " + key_file.path +
                                     " -pkeyopt rsa_padding_mode:" + mode + " -in " + block.path +
                                     " | od -An -v -tx1"));
      // Each block is full, the last included, because padding fills it: 256 - 11 = 245 bytes with
      // PKCS #1 v1.5 at 2048 bits, 384 - 42 = 342 with OAEP and SHA-1 at 3072.
      EXPECT_EQ(part.size(), rsaPlainBlockSize(c.policy->asymmetric_encryption, k));
      plain.insert(plain.end(), part.begin(), part.end());
    }
    const size_t signature = sender_key.bytes();
    // Keeps the subtractions and indexes below in range, and demands at least one byte between
    // body and signature for the padding size.
    ASSERT_GT(plain.size(), signature + plain_size);
    // Past 256-byte keys the padding can exceed what one byte counts, so a high byte follows the
    // padding, right before the signature.
    const bool extra = k > 256;
    const size_t padded = plain.size() - signature;
    // For the 3072-bit receiver, 308 plain bytes, 2 size bytes and a 256-byte signature make 566,
    // so two blocks hold 684 and the padding is 118. For the 2048-bit one, 565 bytes go into three
    // blocks, 735, and the padding is 170.
    const size_t padding = plain[padded - 1 - extra] | (extra ? plain[padded - 1] << 8 : 0);
    EXPECT_EQ(plain_size + padding + 1 + extra, padded);
    // Size byte and padding bytes all repeat the low byte of the padding size; the extra high byte
    // is left out of the range.
    for (size_t i = plain_size; i < padded - extra; ++i) ASSERT_EQ(plain[i], padding & 0xFF) << i;

    Bytes signed_part(chunk.begin(), chunk.begin() + static_cast<long>(secured_from));
    signed_part.insert(signed_part.end(), plain.begin(), plain.begin() + static_cast<long>(padded));
    const TempFile data(signed_part);
    const TempFile sig(ByteView(plain).subspan(padded));
    const TempFile cert(sender.der());
    const std::string hash = c.policy->asymmetric_signature == HashKind::Sha1 ? "-sha1" : "-sha256";
    // The tool takes the public key out of the certificate into a file for dgst. The rm follows a
    // semicolon, so it runs whether or not the verification succeeds.
    const std::string verified =
        run("openssl x509 -inform DER -in " + cert.path + " -pubkey -noout > " + cert.path + ".pub && openssl dgst " +
            hash + " -verify " + cert.path + ".pub -signature " + sig.path + " " + data.path + "; rm -f " +
            cert.path + ".pub");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
  }
}

TEST(AsymmetricHeaders, LyingLengthsAreRefused) {
  Bytes good;
  appendAsymmetricHeader(good, {std::string(kBasic256.uri), Bytes(10, 1), Bytes(20, 2)});
  size_t offset = 0;
  ASSERT_TRUE(parseAsymmetricHeader(good, offset).has_value());
  EXPECT_EQ(offset, good.size());

  // An empty certificate and thumbprint, as with the None policy, must parse as empty fields and
  // not count as an error.
  Bytes null_fields;
  appendAsymmetricHeader(null_fields, {std::string(kSecurityPolicyNoneUri), {}, {}});
  offset = 0;
  const auto none = parseAsymmetricHeader(null_fields, offset);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->sender_certificate.empty());

  // Every proper prefix must be refused with offset left where it was, so a caller never goes on
  // from the middle of a header.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    offset = 0;
    EXPECT_FALSE(parseAsymmetricHeader(ByteView(good).first(cut), offset).has_value()) << cut;
    EXPECT_EQ(offset, 0u);
  }
  // In OPC UA only -1 marks a null string; another negative length must be refused and not be
  // taken as a huge unsigned one.
  Bytes negative = good;
  negative[0] = 0xFE;  // length -2
  negative[1] = negative[2] = negative[3] = 0xFF;
  offset = 0;
  EXPECT_FALSE(parseAsymmetricHeader(negative, offset).has_value());
}

}  // namespace
}  // namespace velmora::opcua::crypto::test
