/*
 * Secures chunks in place and opens them again. Protecting runs in a fixed order: padding, final
 * size, signature over everything so far, then encryption from the sequence header on. Opening
 * checks the size field, decrypts, verifies the signature and, for encrypted chunks, reads the
 * padding to find where the body ends. The symmetric pair uses keys derived from both nonces, the
 * asymmetric pair the RSA keys of the two sides. The size functions turn the same arithmetic
 * round, so that a sender can split a message before protecting it.
 */
#include "opcua/crypto/chunk_security.h"

namespace velmora::opcua::crypto {

namespace {

void writeSize(Bytes& chunk, size_t size) {
  // The size is little-endian in bytes 4 to 7: 300 is written as 2C 01 00 00. The chunk must
  // already hold its message header.
  for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(size >> (8 * i));
}

size_t readSize(const Bytes& chunk) {
  size_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<size_t>(chunk[4 + i]) << (8 * i);
  return size;
}

// Padding so that `plain` plus padding plus signature fills whole blocks:
// padding size + 1 bytes of its low byte, then the high byte when the
// receiver's key needs two size bytes.
void appendPadding(Bytes& chunk, size_t plain, size_t signature, size_t block, bool extra) {
  const size_t fixed = plain + 1 + (extra ? 1 : 0) + signature;
  // The outer remainder turns a full block into 0. With 30 plain bytes, a 32-byte signature and
  // blocks of 16, `fixed` is 63 and the padding 1, so two bytes of value 1 go in and 30 + 2 + 32
  // makes 64.
  const size_t padding = (block - fixed % block) % block;
  chunk.insert(chunk.end(), padding + 1, static_cast<uint8_t>(padding & 0xFF));
  // A padding of 300 is 301 bytes of 0x2C followed by 0x01.
  if (extra) chunk.push_back(static_cast<uint8_t>(padding >> 8));
}

// Checks the padding that ends just before `end` and answers where the body
// ends, or 0 when the padding is not well formed. Reads every byte it could,
// so that its time does not tell the padding length.
size_t checkPadding(ByteView plain, size_t body_start, size_t end, bool extra) {
  // Keeps the size bytes read next from being taken out of the sequence header.
  if (end < body_start + 1 + (extra ? 1 : 0)) return 0;
  size_t padding = plain[end - 1 - (extra ? 1 : 0)];
  if (extra) padding |= static_cast<size_t>(plain[end - 1]) << 8;
  const size_t run = padding + 1;
  const size_t run_end = end - (extra ? 1 : 0);
  // A padding that would reach back into the sequence header is refused. An accepted result is
  // thus at least `body_start`, which lies past the message header, so 0 is free to mean failure.
  if (run_end < body_start + run) return 0;
  const uint8_t low = static_cast<uint8_t>(padding & 0xFF);
  uint8_t diff = 0;
  // `diff` stays 0 only when each byte of the run equals the low size byte.
  for (size_t i = run_end - run; i < run_end; ++i) diff |= static_cast<uint8_t>(plain[i] ^ low);
  return diff == 0 ? run_end - run : 0;
}

}  // namespace

// Cuts one run of derived bytes into signing key, encrypting key and IV, in that order: with key
// lengths of 32 and 32, bytes 0 to 31 sign, 32 to 63 encrypt and the rest is the IV.
ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, ByteView client_nonce, ByteView server_nonce) {
  const size_t sig = policy.signing_key_length;
  const size_t enc = policy.encrypting_key_length;
  const size_t total = sig + enc + SecurityPolicy::kBlockSize;
  auto split = [&](const Bytes& material) {
    SymmetricKeys k;
    k.signing_key.assign(material.begin(), material.begin() + static_cast<long>(sig));
    k.encrypting_key.assign(material.begin() + static_cast<long>(sig), material.begin() + static_cast<long>(sig + enc));
    k.iv.assign(material.begin() + static_cast<long>(sig + enc), material.end());
    return k;
  };
  ChannelKeys keys;
  // Each side's keys take the other side's nonce as secret and its own as seed. Both peers must
  // keep to this, or one side's signatures fail at the other.
  keys.client = split(pHash(policy.key_derivation, server_nonce, client_nonce, total));
  keys.server = split(pHash(policy.key_derivation, client_nonce, server_nonce, total));
  return keys;
}

