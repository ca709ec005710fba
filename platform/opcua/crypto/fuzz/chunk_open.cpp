// Signed and encrypted chunks from a peer that has the wrong keys or none:
// whatever the bytes, opening answers Good with a body inside the chunk or
// the one security status.
#include <cstddef>
#include <cstdint>

#include "opcua/crypto/chunk_security.h"

using namespace velmora::opcua::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SecurityPolicy& policy = *allSecurityPolicies()[data[0] % allSecurityPolicies().size()];
  const MessageSecurityMode mode = data[0] & 0x80 ? MessageSecurityMode::SignAndEncrypt : MessageSecurityMode::Sign;
  static const uint8_t nonce[32] = {7};
  const ChannelKeys keys = deriveChannelKeys(policy, ByteView(nonce, policy.nonce_length),
                                             ByteView(nonce, policy.nonce_length));
  Bytes chunk(data + 1, data + size);
  // The size field is the framing's: make it agree so the checks behind it run.
  if (chunk.size() >= 8) {
    for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(chunk.size() >> (8 * i));
  }
  const size_t secured_from = kMessageHeaderSize + 4;
  size_t body_end = 0;
  const StatusCode status = openSymmetricChunk(policy, mode, keys.client, chunk, secured_from, body_end);
  if (status == kGood) {
    if (body_end < secured_from + kSequenceHeaderSize || body_end > chunk.size()) __builtin_trap();
  } else if (status != kBadSecurityChecksFailed || body_end != 0) {
    __builtin_trap();
  }
  return 0;
}
