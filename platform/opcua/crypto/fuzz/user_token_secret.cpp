// Encrypted user-name secrets: arbitrary cipher text through the server
// key's decryption and the plain-text parser, and arbitrary plain text
// straight into the parser.
#include <cstddef>
#include <cstdint>

#include "opcua/crypto/user_token.h"

using namespace velmora::opcua::crypto;

namespace {
const PrivateKey& serverKey() {
  static const PrivateKey key = *PrivateKey::generate(1024);
  return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView input(data + 1, size - 1);
  const SecurityPolicy& policy = *allSecurityPolicies()[data[0] % allSecurityPolicies().size()];
  const uint8_t nonce_bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ByteView nonce(nonce_bytes, sizeof nonce_bytes);
  Bytes secret;
  StatusCode status = parseUserTokenSecret(input, nonce, secret);
  if (status == kGood && secret.size() + nonce.size() + 4 != input.size()) __builtin_trap();
  if (status != kGood && !secret.empty()) __builtin_trap();
  status = decryptUserTokenSecret(policy, serverKey(), policy.asymmetric_encryption_uri, input, nonce, secret);
  if (status != kGood && status != kBadIdentityTokenInvalid) __builtin_trap();
  return 0;
}