bool protectSymmetricChunk(const SecurityPolicy& policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                           Bytes& chunk, size_t secured_from) {
  if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) return false;
  // The size field must lie before the encrypted part, since the receiver reads it before
  // decrypting.
  if (secured_from < kMessageHeaderSize || chunk.size() < secured_from + kSequenceHeaderSize) return false;
  const bool encrypt = mode == MessageSecurityMode::SignAndEncrypt;
  const size_t signature = policy.symmetricSignatureSize();
  if (encrypt) appendPadding(chunk, chunk.size() - secured_from, signature, SecurityPolicy::kBlockSize, false);
  // The size goes in before the HMAC because the signature covers it. It is already final, as CBC
  // over whole blocks keeps the length: 16 header bytes, 30 plain, 2 of padding and a 32-byte
  // signature give 80.
  writeSize(chunk, chunk.size() + signature);
  const Bytes mac = hmac(policy.symmetric_signature, keys.signing_key, chunk);
  chunk.insert(chunk.end(), mac.begin(), mac.end());
  if (!encrypt) return true;
  Bytes cipher;
  // A failure here leaves the chunk padded and signed but still plain, so a chunk must not be sent
  // after false.
  if (!aesCbcEncrypt(keys.encrypting_key, keys.iv, ByteView(chunk).subspan(secured_from), cipher)) return false;
  chunk.resize(secured_from);
  chunk.insert(chunk.end(), cipher.begin(), cipher.end());
  return true;
}

StatusCode openSymmetricChunk(const SecurityPolicy& policy, MessageSecurityMode mode, const SymmetricKeys& keys,
                              Bytes& chunk, size_t secured_from, size_t& body_end) {
  body_end = 0;
  if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) return kBadSecurityChecksFailed;
  // The length tests come first, so that readSize finds its bytes 4 to 7.
  if (secured_from < kMessageHeaderSize || chunk.size() < secured_from || readSize(chunk) != chunk.size()) {
    return kBadSecurityChecksFailed;
  }
  const bool encrypt = mode == MessageSecurityMode::SignAndEncrypt;
  if (encrypt) {
    Bytes plain;
    if (!aesCbcDecrypt(keys.encrypting_key, keys.iv, ByteView(chunk).subspan(secured_from), plain)) {
      return kBadSecurityChecksFailed;
    }
    // Decryption strips no padding, so the plain text is as long as the cipher text and fits in
    // its place.
    std::copy(plain.begin(), plain.end(), chunk.begin() + static_cast<long>(secured_from));
  }
  const size_t signature = policy.symmetricSignatureSize();
  const size_t body_start = secured_from + kSequenceHeaderSize;
  // Must come before the subtraction below, which would wrap round for a short chunk.
  if (chunk.size() < body_start + signature) return kBadSecurityChecksFailed;
  const size_t signed_end = chunk.size() - signature;
  const Bytes mac = hmac(policy.symmetric_signature, keys.signing_key, ByteView(chunk).first(signed_end));
  const bool signature_ok = equalConstantTime(mac, ByteView(chunk).subspan(signed_end));
  size_t end = signed_end;
  if (encrypt) end = checkPadding(chunk, body_start, signed_end, false);
  // The padding is checked even after a bad signature, and both results meet in one answer. The
  // chunk then already holds decrypted bytes, but `body_end` stays 0.
  if (!signature_ok || end == 0) return kBadSecurityChecksFailed;
  body_end = end;
  return kGood;
}

size_t maxSymmetricBodySize(const SecurityPolicy& policy, MessageSecurityMode mode, size_t chunk_size,
                            size_t secured_from) {
  if (chunk_size < secured_from) return 0;
  size_t room = chunk_size - secured_from;
  size_t overhead = kSequenceHeaderSize;
  if (mode == MessageSecurityMode::Sign || mode == MessageSecurityMode::SignAndEncrypt) {
    overhead += policy.symmetricSignatureSize();
  }
  if (mode == MessageSecurityMode::SignAndEncrypt) {
    // Only whole blocks can be filled, and one byte goes to the padding size. For 8192 bytes
    // secured from 16 with a 32-byte signature, the room is 8176 and the body 8176 - 41 = 8135.
    room -= room % SecurityPolicy::kBlockSize;
    overhead += 1;
  }
  return room > overhead ? room - overhead : 0;
}

