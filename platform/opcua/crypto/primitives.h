#pragma once
// The symmetric primitives of the policies: HMAC, P_hash key derivation,
// AES in CBC mode without padding of its own (the chunk carries the padding).
#include <cstdint>
#include <span>
#include <vector>

#include "opcua/crypto/security_policy.h"

namespace velmora::opcua::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

Bytes hmac(HashKind hash, ByteView key, ByteView data);
Bytes digest(HashKind hash, ByteView data);

// P_hash(secret, seed) of the TLS 1.2 PRF, cut to `length` bytes.
Bytes pHash(HashKind hash, ByteView secret, ByteView seed, size_t length);

// Both answer false (and leave `out` empty) for a key other than 16 or 32
// bytes, an IV other than 16 bytes or a text that is not whole blocks.
bool aesCbcEncrypt(ByteView key, ByteView iv, ByteView plain, Bytes& out);
bool aesCbcDecrypt(ByteView key, ByteView iv, ByteView cipher, Bytes& out);

Bytes randomBytes(size_t length);

// Compares without an early exit, so that timing tells nothing of where a
// signature differs.
bool equalConstantTime(ByteView a, ByteView b);

}  // namespace velmora::opcua::crypto
