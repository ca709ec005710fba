#pragma once
// The secure channel's security policies as data: every algorithm and length
// a policy fixes, so that the channel, the user tokens and the tests read one
// table instead of switching on the policy.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::opcua::crypto {

enum class MessageSecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class HashKind { Sha1, Sha256 };
enum class RsaPadding { Pkcs1v15, OaepSha1 };

inline constexpr std::string_view kSecurityPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct SecurityPolicy {
  std::string_view uri;
  std::string_view name;
  HashKind symmetric_signature;   // HMAC over the chunk
  size_t signing_key_length;      // derived HMAC key, bytes
  size_t encrypting_key_length;   // AES-CBC key, bytes
  HashKind asymmetric_signature;  // RSA signature over the OpenSecureChannel chunk
  RsaPadding asymmetric_encryption;
  HashKind key_derivation;        // P_SHA1 or P_SHA256
  size_t nonce_length;
  unsigned min_key_bits;
  unsigned max_key_bits;
  std::string_view asymmetric_signature_uri;
  std::string_view asymmetric_encryption_uri;

  static constexpr size_t kBlockSize = 16;  // AES
  size_t symmetricSignatureSize() const;
  bool acceptsKeyBits(unsigned bits) const { return bits >= min_key_bits && bits <= max_key_bits; }
};

extern const SecurityPolicy kBasic128Rsa15;
extern const SecurityPolicy kBasic256;
extern const SecurityPolicy kBasic256Sha256;

// The secured policies, or none for the None policy and any unknown URI.
const SecurityPolicy* findSecurityPolicy(std::string_view uri);
std::span<const SecurityPolicy* const> allSecurityPolicies();

// The secured policies an endpoint offers for its policy bits: value 4
// Basic128Rsa15, value 32 Basic256 and, beside it, Basic256Sha256.
std::vector<const SecurityPolicy*> endpointSecurityPolicies(uint32_t policy_bits);

size_t hashSize(HashKind kind);

}  // namespace velmora::opcua::crypto