bool protectAsymmetricChunk(const SecurityPolicy& policy, const PrivateKey& sender_key, const Certificate& receiver,
                            Bytes& chunk, size_t secured_from) {
  if (secured_from < kMessageHeaderSize || chunk.size() < secured_from + kSequenceHeaderSize) return false;
  const size_t key_bytes = receiver.publicKeyBytes();
  // Blocks follow the receiver's key, since that one encrypts, while the signature's length
  // follows the sender's key.
  const size_t block = rsaPlainBlockSize(policy.asymmetric_encryption, key_bytes);
  const size_t signature = sender_key.bytes();
  if (block == 0 || signature == 0) return false;
  // With a key above 2048 bits the padding can pass 255 and needs a second size byte.
  const bool extra = key_bytes > 256;
  appendPadding(chunk, chunk.size() - secured_from, signature, block, extra);
  const size_t plain_size = chunk.size() - secured_from + signature;
  // The signature covers the size of the encrypted chunk, so that is worked out beforehand: with
  // 2048-bit keys and OAEP, 428 plain bytes are two blocks of 214 and become 512.
  writeSize(chunk, secured_from + plain_size / block * key_bytes);
  const Bytes sig = sender_key.sign(policy.asymmetric_signature, chunk);
  // Padding and size were computed for this length; the test also catches the empty result of a
  // failed signing.
  if (sig.size() != signature) return false;
  chunk.insert(chunk.end(), sig.begin(), sig.end());
  Bytes cipher;
  if (!receiver.encrypt(policy.asymmetric_encryption, ByteView(chunk).subspan(secured_from), cipher)) return false;
  chunk.resize(secured_from);
  chunk.insert(chunk.end(), cipher.begin(), cipher.end());
  return true;
}

StatusCode openAsymmetricChunk(const SecurityPolicy& policy, const PrivateKey& receiver_key, const Certificate& sender,
                               Bytes& chunk, size_t secured_from, size_t& body_end) {
  body_end = 0;
  if (secured_from < kMessageHeaderSize || chunk.size() <= secured_from || readSize(chunk) != chunk.size()) {
    return kBadSecurityChecksFailed;
  }
  Bytes plain;
  if (!receiver_key.decrypt(policy.asymmetric_encryption, ByteView(chunk).subspan(secured_from), plain)) {
    return kBadSecurityChecksFailed;
  }
  // The chunk shrinks to its plain form, so `body_end` counts in the shortened chunk. The size
  // field keeps the encrypted size, because that is what the sender signed.
  chunk.resize(secured_from);
  chunk.insert(chunk.end(), plain.begin(), plain.end());
  const size_t signature = sender.publicKeyBytes();
  const size_t body_start = secured_from + kSequenceHeaderSize;
  if (signature == 0 || chunk.size() < body_start + signature) return kBadSecurityChecksFailed;
  const size_t signed_end = chunk.size() - signature;
  const bool signature_ok = sender.verify(policy.asymmetric_signature, ByteView(chunk).first(signed_end),
                                          ByteView(chunk).subspan(signed_end));
  const size_t end = checkPadding(chunk, body_start, signed_end, receiver_key.bytes() > 256);
  if (!signature_ok || end == 0) return kBadSecurityChecksFailed;
  body_end = end;
  return kGood;
}

size_t maxAsymmetricBodySize(const SecurityPolicy& policy, size_t sender_key_bytes, size_t receiver_key_bytes,
                             size_t chunk_size, size_t secured_from) {
  if (chunk_size < secured_from || receiver_key_bytes == 0) return 0;
  const size_t block = rsaPlainBlockSize(policy.asymmetric_encryption, receiver_key_bytes);
  // Dividing first drops a partial cipher block: 7192 bytes of room with a 2048-bit key hold 28
  // blocks, or 28 * 214 = 5992 plain bytes under OAEP.
  const size_t room = (chunk_size - secured_from) / receiver_key_bytes * block;
  const size_t overhead = kSequenceHeaderSize + sender_key_bytes + 1 + (receiver_key_bytes > 256 ? 1 : 0);
  return room > overhead ? room - overhead : 0;
}

}  // namespace velmora::opcua::crypto
