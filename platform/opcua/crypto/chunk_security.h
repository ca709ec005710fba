#pragma once
// Signing and encryption of secure channel chunks.
//
// A chunk is handed over from its message header to the end of its body;
// `secured_from` is the offset of its sequence header (after the security
// header). Protecting adds the padding when encrypting and the signature,
// writes the final size into the message header (which the signature
// covers) and encrypts from `secured_from` on. Opening reverses that and
// answers kBadSecurityChecksFailed for every failure alike (size, block,
// signature or padding), so that a peer learns nothing of which one failed.
#include <cstddef>

#include "opcua/crypto/rsa_keys.h"
#include "opcua/crypto/status.h"

namespace velmora::opcua::crypto {

inline constexpr size_t kMessageHeaderSize = 12;   // type, chunk type, size, channel id
inline constexpr size_t kSequenceHeaderSize = 8;   // sequence number, request id

struct SymmetricKeys {
  Bytes signing_key;
  Bytes encrypting_key;
  Bytes iv;
};

// Client keys secure what the client sends, server keys what the server sends.
struct ChannelKeys {
  SymmetricKeys client;
  SymmetricKeys server;
};

ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, ByteView client_nonce, ByteView server_nonce);

// Symmetric (MSG and CLO chunks, mode Sign or SignAndEncrypt).
bool protectSymmetricChunk(const SecurityPolicy& policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                           Bytes& chunk, size_t secured_from);
// On Good, the chunk is plain and its body runs from secured_from +
// kSequenceHeaderSize to `body_end`.
StatusCode openSymmetricChunk(const SecurityPolicy& policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                              Bytes& chunk, size_t secured_from, size_t& body_end);
// The largest body that a chunk of `chunk_size` bytes carries.
size_t maxSymmetricBodySize(const SecurityPolicy& policy, MessageSecurityMode mode, size_t chunk_size,
                            size_t secured_from);

// Asymmetric (OPN chunks, always signed and encrypted): signed with the
// sender's private key, encrypted for the receiver's certificate.
bool protectAsymmetricChunk(const SecurityPolicy& policy, const PrivateKey& sender_key, const Certificate& receiver,
                            Bytes& chunk, size_t secured_from);
StatusCode openAsymmetricChunk(const SecurityPolicy& policy, const PrivateKey& receiver_key, const Certificate& sender,
                               Bytes& chunk, size_t secured_from, size_t& body_end);
size_t maxAsymmetricBodySize(const SecurityPolicy& policy, size_t sender_key_bytes, size_t receiver_key_bytes,
                             size_t chunk_size, size_t secured_from);

}  // namespace velmora::opcua::crypto
