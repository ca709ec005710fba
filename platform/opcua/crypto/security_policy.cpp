/*
 * Keeps the three secured policies as constant records and finds them by URI or by an endpoint's
 * policy bits. Lookups hand out pointers to these static records, so nothing is copied or freed
 * and equal policies have equal addresses.
 */
#include "opcua/crypto/security_policy.h"

namespace velmora::opcua::crypto {

namespace {
constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
}  // namespace

// Values go by position in the order of the struct's fields, so moving a field there means
// reordering all three records.
const SecurityPolicy kBasic128Rsa15{
    "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", "Basic128Rsa15",
    HashKind::Sha1, 16, 16, HashKind::Sha1, RsaPadding::Pkcs1v15, HashKind::Sha1,
    16, 1024, 2048, kRsaSha1, kRsa15};

const SecurityPolicy kBasic256{
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256", "Basic256",
    HashKind::Sha1, 24, 32, HashKind::Sha1, RsaPadding::OaepSha1, HashKind::Sha1,
    32, 1024, 2048, kRsaSha1, kRsaOaep};

const SecurityPolicy kBasic256Sha256{
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256",
    HashKind::Sha256, 32, 32, HashKind::Sha256, RsaPadding::OaepSha1, HashKind::Sha256,
    32, 2048, 4096, kRsaSha256, kRsaOaep};

namespace {
constexpr const SecurityPolicy* kAll[] = {&kBasic128Rsa15, &kBasic256, &kBasic256Sha256};
}

// Digest lengths in bytes; a further hash kind would fall into the 32 branch unless it gets its
// own case.
size_t hashSize(HashKind kind) { return kind == HashKind::Sha1 ? 20 : 32; }

size_t SecurityPolicy::symmetricSignatureSize() const { return hashSize(symmetric_signature); }

const SecurityPolicy* findSecurityPolicy(std::string_view uri) {
  for (const SecurityPolicy* p : kAll) {
    if (p->uri == uri) return p;
  }
  return nullptr;
}

std::span<const SecurityPolicy* const> allSecurityPolicies() { return kAll; }

// Bits are tested independently and unknown ones ignored: 36 is 4 + 32 and gives all three, 1
// gives none.
std::vector<const SecurityPolicy*> endpointSecurityPolicies(uint32_t policy_bits) {
  std::vector<const SecurityPolicy*> out;
  if (policy_bits & 4u) out.push_back(&kBasic128Rsa15);
  if (policy_bits & 32u) {
    out.push_back(&kBasic256);
    out.push_back(&kBasic256Sha256);
  }
  return out;
}

}  // namespace velmora::opcua::crypto
